// Runs the real program from a fresh folder: the settings file it leaves
// there is the player's first view of the settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "main/settings_file.h"
#include "program_fixture.h"

namespace {

using program_fixture::ReadFile;

class ProgramFolder : public program_fixture::ProgramFolder {
 protected:
  ProgramFolder() : program_fixture::ProgramFolder("morvex_settings_program") {}

  // The stamp tool run ends the program right after its settings and log
  // are up, without a window; its outcome is not what this test looks at.
  void RunProgram(std::vector<std::string> args) {
    args.insert(args.begin(), "--morvex_norvi_stamp=" + (dir_ / "no_package").string());
    Run(args);
  }
};

TEST_F(ProgramFolder, FirstStartWritesTheDefaultSettingsFile) {
  RunProgram({});
  EXPECT_EQ(std::string(morvex::DefaultIniText()), ReadFile(dir_ / "morvex.ini"));
  std::string text(morvex::DefaultIniText());
  EXPECT_EQ(40, std::count(text.begin(), text.end(), '\n'));
}

TEST_F(ProgramFolder, ExistingSettingsFileIsKept) {
  std::ofstream(dir_ / "morvex.ini", std::ios::binary) << "[Display]\nvsync = off\n";
  RunProgram({"--log_level=debug"});
  EXPECT_EQ("[Display]\nvsync = off\n", ReadFile(dir_ / "morvex.ini"));
}

}  // namespace
