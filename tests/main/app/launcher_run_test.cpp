// The program with its launcher, run as a child from a folder of its own
// with the test title's disc image and console install the build writes.
// Needs a display (Xvfb).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "program_fixture.h"

namespace {

namespace fs = std::filesystem;
using program_fixture::Count;
using program_fixture::ReadFile;

class LauncherRun : public program_fixture::ProgramFolder {
 protected:
  LauncherRun() : ProgramFolder("morvex_launcher_run") {}

  void SetUp() override {
    ProgramFolder::SetUp();
    const fs::path bin = fs::path(MORVEX_PROGRAM_PATH).parent_path();
    fs::copy(bin / "norvi_tools", dir_ / "norvi_tools", fs::copy_options::recursive);
  }

  // Every file of `a` has the same bytes in `b` and the other way round.
  static void ExpectSameTree(const fs::path& a, const fs::path& b) {
    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(a)) {
      if (!e.is_regular_file()) continue;
      ++files;
      const fs::path other = b / fs::relative(e.path(), a);
      EXPECT_TRUE(ReadFile(e.path()) == ReadFile(other)) << other << " differs from " << e.path();
    }
    size_t other_files = 0;
    for (const auto& e : fs::recursive_directory_iterator(b)) other_files += e.is_regular_file();
    EXPECT_EQ(files, other_files);
    EXPECT_GT(files, 0u);
  }

  void ExpectPreparedAndStamped() {
    EXPECT_FALSE(fs::exists(dir_ / "shader_work"));
    const std::string stamp = ReadFile(dir_ / "vulkan_spirv.stamp");
    EXPECT_NE(std::string::npos, stamp.find("\nbuild=morvex 1.5.8; ")) << stamp;
    EXPECT_NE(std::string::npos,
              stamp.find("\npackage_bytes=" + std::to_string(fs::file_size(dir_ / "vulkan_spirv.bin")) + "\n"))
        << stamp;
  }

  // Sends one key sequence to the launcher window once `ready` is logged.
  std::function<bool(pid_t)> KeysOnce(std::string ready, std::vector<std::string> keys, bool* sent) {
    auto seen = std::make_shared<std::chrono::steady_clock::time_point>();
    return [this, ready, keys, sent, seen](pid_t pid) {
      if (*sent) return true;
      if (!LogHas(ready)) return true;
      if (*seen == std::chrono::steady_clock::time_point{}) *seen = std::chrono::steady_clock::now();
      // Give the new page a few frames on a loaded machine.
      if (std::chrono::steady_clock::now() - *seen < std::chrono::milliseconds(1500)) return true;
      const std::string window =
          "xdotool search --all --pid " + std::to_string(pid) + " --name '^morvex ' ";
      for (const std::string& k : keys) {
        if (k.rfind("type:", 0) == 0) {
          std::system((window + "type --window %@ '" + k.substr(5) + "' >/dev/null 2>&1").c_str());
        } else {
          std::system((window + "keydown --window %@ " + k + " >/dev/null 2>&1").c_str());
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          std::system((window + "keyup --window %@ " + k + " >/dev/null 2>&1").c_str());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(350));
      }
      *sent = true;
      return true;
    };
  }
};

TEST_F(LauncherRun, AStartUpDiscImageImportsPreparesAndPlaysWithoutAKey) {
  const fs::path game = dir_ / "game";
  EXPECT_EQ(0, Run({"--game_data_root=" + game.string(), "--morvex_setup_source=" + std::string(MORVEX_TITLE_ISO),
                    "--morvex_input_script=3000:b"}));
  const std::string log = Log();
  ExpectSameTree(MORVEX_ASSETS_PATH, game);
  ExpectPreparedAndStamped();
  EXPECT_EQ(1u, Count(log, "Launcher: extraction done: ")) << log;
  EXPECT_EQ(1u, Count(log, "Launcher: shaders done: Shaders ready: ")) << log;
  EXPECT_NE(std::string::npos, log.find("DbgPrint: test title: frame 1")) << log;
  EXPECT_EQ(0u, Count(log, "Launcher: restarting the game")) << log;
  EXPECT_EQ(1u, Count(log, "Title screen: exit requested (B)")) << log;
}

TEST_F(LauncherRun, AStartUpConsoleInstallRelaunchesOnceWithoutTheSetupSwitches) {
  const fs::path game = dir_ / "game";
  std::string child_cmdline;
  pid_t child = 0;
  // The fresh process runs for seconds (until the script's B); its command
  // line is read while it does, whether this process saw the line before
  // or after the parent ended.
  const auto find_child = [&] {
    const std::string log = Log();
    const size_t at = log.find("fresh process after the console-install extraction (pid ");
    if (at == std::string::npos) return false;
    child = static_cast<pid_t>(std::stol(log.substr(log.find("(pid ", at) + 5)));
    child_cmdline = ReadFile("/proc/" + std::to_string(child) + "/cmdline");
    return true;
  };
  const int status = Run({"--game_data_root=" + game.string(),
                          "--morvex_setup_source=" + std::string(MORVEX_TITLE_INSTALL), "--morvex_input_script=3000:b"},
                         {}, [&](pid_t) { return !find_child(); });
  if (child == 0) find_child();
  EXPECT_EQ(0, status) << Log();
  ASSERT_GT(child, 0) << Log();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (kill(child, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (kill(child, 0) == 0) {
    kill(child, SIGKILL);
    ADD_FAILURE() << "the fresh process did not end";
  }
  const std::string log = Log();
  const std::string want = (dir_ / "morvex_recomp").string() + std::string(1, '\0') + "--game_data_root=" +
                           game.string() + std::string(1, '\0') + "--morvex_input_script=3000:b" +
                           std::string(1, '\0');
  EXPECT_EQ(want, child_cmdline);
  ExpectSameTree(MORVEX_ASSETS_PATH, game);
  ExpectPreparedAndStamped();
  EXPECT_EQ(1u, Count(log, "Launcher: restarting the game in a fresh process")) << log;
  EXPECT_EQ(1u, Count(log, "Launcher: setup screen")) << log;
  EXPECT_EQ(1u, Count(log, "Title screen: exit requested (B)")) << log;
}

TEST_F(LauncherRun, ATypedPathImportsAndPlayStartsTheTitle) {
  const fs::path game = dir_ / "game";
  bool typed = false;
  bool played = false;
  auto type = KeysOnce("Launcher: setup screen",
                       {"Tab", "type:" + std::string(MORVEX_TITLE_ISO), "Return"}, &typed);
  auto play = KeysOnce("Launcher: extraction done", {"Down", "space"}, &played);
  const int status = Run({"--game_data_root=" + game.string(), "--morvex_input_script=2000:b"}, {},
                         [&](pid_t pid) { return type(pid) && play(pid); });
  const std::string log = Log();
  EXPECT_EQ(0, status) << log;
  EXPECT_TRUE(LogHas("Launcher: extracting " + std::string(MORVEX_TITLE_ISO) + " into " + game.string())) << log;
  ExpectSameTree(MORVEX_ASSETS_PATH, game);
  EXPECT_EQ(1u, Count(log, "Launcher: Play; constructing the runtime (")) << log;
  EXPECT_EQ(1u, Count(log, "Title screen: exit requested (B)")) << log;
}

TEST_F(LauncherRun, TheSavedWindowSizeAndVsyncApplyAtStart) {
  CopyAssets();
  std::ofstream(dir_ / "morvex.ini") << "window_width = 1000\nwindow_height = 600\n";
  std::string geometry;
  const int status = Run({"--morvex_input_script=4000:b", "--present_vsync=false"}, {}, [&](pid_t pid) {
    if (!LogHas("Loaded ")) return true;
    const std::string cmd = "xdotool search --all --pid " + std::to_string(pid) +
                            " --name 'Quellanthorix Morvex v1.5.8' getwindowgeometry 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    char buf[512] = {};
    const size_t n = p != nullptr ? fread(buf, 1, sizeof(buf) - 1, p) : 0;
    if (p != nullptr) pclose(p);
    geometry.assign(buf, n);
    return geometry.find("Geometry:") == std::string::npos;
  });
  EXPECT_EQ(0, status) << Log();
  EXPECT_NE(std::string::npos, geometry.find("Geometry: 1000x600")) << geometry;
}

}  // namespace
