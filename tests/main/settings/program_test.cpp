// Runs the real program from a fresh folder: the settings file it leaves
// there is the player's first view of the settings.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "main/settings_file.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ProgramFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / "morvex_program" /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const fs::path program(MORVEX_PROGRAM_PATH);
    for (const auto& entry : fs::directory_iterator(program.parent_path())) {
      const std::string name = entry.path().filename().string();
      if (name == program.filename().string() || name.rfind("librexruntime", 0) == 0) {
        fs::copy(entry.path(), dir_ / name, fs::copy_options::copy_symlinks);
      }
    }
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The stamp tool run ends the program right after its settings and log
  // are up, without a window; its outcome is not what this test looks at.
  void RunProgram(const std::string& args) {
    const std::string cmd = "cd '" + dir_.string() + "' && ./" +
                            fs::path(MORVEX_PROGRAM_PATH).filename().string() +
                            " --morvex_norvi_stamp=" + (dir_ / "no_package").string() + " " + args +
                            " >/dev/null 2>&1";
    std::system(cmd.c_str());
  }

  fs::path dir_;
};

TEST_F(ProgramFolder, FirstStartWritesTheDefaultSettingsFile) {
  RunProgram("");
  EXPECT_EQ(std::string(morvex::DefaultIniText()), ReadFile(dir_ / "morvex.ini"));
  std::string text(morvex::DefaultIniText());
  EXPECT_EQ(40, std::count(text.begin(), text.end(), '\n'));
}

TEST_F(ProgramFolder, ExistingSettingsFileIsKept) {
  std::ofstream(dir_ / "morvex.ini", std::ios::binary) << "[Display]\nvsync = off\n";
  RunProgram("--log_level=debug");
  EXPECT_EQ("[Display]\nvsync = off\n", ReadFile(dir_ / "morvex.ini"));
}

}  // namespace
