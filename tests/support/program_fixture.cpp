/*
 * Copies the built program into a scratch folder and runs it there as a child process, with its
 * output captured for the test to search. SetUp must come first, since the copy helpers and Run
 * work in the folder it makes; TearDown deletes that folder together with the log. Run polls the
 * child until it ends or the time limit passes, and leaves run.log behind for Log and LogHas.
 */
#include "program_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace program_fixture {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a log asked for before the first run
// is empty rather than an error.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The search moves on by one character after a match, so overlapping matches count: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

void ProgramFolder::SetUp() {
  // One folder per test and process: ctest runs each case once per driver.
  dir_ = fs::path(::testing::TempDir()) / root_ /
         (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
          std::to_string(getpid()));
  // Process ids are reused and fs::copy throws on a file that already exists, so leftovers have to
  // go first.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  const fs::path program(MORVEX_PROGRAM_PATH);
  for (const auto& entry : fs::directory_iterator(program.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name == program.filename().string() || name.rfind("librexruntime", 0) == 0) {
      // Links are copied as links, so a relative library link resolves to the copy beside it.
      fs::copy(entry.path(), dir_ / name, fs::copy_options::copy_symlinks);
    }
  }
}

void ProgramFolder::TearDown() { fs::remove_all(dir_); }

void ProgramFolder::CopyAssets() { fs::copy(MORVEX_ASSETS_PATH, dir_ / "assets", fs::copy_options::recursive); }

void ProgramFolder::CopyModeLibraries() {
  const fs::path program(MORVEX_PROGRAM_PATH);
  for (const auto& entry : fs::directory_iterator(program.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("libmorvex_", 0) == 0 && entry.path().extension() == ".so") {
      fs::copy(entry.path(), dir_ / name, fs::copy_options::copy_symlinks);
    }
  }
}

std::string ProgramDynamicSymbols() {
  const std::string cmd = std::string("nm -D --defined-only '") + MORVEX_PROGRAM_PATH + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "cannot run " << cmd;
    return {};
  }
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
  // A failing nm fails the test here, yet whatever it printed is still returned.
  EXPECT_EQ(0, pclose(p)) << cmd;
  return out;
}

int ProgramFolder::Run(const std::vector<std::string>& args, const std::vector<std::string>& env,
                       const std::function<bool(pid_t)>& while_running) {
  // SetUp copies the program under its own file name, so MORVEX_PROGRAM_PATH has to end in this
  // name.
  std::vector<std::string> all = {(dir_ / "morvex_recomp").string()};
  all.insert(all.end(), args.begin(), args.end());
  // The pointers lead into the strings of `all`, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The given variables replace this environment's (getenv takes the first).
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    // The name keeps its '=', so a given PATH=/bin replaces PATH= while PATHX=1 leaves it alone.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& v) { return v.rfind(name, 0) == 0; });
    if (!replaced) envs.push_back(entry);
  }
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string log = (dir_ / "run.log").string();
  // File actions run in the order added: stdout opens the log, emptied for each run, and only then
  // can stderr join it.
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // Without a child, waiting or killing "pid 0" would hit this whole process group.
  if (spawned != 0 || pid <= 0) {
    // posix_spawn returns its error number, so the message is made from that and not from errno.
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
    return -1;
  }
  // A program that never ends is a failure, not a hung test; the limit
  // leaves room for a loaded machine running software drivers.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int status = 0;
  bool acting = static_cast<bool>(while_running);
  for (;;) {
    // Asked before the deadline, so a child that has already ended gives its real status even when
    // late.
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "the program did not end; log:\n" << Log();
      return -1;
    }
    // The child is not reaped yet, so its pid cannot pass to another process while the callback
    // uses it. A slow callback also delays the deadline check, as both run on this thread.
    if (acting) acting = while_running(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Exit code 3 answers 3; a child ended by a signal answers -1, like a failed start.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ProgramFolder::Log() { return ReadFile(dir_ / "run.log"); }

bool ProgramFolder::LogHas(const std::string& what) { return Log().find(what) != std::string::npos; }

}  // namespace program_fixture
