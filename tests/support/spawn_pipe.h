// Starts a child whose output comes back on a pipe, for tests and
// benchmarks that read what a program prints.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace morvex::testing {

struct PipedChild {
  pid_t pid = -1;
  int out = -1;  // read end; the caller closes it
};

// Starts args[0] with `args`, this process's environment followed by
// `extra_env`, in `dir` unless it is empty; standard output (and standard
// error when `with_stderr`) goes to the pipe. False when it cannot start.
bool SpawnWithPipe(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
                   const std::filesystem::path& dir, bool with_stderr, PipedChild& child);

// Reads the pipe to its end, closes it and reaps the child; returns the
// child's wait status.
int DrainAndWait(PipedChild& child, std::string& text);

}  // namespace morvex::testing
