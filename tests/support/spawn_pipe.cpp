/*
 * Launches a program with posix_spawn and its output on a pipe, then collects the text and the
 * wait status. A successful SpawnWithPipe fills the PipedChild with the pid and the read end, and
 * DrainAndWait takes both over and sets them back to -1. Each filled PipedChild is therefore
 * drained once.
 */
#include "spawn_pipe.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace morvex::testing {

bool SpawnWithPipe(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
                   const std::filesystem::path& dir, bool with_stderr, PipedChild& child) {
  if (args.empty()) return false;
  std::vector<std::string> all = args;
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Close-on-exec: only the duplicated ends reach the child.
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (with_stderr) posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  const std::string where = dir.string();
  if (!where.empty()) posix_spawn_file_actions_addchdir_np(&fa, where.c_str());
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent's own write end has to go, or read() in DrainAndWait would never see end of file
  // after the child exits.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return false;
  }
  child.pid = pid;
  child.out = out[0];
  return true;
}

int DrainAndWait(PipedChild& child, std::string& text) {
  char buf[8192];
  // Reading comes before waitpid because a child with more output than the pipe holds would block
  // in its write and never exit.
  for (;;) {
    const ssize_t n = read(child.out, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(child.out);
  child.out = -1;
  int status = 0;
  while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  child.pid = -1;
  return status;
}

}  // namespace morvex::testing
