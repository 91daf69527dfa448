// Shader package preparation through two supervised child processes.
#include "launcher/shader_package.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "launcher/shader_stamp.h"
#include "rex/filesystem.h"

extern char** environ;

namespace morvex::launcher {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Bounds how late RunChild notices that the child has exited, the user has cancelled or the time
// is up: at most about 200 ms after the event.
constexpr auto kPollInterval = std::chrono::milliseconds(200);

// The error_code overload makes a missing path or an unreadable parent folder answer false instead
// of throwing, so callers can probe candidate paths freely.
bool IsRegularFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Removes the work folder when the run ends, unless it is to be kept.
struct Cleanup {
  fs::path work;
  // True from the start, so each early return of MakeShaderPackage leaves the dump and the
  // half-made package on disk for inspection. Only the success path clears it, and the next run's
  // ResetWorkFolder empties what was kept.
  bool keep = true;
  ~Cleanup() {
    if (keep) return;
    std::error_code ec;
    fs::remove_all(work, ec);
  }
};

// Waits for `pid` for at most `limit`; true when it was reaped.
bool WaitAtMost(pid_t pid, Clock::duration limit, int& status) {
  const auto end = Clock::now() + limit;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    // An error other than EINTR, such as ECHILD, means there is nothing left to wait for. It ends
    // the wait like a reaped child does, so that RunChild does not go on to send SIGKILL to a pid
    // that is no longer its child.
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Meant for use right after SIGKILL, which a process cannot catch or ignore, so the wait has an
// end. Reaping here keeps a zombie from staying behind; a signal that interrupts the wait only
// restarts it.
void WaitBlocking(pid_t pid, int& status) {
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Looks at the top level of the folder only and matches the extension by exact case.
size_t CountDumpFiles(const fs::path& dump) {
  size_t n = 0;
  std::error_code ec;
  fs::directory_iterator it(dump, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".bin") ++n;
  }
  // A listing that broke off part way counts as 0, not as a partial number, so MakeShaderPackage
  // stops instead of translating an incomplete dump.
  return ec ? 0 : n;
}

// Copies through a file beside the target, then renames it into place, so
// a failed copy leaves the installed package whole.
bool InstallFile(const fs::path& from, const fs::path& to, std::string& error) {
  // The suffix goes onto the whole name, giving vulkan_spirv.bin.tmp in the same folder. Staying
  // on the same file system matters because rename cannot move a file across two of them.
  const fs::path tmp = fs::path(to.native() + ".tmp");
  // The error number comes in by value, taken before unlink runs, because unlink may itself
  // overwrite errno.
  const auto fail = [&](int err) {
    ::unlink(tmp.c_str());
    error = "cannot write " + rex::path_to_utf8(to) + ": " + std::strerror(err);
    return false;
  };
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(errno);
  // O_TRUNC lets a .tmp left over from an interrupted run be reused. O_CLOEXEC keeps the
  // descriptor out of programs started meanwhile.
  const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return fail(err);
  }
  std::vector<char> buffer(1 << 20);
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    // write may accept less than it was given. With 1,000,000 bytes read and 600,000 accepted, the
    // next call starts at offset 600,000 with the remaining 400,000.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = errno;
        break;
      }
      done += w;
    }
    if (err != 0) break;
  }
  ::close(in);
  // Some file systems report a failed write only at close, so its result decides too. An earlier
  // error is kept, as it is nearer to the cause.
  if (::close(out) != 0 && err == 0) err = errno;
  if (err != 0) return fail(err);
  // rename replaces the target in one step: a reader finds either the whole old package or the
  // whole new one.
  if (::rename(tmp.c_str(), to.c_str()) != 0) return fail(errno);
  return true;
}

}  // namespace

fs::path ToolFile(const fs::path& dir, const std::string& name) {
  const fs::path c1 = dir / "norvi_tools" / name;
  if (IsRegularFile(c1)) return c1;
  const fs::path c2 = name == kDxCompilerFileName ? dir / ".." / "lib" / name
                                                  : dir / ".." / "Resources" / "norvi_tools" / name;
  // The normalising is textual: /app/bin/../lib/libdxcompiler.so is returned as
  // /app/lib/libdxcompiler.so.
  if (IsRegularFile(c2)) return c2.lexically_normal();
  return c1;
}

bool ToolsPresent(const fs::path& dir, std::string& error) {
  for (const char* name : {kDxCompilerFileName, kShaderCommonFileName}) {
    if (!IsRegularFile(ToolFile(dir, name))) {
      // Only the name of the first absent file, without a sentence around it; MakeShaderPackage
      // builds its message from it.
      error = std::string("norvi_tools/") + name;
      return false;
    }
  }
  return true;
}

bool ResetWorkFolder(const fs::path& work, std::string& error) {
  std::error_code ec;
  // Removing a folder that does not exist is no error, so a first run passes here as well.
  fs::remove_all(work, ec);
  if (ec) {
    error = "cannot empty the work folder " + rex::path_to_utf8(work) + ": " + ec.message();
    return false;
  }
  fs::create_directories(work / "dump", ec);
  if (ec) {
    error = "cannot create " + rex::path_to_utf8(work / "dump") + ": " + ec.message();
    return false;
  }
  return true;
}

int RunChild(const fs::path& program, const std::vector<std::string>& args, int32_t limit_seconds,
             Progress& progress, const std::optional<std::pair<std::string, std::string>>& extra_env,
             std::string& error) {
  const auto start = Clock::now();
  std::vector<std::string> all;
  all.push_back(program.native());
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into the strings of `all`, so this loop must come after the last insertion:
  // a growing vector moves its strings and would leave them dangling.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The child's environment: a copy of ours with the extra entry set; our
  // own environment, shared by every thread, stays as it is.
  std::vector<std::string> env_entries;
  std::vector<char*> envp;
  char** child_env = environ;
  if (extra_env) {
    const std::string prefix = extra_env->first + "=";
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      // The prefix includes the equals sign, so for a key FOO an inherited FOO=1 is dropped while
      // FOOBAR=1 stays. Dropping it leaves the child a single value for the key.
      if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) env_entries.emplace_back(*e);
    }
    env_entries.push_back(prefix + extra_env->second);
    for (std::string& e : env_entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    child_env = envp.data();
  }

  pid_t pid = 0;
  // posix_spawn returns its error number instead of setting errno, and unlike posix_spawnp it does
  // not search PATH, so `program` has to be a usable path.
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), child_env) != 0 || pid <= 0) {
    error = "could not start " + rex::path_to_utf8(program.filename());
    return -1;
  }
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    // The low seven bits of the status hold the ending signal and the next byte the exit code.
    // exit(3) gives 0x0300 and so 3; death by SIGKILL gives 9 in the low bits and so -1. Checking
    // this before cancel and limit lets a child that has already finished report its real result.
    if (r == pid) return (status & 0x7f) != 0 ? -1 : (status >> 8) & 0xff;
    if (progress.cancel.load()) {
      kill(pid, SIGTERM);
      // A child that ignores SIGTERM must not hang the worker and with it
      // the dialog's destructor.
      if (!WaitAtMost(pid, std::chrono::seconds(kTermGraceSeconds), status)) {
        kill(pid, SIGKILL);
        WaitBlocking(pid, status);
      }
      return -3;
    }
    if (Clock::now() > start + std::chrono::seconds(limit_seconds)) {
      kill(pid, SIGKILL);
      // The killed child is still reaped before returning, so no child of this call outlives it.
      WaitBlocking(pid, status);
      error = rex::path_to_utf8(program.filename()) + " did not finish within " +
              std::to_string(limit_seconds) + " s";
      return -2;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

ShaderPackageResult MakeShaderPackage(const ShaderEnv& env, Progress& progress) {
  ShaderPackageResult result;
  std::string error;
  if (!ToolsPresent(env.exe_dir, error)) {
    result.message = "no " + error + ": the norvi_tools folder that ships with the port is incomplete";
    return result;
  }
  const fs::path work = env.exe_dir / "shader_work";
  const fs::path dump = work / "dump";
  if (!ResetWorkFolder(work, error)) {
    result.message = error;
    return result;
  }
  const auto start = Clock::now();
  const std::string game_arg = "--game_data_root=" + rex::path_to_utf8(env.game_data_root);
  // An empty string here means the argument is left out of both child command lines, not passed
  // with an empty value.
  const std::string user_arg =
      env.user_data_root.empty() ? std::string() : "--user_data_root=" + rex::path_to_utf8(env.user_data_root);
  // Created only after the folder has been reset, and from here on its destructor runs on every
  // way out.
  Cleanup cleanup{work};
  const std::string exe_name = rex::path_to_utf8(env.exe_path.filename());

  progress.Log("1/3  Reading the shaders out of your game's executables (the game opens and closes by itself)...");
  progress.SetFraction(0.1f);
  std::vector<std::string> dump_args = {game_arg, "--morvex_norvi_dump_shaders=" + rex::path_to_utf8(dump),
                                        "--morvex_renderer=default"};
  if (!user_arg.empty()) dump_args.push_back(user_arg);
  // RunChild sets the text for a failed start or a timeout, but not for a non-zero exit or a
  // signal. The code below picks its message by whether this is empty, so no older text may
  // remain; the same holds before the second child.
  error.clear();
  int r = RunChild(env.exe_path, dump_args, kDumpLimitSeconds, progress, std::nullopt, error);
  if (r == -3) {
    result.message = "Cancelled.";
    return result;
  }
  if (r != 0) {
    result.message = !error.empty() ? error
                                    : exe_name + " could not dump the shaders (exit " + std::to_string(r) +
                                          "; see the newest logs/*.log)";
    return result;
  }

  const size_t d = CountDumpFiles(dump);
  // Exit code 0 alone is not taken as proof of a dump: the manifest and at least one .bin file
  // must be there as well.
  if (!IsRegularFile(dump / "manifest.csv") || d == 0) {
    result.message = "the dump is empty: is assets/ a complete Ver 1.5 extraction?";
    return result;
  }
  std::string count_line = "     " + std::to_string(d) + " shaders";
  // An unexpected count is only noted in the log; the run goes on with the shaders it has.
  if (d != kExpectedShaderCount) {
    count_line += " (expected " + std::to_string(kExpectedShaderCount) + ": a different game version?)";
  }
  progress.Log(count_line);

  progress.Log("2/3  Translating them (Pellacor built into the exe, DirectX Shader Compiler)...");
  progress.SetFraction(0.4f);
  const fs::path new_package = work / kPackageFileName;
  std::vector<std::string> translate_args = {
      game_arg,
      "--morvex_norvi_translate=" + rex::path_to_utf8(dump),
      "--morvex_norvi_translate_out=" + rex::path_to_utf8(work / "cache.cpp"),
      "--morvex_norvi_translate_common=" + rex::path_to_utf8(ToolFile(env.exe_dir, kShaderCommonFileName)),
      "--morvex_norvi_dxcompiler=" + rex::path_to_utf8(ToolFile(env.exe_dir, kDxCompilerFileName)),
      "--morvex_renderer=default"};
  if (!user_arg.empty()) translate_args.push_back(user_arg);
  error.clear();
  r = RunChild(env.exe_path, translate_args, kTranslateLimitSeconds, progress,
               std::make_pair(std::string("PELLACOR_SPIRV_PACKAGE"), rex::path_to_utf8(new_package)), error);
  if (r == -3) {
    result.message = "Cancelled.";
    return result;
  }
  if (r != 0) {
    result.message = !error.empty() ? error
                                    : "the translator failed (exit " + std::to_string(r) +
                                          "; see the newest logs/*.log)";
    return result;
  }
  if (!IsRegularFile(new_package)) {
    result.message = "the translator wrote no package (is " + exe_name + " this version's build?)";
    return result;
  }
  uint32_t p = 0;
  if (!CheckPackage(new_package, p, error)) {
    result.message = "the package is unusable: " + error;
    return result;
  }
  // Fewer packed than dumped shaders do not fail the run: 42 dumped and 40 packed logs a note
  // about 2 and continues.
  if (static_cast<int64_t>(d) != static_cast<int64_t>(p)) {
    progress.Log("     note: " + std::to_string(static_cast<int64_t>(d) - static_cast<int64_t>(p)) +
                 " shader(s) did not translate; the game may show gaps");
  }
  progress.Log("3/3  vulkan_spirv.bin: " + std::to_string(p) + " shaders");
  progress.SetFraction(0.9f);

  const fs::path installed = env.exe_dir / kPackageFileName;
  if (!InstallFile(new_package, installed, error)) {
    result.message = error;
    return result;
  }
  // Must follow the install, because the stamp records the size of the package it finds in the
  // folder. A failed stamp leaves the result ok, since the package itself is already in place.
  if (!WritePackageStamp(env.exe_dir, error)) {
    progress.Log("     note: " + error + " (the next start will think the shaders are stale)");
  }
  cleanup.keep = false;
  result.ok = true;
  result.shaders = static_cast<int32_t>(p);
  std::error_code ec;
  const uintmax_t size = fs::file_size(installed, ec);
  // Failing to read the size affects only the reported number, which becomes 0.
  result.package_bytes = ec ? 0 : static_cast<uint64_t>(size);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  result.message = "Shaders ready: " + std::to_string(p) + " translated into vulkan_spirv.bin (" +
                   std::to_string(result.package_bytes / 1024) + " KB, " + std::to_string(seconds) + " s)";
  progress.Log("[DONE] " + result.message);
  progress.SetFraction(1.0f);
  return result;
}

}  // namespace morvex::launcher
