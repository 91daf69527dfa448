// The relaunch's argument list.
#include <gtest/gtest.h>

#include "launcher/relaunch.h"

namespace {

// A switch is dropped by its exact name, with or without "=value", and what remains keeps its
// order. Here five of the ten entries go; --morvex_setup_other=1, --morvex_setupx and the
// single-dash form stay, so matching by prefix would fail.
TEST(Relaunch, DropsOnlyTheSetupSwitches) {
  const std::vector<std::string> in = {
      "--morvex_setup",        "--morvex_setup=true",   "--morvex_setup_source=/tmp/disc.iso",
      "--morvex_setup_settings", "--morvex_setup_fresh_process=1", "--morvex_setup_other=1",
      "--game_data_root=/g",   "plain",                 "--morvex_setupx",
      "-morvex_setup"};
  const std::vector<std::string> want = {"--morvex_setup_other=1", "--game_data_root=/g", "plain",
                                         "--morvex_setupx", "-morvex_setup"};
  EXPECT_EQ(want, morvex::launcher::ArgumentsWithoutSetup(in));
}

TEST(Relaunch, AMissingProgramGivesZeroAndAReason) {
  std::string error;
  EXPECT_EQ(0, morvex::launcher::RelaunchWithoutSetup("/nonexistent/morvex_recomp", error));
  // rfind from position 0 can only match at the start, so this is a prefix check that leaves the
  // rest of the reason open.
  EXPECT_EQ(0u, error.rfind("could not start ", 0)) << error;
}

}  // namespace
