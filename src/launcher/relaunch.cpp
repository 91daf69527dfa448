// Starting the program again in a fresh process.
#include "launcher/relaunch.h"

#include <spawn.h>

#include <fstream>
#include <iterator>

#include "rex/filesystem.h"

// Starts an executable with this process's own command line, less the setup switches. The
// arguments are read back from /proc, lose the program name, pass the filter and follow the new
// path into posix_spawn. Nothing is kept between calls, and a failed start comes back as id 0 with
// a text.
extern char** environ;

namespace morvex::launcher {
namespace {

constexpr std::string_view kSetupPrefix = "--morvex_setup";
// Itself begins with kSetupPrefix, so the prefix test drops this switch too; it is named apart
// only for its separate value.
constexpr std::string_view kSourceSwitch = "--morvex_setup_source";

bool StartsWith(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// This process's arguments as the kernel keeps them (the bytes main got).
std::vector<std::string> OwnArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  // The kernel ends each argument with a NUL, so an empty argument is kept as an empty string.
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      args.emplace_back(all, start, i - start);
      start = i + 1;
    }
  }
  return args;
}

}  // namespace

std::vector<std::string> ArgumentsWithoutSetup(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!StartsWith(a, kSetupPrefix)) {
      out.push_back(a);
      continue;
    }
    if (a.find('=') == std::string::npos && StartsWith(a, kSourceSwitch) && i + 1 < args.size() &&
        !StartsWith(args[i + 1], "--")) {
      ++i;  // the source's value as a separate argument
    }
  }
  return out;
}

int RelaunchWithoutSetup(const std::filesystem::path& executable, std::string& error) {
  std::vector<std::string> own = OwnArguments();
  if (!own.empty()) own.erase(own.begin());
  std::vector<std::string> all;
  all.push_back(executable.native());
  for (std::string& a : ArgumentsWithoutSetup(own)) all.push_back(std::move(a));
  std::vector<char*> argv;
  // These pointers lead into the strings of all, which must not grow or change from here until the
  // spawn.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0 || pid <= 0) {
    error = "could not start " + rex::path_to_utf8(executable.filename());
    return 0;
  }
  return static_cast<int>(pid);
}

}  // namespace morvex::launcher
