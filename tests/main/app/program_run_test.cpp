// Runs the program as a child process from a folder of its own (program,
// runtime library, optionally the test title's game data and a dlc folder)
// and looks at its exit status and log. Needs a display (Xvfb).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "program_fixture.h"
#include "title_status.h"

namespace {

namespace fs = std::filesystem;
using program_fixture::Count;

class ProgramRun : public program_fixture::ProgramFolder {
 protected:
  ProgramRun() : ProgramFolder("morvex_run") {}

  // Sends a key to the window once the title screen runs.
  std::function<bool(pid_t)> PressKeyInWindow(const std::string& key) {
    return [this, key](pid_t pid) {
      if (!LogHas("Loaded ")) return true;
      const std::string cmd = "xdotool search --all --pid " + std::to_string(pid) +
                              " --name 'Quellanthorix Morvex v1.5.8' key --window %@ " + key +
                              " >/dev/null 2>&1";
      std::system(cmd.c_str());
      return true;  // again on the next step until the program ends
    };
  }

  // Presses keys in the launcher's window once its screen is up (sent to
  // that window, so parallel runs don't disturb each other); again every
  // 4 s until the program ends. Down gives the navigation its first item
  // (Play); Right moves on to Quit.
  std::function<bool(pid_t)> KeysInLauncher(std::vector<std::string> keys) {
    using Clock = std::chrono::steady_clock;
    auto seen = std::make_shared<Clock::time_point>();
    auto last = std::make_shared<Clock::time_point>();
    return [this, keys, seen, last](pid_t pid) {
      if (!LogHas("Launcher: setup screen")) return true;
      // The screen's window may take a while to map and draw its first
      // frames on a loaded machine; a key sent before that is lost, and a
      // lost first Down turns Quit into Play.
      if (*seen == Clock::time_point{}) *seen = Clock::now();
      if (Clock::now() - *seen < std::chrono::milliseconds(1500)) return true;
      if (Clock::now() - *last < std::chrono::seconds(4)) return true;
      const std::string window = "xdotool search --all --pid " + std::to_string(pid) + " --name '^morvex '";
      for (const std::string& k : keys) {
        // Down and up in separate frames: ImGui samples the key state once per frame.
        // Software rendering under load draws few frames a second: leave
        // each step several frames.
        std::system((window + " keydown --window %@ " + k + " >/dev/null 2>&1").c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::system((window + " keyup --window %@ " + k + " >/dev/null 2>&1").c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(350));
      }
      *last = std::chrono::steady_clock::now();
      return true;
    };
  }
  static std::vector<std::string> PlayKeys() { return {"Down", "space"}; }
};

TEST_F(ProgramRun, BAtTheTitleScreenExitsOnceWithStatusZero) {
  CopyAssets();
  EXPECT_EQ(0, Run({"--morvex_input_script=1500:b,1800:b"}));
  const std::string log = Log();
  EXPECT_EQ(1u, Count(log, "Title screen: exit requested (B)")) << log;
  EXPECT_EQ(0u, Count(log, "Title screen: exit requested (") - 1) << log;
  EXPECT_TRUE(LogHas("morvex_input_script: virtual gamepad attached")) << log;
}

TEST_F(ProgramRun, EscapeInTheWindowExitsWithStatusZero) {
  CopyAssets();
  EXPECT_EQ(0, Run({}, {}, PressKeyInWindow("Escape")));
  EXPECT_EQ(1u, Count(Log(), "Title screen: exit requested (Esc)")) << Log();
}

TEST_F(ProgramRun, StartPressedLeavesTheTitleScreenSoBNoLongerExits) {
  CopyAssets();
  // Start moves the title to its menu; B there goes back to the title
  // screen (a new episode), and only a B after that exits.
  EXPECT_EQ(0, Run({"--morvex_input_script=1000:start,1600:b,2400:b"}));
  const std::string log = Log();
  EXPECT_EQ(1u, Count(log, "Title screen: exit requested (B)")) << log;
  EXPECT_LT(log.find("2400 ms: b down"), log.find("Title screen: exit requested (B)")) << log;
}

TEST_F(ProgramRun, BWhileTheLauncherIsOpenDoesNotExit) {
  CopyAssets();
  bool opened = false;
  const int status = Run({"--morvex_input_script=2000:b"}, {}, [&](pid_t pid) {
    if (!LogHas("Loaded ")) return true;
    const std::string window = "xdotool search --all --pid " + std::to_string(pid) +
                               " --name 'Quellanthorix Morvex v1.5.8' key --window %@ ";
    if (!opened) {
      opened = std::system((window + "F2 >/dev/null 2>&1").c_str()) == 0;
      return true;
    }
    if (!LogHas("morvex_input_script: done")) return true;
    // B did not end the run: close the window the way the player would.
    kill(pid, SIGTERM);
    return false;
  });
  const std::string log = Log();
  EXPECT_EQ(0, status) << log;
  EXPECT_TRUE(LogHas("2000 ms: b down")) << log;
  EXPECT_FALSE(LogHas("Title screen: exit requested")) << log;
}

TEST_F(ProgramRun, ContentPackagesBesideTheProgramAreInstalled) {
  CopyAssets();
  fs::create_directories(dir_ / "dlc" / "more");
  std::ofstream(dir_ / "dlc" / "pack.con", std::ios::binary) << "CON payload";
  std::ofstream(dir_ / "dlc" / "more" / "extra.bin", std::ios::binary) << "LIVEpayload";
  std::ofstream(dir_ / "dlc" / "notes.txt", std::ios::binary) << "hello";
  EXPECT_EQ(0, Run({"--morvex_input_script=1500:b", "--log_level=debug"}));
  const std::string log = Log();
  EXPECT_TRUE(LogHas("DLC: InstallContent('pack.con') -> 0x00000000")) << log;
  // Installed before the title's main thread starts.
  EXPECT_LT(log.find("DLC: InstallContent"), log.find("(service trap) test title: main thread up")) << log;
  EXPECT_TRUE(LogHas("DLC: InstallContent('extra.bin') -> 0x00000000")) << log;
  EXPECT_FALSE(LogHas("notes.txt")) << log;
}

TEST_F(ProgramRun, MissingGameDataWithoutADrawerWarnsAndFailsStartUp) {
  // No Vulkan driver: no GPU path, so no dialog layer.
  EXPECT_EQ(1, Run({}, {"VK_ICD_FILENAMES=/nonexistent/icd.json", "VK_DRIVER_FILES=/nonexistent/icd.json"}));
  const std::string log = Log();
  EXPECT_TRUE(LogHas("Launcher: no overlay drawer, so no setup screen; the SDK reports the missing game data"))
      << log;
  EXPECT_TRUE(LogHas("Failed to load the default module")) << log;
}

TEST_F(ProgramRun, QuitInTheLauncherIsANormalExit) {
  // Setup page: the picker row, the path row, the renderer box, then Quit.
  EXPECT_EQ(0, Run({}, {}, KeysInLauncher({"Down", "Down", "Down", "Down", "space"})));
  EXPECT_EQ(1u, Count(Log(), "Title screen: exit requested (launcher)")) << Log();
}

TEST_F(ProgramRun, SetupAskedForWithTheGamePresentPlaysAfterPlay) {
  CopyAssets();
  // The done page's first button is Play; the input script starts with
  // the runtime, after Play.
  EXPECT_EQ(0, Run({"--morvex_setup", "--morvex_input_script=1500:b"}, {}, KeysInLauncher(PlayKeys())));
  const std::string log = Log();
  EXPECT_TRUE(LogHas("Launcher: setup screen (asked for)")) << log;
  EXPECT_LT(log.find("Launcher: resume running"), log.find("Loaded ")) << log;
  EXPECT_EQ(1u, Count(log, "Title screen: exit requested (B)")) << log;
}

TEST_F(ProgramRun, PlayWithFreshProcessRelaunchesWithoutTheSetupSwitches) {
  CopyAssets();
  EXPECT_EQ(0, Run({"--morvex_setup", "--morvex_setup_fresh_process", "--morvex_input_script=1500:b:1500"}, {},
                   KeysInLauncher(PlayKeys())));
  const std::string log = Log();
  EXPECT_TRUE(LogHas("Launcher: restarting the game in a fresh process after the console-install extraction (pid "))
      << log;
  EXPECT_TRUE(LogHas("Title screen: exit requested (restart after setup)")) << log;
  EXPECT_FALSE(LogHas("Launcher: resume running")) << log;
  // The fresh process plays without the setup screen and leaves by B (held
  // for 1.5 s: a loaded machine polls the pad a few times a second); it
  // shares the log. Wait for it before the folder goes.
  const size_t at = log.find("(pid ");
  ASSERT_NE(std::string::npos, at);
  const pid_t child = static_cast<pid_t>(std::stol(log.substr(at + 5)));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (kill(child, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (kill(child, 0) == 0) {
    kill(child, SIGKILL);
    ADD_FAILURE() << "the fresh process did not end";
  }
  const std::string after = Log();
  EXPECT_EQ(1u, Count(after, "Title screen: exit requested (B)")) << after;
  EXPECT_EQ(1u, Count(after, "Launcher: setup screen")) << after;
}

TEST_F(ProgramRun, TheKitReadsNoKeysFromTheEnvironment) {
  CopyAssets();
  // Keys come from the command line and morvex.ini only: a child started
  // with these variables must neither show the setup screen nor import.
  EXPECT_EQ(0, Run({"--morvex_input_script=1500:b"},
                   {"REX_MORVEX_SETUP=true", "REX_MORVEX_SETUP_SOURCE=/nonexistent.iso"}));
  const std::string log = Log();
  EXPECT_FALSE(LogHas("Launcher: setup screen")) << log;
  EXPECT_EQ(1u, Count(log, "Title screen: exit requested (B)")) << log;
}

TEST_F(ProgramRun, StampToolRunFailsWithoutAPackage) {
  EXPECT_EQ(1, Run({"--morvex_norvi_stamp=" + dir_.string()}));
  const std::string log = Log();
  EXPECT_TRUE(LogHas("Shader stamp FAILED: no vulkan_spirv.bin to stamp\n")) << log;
  EXPECT_EQ(2u, Count(log, "Shader stamp FAILED: no vulkan_spirv.bin to stamp")) << log;  // log and stderr
}

TEST_F(ProgramRun, StampWinsOverTranslate) {
  EXPECT_EQ(1, Run({"--morvex_norvi_stamp=" + dir_.string(), "--morvex_norvi_translate=" + dir_.string()}));
  EXPECT_FALSE(LogHas("Shader translate")) << Log();
}

TEST_F(ProgramRun, TranslateToolRunEndsWithTheTranslatorsCode) {
  const int status = Run({"--morvex_norvi_translate=" + (dir_ / "no_dump").string()});
  const std::string log = Log();
  EXPECT_NE(0, status) << log;
  EXPECT_TRUE(LogHas("Shader translate: " + (dir_ / "no_dump").string() + " (Pellacor built in)")) << log;
  EXPECT_TRUE(LogHas("Shader translate FAILED: ")) << log;
  EXPECT_TRUE(LogHas("Shader translate: exit " + std::to_string(status))) << log;
}

TEST_F(ProgramRun, ShaderDumpEndsLikeANormalExit) {
  CopyAssets();
  EXPECT_EQ(0, Run({"--morvex_norvi_dump_shaders=" + (dir_ / "dump").string()}));
  const std::string log = Log();
  EXPECT_TRUE(LogHas("Title screen: exit requested (shader dump done)")) << log;
}

TEST_F(ProgramRun, ABadInputScriptIsOffAndTheGameRuns) {
  CopyAssets();
  const int status = Run({"--morvex_input_script=1000:A"}, {}, PressKeyInWindow("Escape"));
  const std::string log = Log();
  EXPECT_EQ(0, status) << log;
  EXPECT_TRUE(LogHas("morvex_input_script: unknown button 'A'")) << log;
  EXPECT_TRUE(LogHas("morvex_input_script: '1000:A' does not parse; off")) << log;
}

// With the default renderer the title's Direct3D calls run its own code:
// the hooks stay out (no device, no render thread, no vertical blanks of
// theirs) and the title screen behaves as before.
TEST_F(ProgramRun, WithoutNorviTheTitlesOwnDirect3DCodeRuns) {
  CopyAssets();
  EXPECT_EQ(0, Run({"--morvex_input_script=4500:b,4800:b"}));
  const std::string log = Log();
  const std::vector<title_status::Status> lines = title_status::Parse(log);
  ASSERT_GE(lines.size(), 2u) << log;
  EXPECT_GT(lines.front().own_d3d_calls, 0u) << log;
  EXPECT_GT(lines.back().own_d3d_calls, lines.front().own_d3d_calls) << log;
  for (const title_status::Status& s : lines) EXPECT_EQ(0u, s.vblanks) << log;
  EXPECT_EQ(0u, Count(log, "Guest D3D device")) << log;
  EXPECT_EQ(0u, Count(log, "Render thread started")) << log;
  EXPECT_EQ(0u, Count(log, "[norvi]")) << log;
  EXPECT_EQ(1u, Count(log, "Title screen: exit requested (B)")) << log;
}

TEST(ProgramExports, NoGuestOrRuntimeNamesLeaveTheProgram) {
  const std::string out = program_fixture::ProgramDynamicSymbols();
  ASSERT_FALSE(out.empty());
  for (const char* name : {" sub_", " __imp__", "ppc_trap", "PPCImageConfig", "_ZN6morvex", "main"}) {
    EXPECT_EQ(std::string::npos, out.find(name)) << name << " is exported:\n" << out;
  }
}

}  // namespace
