// A folder of its own per test and process holding the program and the
// runtime library (optionally the test title's game data), and the program
// run from there as a child process. Needs a display (Xvfb).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace program_fixture {

std::string ReadFile(const std::filesystem::path& p);
size_t Count(const std::string& text, const std::string& what);
// The program's defined dynamic symbols as `nm -D --defined-only` lists them.
std::string ProgramDynamicSymbols();

class ProgramFolder : public ::testing::Test {
 protected:
  // `root`: the folder under the test temp dir that keeps each test's folders
  // apart from the other test programs'.
  explicit ProgramFolder(std::string root) : root_(std::move(root)) {}

  void SetUp() override;
  void TearDown() override;

  void CopyAssets();
  // The eight mode libraries, beside the program as a player's folder has them.
  void CopyModeLibraries();

  // Starts the program with `args` and `env` added to this environment;
  // `while_running` is called with its pid until it answers false or the
  // program ends. Answers the exit status (-1 when it had to be killed).
  int Run(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
          const std::function<bool(pid_t)>& while_running = nullptr);

  std::string Log();
  bool LogHas(const std::string& what);

  std::filesystem::path dir_;

 private:
  std::string root_;
};

}  // namespace program_fixture
