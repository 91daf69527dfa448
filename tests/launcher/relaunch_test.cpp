// The relaunch: the argument list without the setup switches, and the
// start of the new process with this process's environment.
#include "launcher/relaunch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fixtures/builders.h"
#include "spawn_pipe.h"

namespace morvex::launcher {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// An argument is dropped when it begins with --morvex_setup, even an unknown one such as
// --morvex_setupx. One that begins with --morvex_setup_source and has no "=" also takes the next
// argument with it, unless that is a switch: "/games/disc.iso" goes, "--morvex_renderer=norvi"
// stays. Other setup switches take nothing along, so "true" after --morvex_setup_fresh_process is
// kept.
TEST(Relaunch, ArgumentsWithoutSetup) {
  struct Case {
    Args in;
    Args out;
  };
  const Case cases[] = {
      {{"--morvex_setup_source=/games/disc.iso", "--morvex_renderer=norvi"}, {"--morvex_renderer=norvi"}},
      {{"--morvex_setup_source", "/games/disc.iso", "--morvex_renderer=norvi"}, {"--morvex_renderer=norvi"}},
      {{"--morvex_setup_source", "--morvex_renderer=norvi"}, {"--morvex_renderer=norvi"}},
      {{"--morvex_setup_settings=true"}, {}},
      {{"--morvex_setup_fresh_process", "true"}, {"true"}},
      {{"--morvex_setup_sourcefile", "/x"}, {}},
      {{}, {}},
      // Bare source switch last; with "=" and no value the next stays.
      {{"a", "--morvex_setup_source"}, {"a"}},
      {{"--morvex_setup_source=", "/x"}, {"/x"}},
      {{"--morvex_setup", "word"}, {"word"}},
      // Only the beginning counts, byte for byte.
      {{"--game=--morvex_setup", "--MORVEX_SETUP", "-morvex_setup", "morvex_setup"},
       {"--game=--morvex_setup", "--MORVEX_SETUP", "-morvex_setup", "morvex_setup"}},
      {{"--morvex_setupx", "--morvex_setup_other=1", "p1", "--k=v", "p2"}, {"p1", "--k=v", "p2"}},
      {{std::string("\xff\xfe", 2), "--k=\x01"}, {std::string("\xff\xfe", 2), "--k=\x01"}},
  };
  for (const Case& c : cases) {
    // The label guards against the row with no arguments, where in[0] would be out of bounds.
    EXPECT_EQ(c.out, ArgumentsWithoutSetup(c.in)) << (c.in.empty() ? "(none)" : c.in[0]);
  }
}

// Runs the probe with `args`; it relaunches the recorder, which writes its
// argv and environment to `record`.
std::string RunProbe(const Args& args, const std::vector<std::string>& extra_env, const fs::path& record,
                     std::string& probe_out) {
  Args all = {MORVEX_RELAUNCH_PROBE};
  all.insert(all.end(), args.begin(), args.end());
  morvex::testing::PipedChild child;
  // EXPECT is used because ASSERT cannot leave a function that returns a value; the pid test below
  // does the early return.
  EXPECT_TRUE(morvex::testing::SpawnWithPipe(all, extra_env, {}, false, child));
  if (child.pid < 0) return {};
  morvex::testing::DrainAndWait(child, probe_out);
  // The recorder is a process of its own and may still be starting when the probe has ended, so
  // its file is awaited for up to 200 x 25 ms, 5 seconds.
  for (int i = 0; i < 200 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  return testing::ReadBytes(record);
}

TEST(Relaunch, StartsTheProgramWithTheRemainingArgumentsAndTheSameEnvironment) {
  testing::TempDir dir;
  const fs::path record = dir.path() / "record.txt";
  std::string probe_out;
  const std::string recorded =
      RunProbe({"--morvex_setup", "--game_data_root=/g d", "--morvex_setup_source", "/s.iso", "plain"},
               {"MORVEX_RECORD=" + record.string(), std::string("MORVEX_RELAUNCH_TARGET=") + MORVEX_RECORD_ARGS,
                "MORVEX_TEST_MARK=kept as it was"},
               record, probe_out);
  EXPECT_EQ(0u, probe_out.find("pid ")) << probe_out;
  EXPECT_NE(std::string::npos, probe_out.find(" untouched")) << "the error text changes only on failure";
  // The program comes first as argv[0]. The source switch is gone together with "/s.iso", and the
  // blank in "/g d" must not split the argument.
  const std::string args = std::string("arg ") + MORVEX_RECORD_ARGS + "\narg --game_data_root=/g d\narg plain\n";
  EXPECT_EQ(0u, recorded.find(args)) << recorded;
  // The newlines on both sides make the match cover a whole line, so a longer name or a changed
  // value does not pass.
  EXPECT_NE(std::string::npos, recorded.find("\nenv MORVEX_TEST_MARK=kept as it was\n")) << recorded;
}

TEST(Relaunch, AFailedStartNamesTheProgram) {
  std::string error;
  // Failure is a returned 0, and the message gives the file name without its folder.
  EXPECT_EQ(0, RelaunchWithoutSetup("/nonexistent/folder/morvex_recomp", error));
  EXPECT_EQ("could not start morvex_recomp", error);
}

}  // namespace
}  // namespace morvex::launcher
