// Starting the program again in a fresh process.
#include "launcher/relaunch.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <iterator>

extern char** environ;

namespace morvex::launcher {
namespace {
constexpr const char* kSetupSwitches[] = {"morvex_setup", "morvex_setup_source", "morvex_setup_settings",
                                          "morvex_setup_fresh_process"};

bool IsSetupSwitch(const std::string& arg) {
  if (arg.rfind("--", 0) != 0) return false;
  const size_t eq = arg.find('=');
  const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
  for (const char* s : kSetupSwitches) {
    if (name == s) return true;
  }
  return false;
}

// This process's arguments, from /proc (the same text main received).
std::vector<std::string> OwnArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      args.emplace_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  return args;
}
}  // namespace

std::vector<std::string> ArgumentsWithoutSetup(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    if (!IsSetupSwitch(a)) out.push_back(a);
  }
  return out;
}

int RelaunchWithoutSetup(const std::filesystem::path& exe_path, std::string& error) {
  std::vector<std::string> args = OwnArguments();
  if (!args.empty()) args.erase(args.begin());  // argv[0] is replaced by the path
  args = ArgumentsWithoutSetup(args);
  std::vector<std::string> all;
  all.push_back(exe_path.string());
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, exe_path.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    error = "could not start " + exe_path.string() + ": " + std::strerror(rc);
    return 0;
  }
  return static_cast<int>(pid);
}

}  // namespace morvex::launcher
