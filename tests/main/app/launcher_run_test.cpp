// The program with its launcher, run as a child from a folder of its own
// with the test title's disc image and console install the build writes.
// Needs a display (Xvfb).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fake_portal.h"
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
  // Every process of the run (the program and its two tool runs) appends
  // to the one log file and keeps a log of its own under logs/.
  std::ofstream(dir_ / "morvex.ini") << "log_file = \"" << (dir_ / "all.log").string() << "\"\n";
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
  const std::string all = ReadFile(dir_ / "all.log");
  EXPECT_EQ(1u, Count(all, "Launcher: setup screen")) << all;
  EXPECT_EQ(1u, Count(all, " rejected) written to ")) << all;
  EXPECT_EQ(1u, Count(all, "Shader translate: exit 0")) << all;
  EXPECT_EQ(1u, Count(all, "Title screen: exit requested (B)")) << all;
  size_t logs = 0;
  for (const auto& e : fs::directory_iterator(dir_ / "logs")) logs += e.path().extension() == ".log";
  EXPECT_EQ(3u, logs);
}

TEST_F(LauncherRun, AStartUpConsoleInstallRelaunchesOnceWithoutTheSetupSwitches) {
  const fs::path game = dir_ / "game";
  std::string child_cmdline;
  pid_t child = 0;
  // The fresh process runs for seconds (until the script's B, held so that
  // a loaded machine's slow frames still see it); its command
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
                          "--morvex_setup_source=" + std::string(MORVEX_TITLE_INSTALL), "--morvex_input_script=8000:b:1500"},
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
                           game.string() + std::string(1, '\0') + "--morvex_input_script=8000:b:1500" +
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

// The window's pixels as xwd gives them (ZPixmap, 32 bits per pixel).
struct Shot {
  int width = 0, height = 0;
  std::string pixels;  // B, G, R, pad per pixel
  bool Read(pid_t pid) {
    const std::string cmd = "xdotool search --all --pid " + std::to_string(pid) +
                            " --name '^(morvex|Quellanthorix)' | head -1 | xargs -r -I{} xwd -silent -id {}";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return false;
    std::string d;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) d.append(buf, n);
    pclose(p);
    if (d.size() < 100) return false;
    const auto be32 = [&](size_t at) {
      return uint32_t(uint8_t(d[at])) << 24 | uint32_t(uint8_t(d[at + 1])) << 16 | uint32_t(uint8_t(d[at + 2])) << 8 |
             uint32_t(uint8_t(d[at + 3]));
    };
    const uint32_t header = be32(0), bpp = be32(44), line = be32(48), colours = be32(76);
    width = static_cast<int>(be32(16));
    height = static_cast<int>(be32(20));
    const size_t at = header + 12ull * colours;
    if (bpp != 32 || d.size() < at + size_t(line) * height) return false;
    pixels.clear();
    for (int y = 0; y < height; ++y) pixels.append(d, at + size_t(line) * y, size_t(width) * 4);
    return true;
  }
  // Red, green and blue of one pixel.
  std::array<int, 3> At(int x, int y) const {
    const size_t i = (size_t(y) * width + x) * 4;
    return {uint8_t(pixels[i + 2]), uint8_t(pixels[i + 1]), uint8_t(pixels[i])};
  }
  bool Has(std::array<int, 3> rgb, int x0, int y0, int x1, int y1) const {
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        const auto p = At(x, y);
        if (std::abs(p[0] - rgb[0]) <= 3 && std::abs(p[1] - rgb[1]) <= 3 && std::abs(p[2] - rgb[2]) <= 3) return true;
      }
    }
    return false;
  }
};

TEST_F(LauncherRun, TheScreenIsCentredWithItsTitleBarAndAFailureInItsColour) {
  // A hostile image: a disc image that holds no volume at all.
  std::ofstream(dir_ / "hostile.iso", std::ios::binary) << std::string(300000, '\x5a');
  Shot shot;
  bool taken = false;
  const int status = Run({"--game_data_root=" + (dir_ / "game").string(),
                          "--morvex_setup_source=" + (dir_ / "hostile.iso").string()},
                         {}, [&](pid_t pid) {
                           if (!LogHas("Launcher: extraction FAILED")) return true;
                           std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                           taken = shot.Read(pid);
                           kill(pid, SIGTERM);
                           return false;
                         });
  (void)status;
  ASSERT_TRUE(taken) << Log();
  // 1920 x 1080 (the default settings file's size): a 1012 x 594 window
  // in the middle, its title bar in ImGui's active title colour.
  ASSERT_EQ(1920, shot.width);
  ASSERT_EQ(1080, shot.height);
  const int x0 = (1920 - 1012) / 2, y0 = (1080 - 594) / 2;
  EXPECT_EQ((std::array<int, 3>{0, 0, 0}), shot.At(x0 - 20, y0 - 20));
  EXPECT_TRUE(shot.Has({41, 74, 122}, x0 + 2, y0 + 2, x0 + 40, y0 + 10));
  EXPECT_FALSE(shot.Has({41, 74, 122}, x0 - 30, y0 + 2, x0 - 5, y0 + 10));
  // The failure line in its colour (1.0, 0.6, 0.5) inside the window.
  EXPECT_TRUE(shot.Has({255, 153, 128}, x0, y0, x0 + 1012, y0 + 594));
}

TEST_F(LauncherRun, F2ShowsTheSettingsPageOverTheRunningTitleAndSaveAndCloseLeavesIt) {
  CopyAssets();
  // The title alone, then with the page over it, then after the page's
  // "Save and close" (the footer's first button; the page opens with the
  // focus at its top).
  Shot title, page, after;
  enum { kTitle, kOpened, kSave, kClosing, kDone } step = kTitle;
  const int status = Run({}, {}, [&](pid_t pid) {
    if (!LogHas("Loaded ")) return true;
    const std::string window = "xdotool search --all --pid " + std::to_string(pid) +
                               " --name 'Quellanthorix Morvex v1.5.8' ";
    const auto press = [&](const std::string& key) {
      std::system((window + "keydown --window %@ " + key + " >/dev/null 2>&1").c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      std::system((window + "keyup --window %@ " + key + " >/dev/null 2>&1").c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    };
    // A few frames on a loaded machine before each look.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    switch (step) {
      case kTitle:
        if (!title.Read(pid)) return true;
        press("F2");
        step = kOpened;
        return true;
      case kOpened:
        if (!page.Read(pid)) return true;
        step = kSave;
        return true;
      case kSave:
        for (int i = 0; i < 12; ++i) press("Down");
        press("space");
        step = kClosing;
        return true;
      case kClosing:
        if (!LogHas("Launcher: settings saved (") || !after.Read(pid)) return true;
        step = kDone;
        kill(pid, SIGTERM);
        return false;
      case kDone:
        break;
    }
    return false;
  });
  const std::string log = Log();
  EXPECT_EQ(0, status) << log;
  ASSERT_EQ(kDone, step) << log;
  // 1920 x 1080: the page's 1012 x 594 window in the middle, its title bar
  // in ImGui's active title colour; none before F2 or after the close.
  const int x0 = (1920 - 1012) / 2, y0 = (1080 - 594) / 2;
  const std::array<int, 3> bar = {41, 74, 122};
  for (const Shot* s : {&title, &page, &after}) {
    ASSERT_EQ(1920, s->width);
    ASSERT_EQ(1080, s->height);
  }
  EXPECT_FALSE(title.Has(bar, x0 + 2, y0 + 2, x0 + 40, y0 + 10));
  EXPECT_TRUE(page.Has(bar, x0 + 2, y0 + 2, x0 + 40, y0 + 10));
  EXPECT_FALSE(page.Has(bar, x0 - 30, y0 + 2, x0 - 5, y0 + 10));
  EXPECT_FALSE(after.Has(bar, x0 + 2, y0 + 2, x0 + 40, y0 + 10));
  // The title's own picture goes on around the page.
  EXPECT_EQ(title.At(x0 - 20, y0 - 20), page.At(x0 - 20, y0 - 20));
  // The page is the settings page of a running title: its save wrote the
  // settings file, and "Save and close" gave the title back.
  EXPECT_EQ(1u, Count(log, "Launcher: settings saved (renderer default)")) << log;
  EXPECT_LT(log.find("Loaded "), log.find("Launcher: settings saved (")) << log;
  EXPECT_EQ(1u, Count(log, "Settings saved to " + (dir_ / "morvex.ini").string())) << log;
  EXPECT_FALSE(LogHas("Title screen: exit requested")) << log;
}

TEST_F(LauncherRun, ThePickerButtonImportsWhatTheDesktopsChooserGives) {
  morvex::testing::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  morvex::testing::FakePortal portal(bus.address(),
                                     {0, "file://" + std::string(MORVEX_TITLE_ISO), false, false});
  const fs::path game = dir_ / "game";
  bool picked = false;
  bool played = false;
  auto pick = KeysOnce("Launcher: setup screen", {"space"}, &picked);
  auto play = KeysOnce("Launcher: extraction done", {"Down", "space"}, &played);
  const int status = Run({"--game_data_root=" + game.string(), "--morvex_input_script=2000:b"},
                         {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()},
                         [&](pid_t pid) { return pick(pid) && play(pid); });
  const std::string log = Log();
  EXPECT_EQ(0, status) << log;
  EXPECT_TRUE(LogHas("Launcher: extracting " + std::string(MORVEX_TITLE_ISO) + " into " + game.string())) << log;
  EXPECT_EQ("Pick your Quellanthorix Morvex disc image", portal.title);
  EXPECT_EQ(0u, portal.parent.rfind("x11:", 0)) << portal.parent;
  ExpectSameTree(MORVEX_ASSETS_PATH, game);
}

}  // namespace
