// The launcher screen on the kit's real ImGui drawer, without a window:
// frames are drawn by hand, keys and pad buttons set between them, and the
// workers run the real import and the shader preparation against the fake
// program (helpers/fake_tool_child).
#include "launcher/launcher_dialog.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "failing_thread_start.h"
#include "fixtures/builders.h"
#include "launcher/shader_stamp.h"
#include "launcher/trim.h"
#include "rex/cvar.h"
#include "rex/input/input_system.h"
#include "rex/ui/imgui_drawer.h"

namespace morvex::launcher {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteBytes;
using testing::XNode;
using Page = LauncherDialog::Page;
using Mode = LauncherDialog::Mode;

// One drawer for the whole run: the launcher's fonts live in its atlas.
rex::ui::ImGuiDrawer& Drawer() {
  // Built on the first call and never deleted, so it outlives the tests that share it. The
  // launcher's fonts are added before SetupFonts, because an atlas has to hold its fonts before it
  // is built.
  static rex::ui::ImGuiDrawer* drawer = [] {
    auto* d = new rex::ui::ImGuiDrawer(nullptr, nullptr);
    LauncherDialog::AddFonts(d->font_atlas());
    d->SetupFonts();
    return d;
  }();
  return *drawer;
}

// Gives each test its own program folder: the fake child under the program's name and the tool
// files beside it. The drawer, ImGui's input state, the environment and LauncherDialog::instance_
// are shared by the whole process, so SetUp and TearDown put them back to a known state.
class Screen : public ::testing::Test {
 protected:
  void SetUp() override {
    // Called for its effect: Key and TearDown use ImGui::GetIO, which needs the context to exist.
    Drawer();
    fs::copy_file(MORVEX_FAKE_CHILD, dir_.path() / "morvex_recomp");
    WriteBytes(dir_.path() / "norvi_tools" / "libdxcompiler.so", "lib");
    WriteBytes(dir_.path() / "norvi_tools" / "shader_common.h", "// common");
    // Child processes inherit the environment, so a value left by an earlier test or the calling
    // shell would change what the fake does.
    unsetenv("MORVEX_FAKE");
    unsetenv("MORVEX_FAKE_RECORD");
  }
  void TearDown() override {
    if (LauncherDialog::instance_ != nullptr) {
      // Close takes effect in a drawn frame, so the Frame after it is what clears instance_ before
      // the next test opens a dialog.
      LauncherDialog::instance_->Close();
      Frame();
    }
    ImGuiIO& io = ImGui::GetIO();
    // A test that stopped at a failed ASSERT may have left a key down, and the next dialog would
    // see it as held.
    std::fill(std::begin(io.KeysDown), std::end(io.KeysDown), false);
    Drawer().SetGamepadButtons(0);
    unsetenv("MORVEX_FAKE");
  }

  // The callbacks keep a pointer to the fixture, which stays valid because TearDown closes the
  // dialog first. The assets folder is named but not created: there is no game until PutGame or an
  // import makes one.
  LauncherDialog::Env Env() {
    LauncherDialog::Env env;
    env.exe_path = dir_.path() / "morvex_recomp";
    env.exe_dir = dir_.path();
    env.game_data_root = dir_.path() / "assets";
    env.dlc_dir = dir_.path() / "dlc";
    env.version = "1.5.8";
    env.renderer_available = true;
    env.quit = [this] { ++quits_; };
    env.on_play = [this](bool fresh) { plays_.push_back(fresh); };
    return env;
  }
  // The tests never delete the dialog. Once instance_ is null the returned pointer must not be
  // used, which is why they test instance_ before touching it.
  LauncherDialog* Open(LauncherDialog::Env env, Mode mode) {
    return new LauncherDialog(&Drawer(), std::move(env), mode);
  }
  void Frame(float w = 1280, float h = 720) {
    Drawer().Draw(static_cast<uint32_t>(w), static_cast<uint32_t>(h));
  }
  // Draws frames until `done` holds or 20 s pass.
  bool FramesUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The condition is tested before drawing, so one that already holds draws no frame. The sleep
    // leaves the worker time to run between frames.
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      Frame();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // These four bytes are enough for the dialog to find a game in place; unlike ClassifySource's
  // game folder, it asks for no media folder here.
  void PutGame() { WriteBytes(dir_.path() / "assets" / "default.xex", "XEX2"); }
  // A package of another build: valid, with a stamp naming someone else.
  void PutStalePackage() {
    std::string p = "QVKS";
    // The length is given because the literal holds zero bytes: without it the string would end
    // after the first byte. 4 + 20 + 8 bytes make the 32 that the stamp states.
    p += std::string("\x01\0\0\0\0\0\0\0\0\0\0\0\x20\0\0\0\x20\0\0\0", 20);
    p.append(8, '\0');
    WriteBytes(dir_.path() / kPackageFileName, p);
    WriteBytes(dir_.path() / kStampFileName, "build=morvex 0.1; rirerod 0; pellacor 0\npackage_bytes=32\n");
  }
  // A disc image holding a game.
  fs::path PutDiscImage() {
    const auto image = testing::BuildXdvdfs({XNode::File("default.xex", "XEX2 game"),
                                             XNode::Dir("media", {XNode::File("a.bin", "media file")})});
    const fs::path iso = dir_.path() / "disc.iso";
    image.layout.WriteFile(iso);
    return iso;
  }
  fs::path PutConsoleInstall() {
    const auto image = testing::BuildXdvdfs({XNode::File("default.xex", "XEX2 game"),
                                             XNode::Dir("media", {XNode::File("a.bin", "media file")})});
    // The folder two levels up is returned, so the import has to search for the install; 00007000
    // is at depth 2, within the limit of 3.
    testing::BuildGod(image.layout, dir_.path() / "console" / "51D20E3A" / "00007000", "GAME");
    return dir_.path() / "console";
  }
  // KeysDown is indexed by the backend's key codes, so the ImGui key goes through KeyMap first.
  // The change is seen by the next frame, so a press needs a frame with the key down and another
  // after its release.
  static void Key(ImGuiKey_ key, bool down) { ImGui::GetIO().KeysDown[ImGui::GetIO().KeyMap[key]] = down; }

  TempDir dir_;
  int quits_ = 0;
  std::vector<bool> plays_;
};

TEST_F(Screen, FirstPage) {
  struct Case {
    const char* name;
    Mode mode;
    bool source;
    bool game;
    // Start-up work begins in the first frame, not in the constructor, so the two pages differ
    // just for a start-up source in setup mode.
    Page at_construction;
    Page after_first_frame;
  };
  const Case cases[] = {
      {"settings mode", Mode::Settings, false, true, Page::Settings, Page::Settings},
      {"settings mode never imports its source", Mode::Settings, true, true, Page::Settings, Page::Settings},
      {"game in place", Mode::Setup, false, true, Page::Done, Page::Done},
      {"no game", Mode::Setup, false, false, Page::Setup, Page::Setup},
      {"a source goes first", Mode::Setup, true, true, Page::Setup, Page::Working},
  };
  for (const Case& c : cases) {
    // The rows share one folder, and a game left by the row before would change the first page.
    fs::remove_all(dir_.path() / "assets");
    if (c.game) PutGame();
    LauncherDialog::Env env = Env();
    if (c.source) env.source = PutDiscImage();
    LauncherDialog* d = Open(std::move(env), c.mode);
    EXPECT_EQ(c.at_construction, d->page()) << c.name;
    Frame();
    EXPECT_EQ(c.after_first_frame, d->page()) << c.name;
    // An imported start-up source plays and closes the dialog by itself.
    EXPECT_TRUE(FramesUntil([&] { return LauncherDialog::instance_ == nullptr || !d->worker_attached(); }))
        << c.name;
    // In the source row the dialog is normally gone by now and d dangles; the other rows still
    // have to be closed before the next one opens.
    if (LauncherDialog::instance_ != nullptr) d->Close();
    Frame();
    EXPECT_EQ(nullptr, LauncherDialog::instance_) << c.name;
  }
}

TEST_F(Screen, StaleShadersAreRedoneOnceInSetupModeOnly) {
  PutGame();
  PutStalePackage();
  // A failing redo leaves the package stale: it still happens only once.
  setenv("MORVEX_FAKE", "translate_fail", 1);
  LauncherDialog* d = Open(Env(), Mode::Setup);
  EXPECT_EQ(Page::Done, d->page());
  // The redo is started by this frame: the dialog opened on Done because the game is in place.
  Frame();
  EXPECT_EQ(Page::Working, d->page());
  ASSERT_TRUE(FramesUntil([&] { return !d->worker_attached(); }));
  EXPECT_EQ(Page::Done, d->page());
  EXPECT_EQ("the translator failed (exit 3; see the newest logs/*.log)", d->shader_result().message);
  EXPECT_EQ("Shaders were made by a different build, press Redo the shaders", d->shader_status());
  // The package is still stale, so without a memory of the first try one of these frames would
  // start the redo again.
  for (int i = 0; i < 10; ++i) Frame();
  EXPECT_FALSE(d->worker_attached());
  EXPECT_EQ(Page::Done, d->page());
  // The first dialog has to be gone before the second opens. The package is left stale for it, to
  // show that settings mode leaves it alone.
  d->Close();
  Frame();

  LauncherDialog* settings = Open(Env(), Mode::Settings);
  for (int i = 0; i < 5; ++i) Frame();
  EXPECT_FALSE(settings->worker_attached());
  EXPECT_EQ(Page::Settings, settings->page());
}

TEST_F(Screen, TheBackInputOnTheWorkingPageCancelsThePreparation) {
  PutGame();
  PutStalePackage();
  // The dump child would run for minutes: only the cancel ends it.
  setenv("MORVEX_FAKE", "dump_sleep", 1);
  LauncherDialog* d = Open(Env(), Mode::Setup);
  Frame();
  ASSERT_EQ(Page::Working, d->page());
  // Gives the child time to start, so that the cancel meets a running process.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Key(ImGuiKey_Escape, true);
  Frame();
  Key(ImGuiKey_Escape, false);
  ASSERT_TRUE(FramesUntil([&] { return !d->worker_attached(); }));
  EXPECT_EQ(Page::Done, d->page());
  // A cancel is reported through the same result as a failure: ok is false and the message tells
  // them apart.
  EXPECT_EQ("Cancelled.", d->shader_result().message);
  EXPECT_FALSE(d->shader_result().ok);
  EXPECT_TRUE(plays_.empty());
  // The work folder outlives the cancel; just the child and the worker are ended.
  EXPECT_TRUE(fs::is_directory(dir_.path() / "shader_work"));
}

TEST_F(Screen, AWorkerThatCannotStartLeavesTheWorkingPage) {
  struct Case {
    const char* name;
    bool source;  // a start-up import, else the stale package's redo
    Page back_to;
  };
  const Case cases[] = {
      {"start-up import", true, Page::Setup},
      {"shader redo", false, Page::Done},
  };
  for (const Case& c : cases) {
    // With no game in place the import row has to fall back to Setup; the redo row puts one in and
    // so returns to Done.
    fs::remove_all(dir_.path() / "assets");
    plays_.clear();
    LauncherDialog::Env env = Env();
    if (c.source) {
      env.source = PutDiscImage();
    } else {
      PutGame();
      PutStalePackage();
    }
    // Thread starts fail for as long as this object lives. It is made after the files are written
    // and lasts until the dialog of this row is closed.
    morvex::testing::ThreadsCannotStart no_threads;
    LauncherDialog* d = Open(std::move(env), Mode::Setup);
    // The first frame tries to start the work and fails; the others show that the dialog neither
    // closes nor slips back to the Working page.
    for (int i = 0; i < 3; ++i) Frame();
    EXPECT_EQ(d, LauncherDialog::instance_) << c.name;
    EXPECT_FALSE(d->worker_attached()) << c.name;
    EXPECT_EQ(c.back_to, d->page()) << c.name;
    // The second half is the system's own text for EAGAIN, the error of a thread that could not be
    // created.
    EXPECT_EQ("Could not start the work: Resource temporarily unavailable", d->error_text()) << c.name;
    EXPECT_TRUE(plays_.empty()) << c.name;
    d->Close();
    Frame();
  }
}

TEST_F(Screen, AStartUpSourcePlaysOnceAndAConsoleInstallAsksForAFreshProcess) {
  struct Case {
    const char* name;
    bool console;
    bool fresh;
  };
  for (const Case& c : {Case{"disc image", false, false}, Case{"console install", true, true}}) {
    // Cleared for each row, so that the size of 1 below proves a single on_play call for this
    // import.
    plays_.clear();
    fs::remove_all(dir_.path() / "assets");
    LauncherDialog::Env env = Env();
    env.renderer_available = false;  // no shader step
    env.source = c.console ? PutConsoleInstall() : PutDiscImage();
    // The returned pointer is dropped on purpose: the dialog closes itself after the import, and
    // instance_ tells when.
    Open(std::move(env), Mode::Setup);
    ASSERT_TRUE(FramesUntil([&] { return LauncherDialog::instance_ == nullptr; })) << c.name;
    ASSERT_EQ(1u, plays_.size()) << c.name;
    // The flag handed to on_play is true for the console install and false for the disc image.
    EXPECT_EQ(c.fresh, plays_[0]) << c.name;
    EXPECT_TRUE(fs::is_regular_file(dir_.path() / "assets" / "default.xex")) << c.name;
  }
}

TEST_F(Screen, TheShaderStepFollowsOnlyASuccessfulImportWhenWanted) {
  struct Case {
    const char* name;
    bool renderer_available;
    bool stale;
    bool good_source;
    bool shaders_ran;
  };
  const Case cases[] = {
      {"box ticked", true, false, true, true},
      {"no renderer, stale", false, true, true, false},
      {"failed import", true, true, false, false},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_.path() / "assets");
    fs::remove(dir_.path() / kPackageFileName);
    fs::remove(dir_.path() / kStampFileName);
    if (c.stale) PutStalePackage();
    // The fake child writes this file when it runs, so its existence shows whether the shader step
    // took place. A name per row keeps an earlier record from counting.
    const fs::path record = dir_.path() / (std::string(c.name) + ".record");
    setenv("MORVEX_FAKE_RECORD", record.c_str(), 1);
    LauncherDialog::Env env = Env();
    env.renderer_available = c.renderer_available;
    // The dialog must close after a good import even with no callback to tell.
    env.on_play = nullptr;
    env.source = PutDiscImage();
    // This overwrites the image with bytes that are no package, so they still pass as a disc image
    // and the failure comes from the import itself.
    if (!c.good_source) testing::WriteBytes(env.source, std::string(4096, 'x'));
    LauncherDialog* d = Open(std::move(env), Mode::Setup);
    // Needed before the wait: no worker is attached until a frame has started one, so the
    // condition below would hold at once.
    Frame();
    ASSERT_TRUE(FramesUntil([&] { return LauncherDialog::instance_ == nullptr || !d->worker_attached(); }))
        << c.name;
    // A successful start-up import plays at once, which closes the dialog.
    EXPECT_EQ(c.good_source, LauncherDialog::instance_ == nullptr) << c.name;
    if (LauncherDialog::instance_ != nullptr) {
      EXPECT_EQ(Page::Done, d->page()) << c.name;
      EXPECT_EQ(1, d->import_result().status) << c.name;
      EXPECT_FALSE(d->shader_result().ok) << c.name;
      d->Close();
      Frame();
    }
    EXPECT_EQ(c.good_source, fs::is_regular_file(dir_.path() / "assets" / "default.xex")) << c.name;
    EXPECT_EQ(c.shaders_ran, fs::exists(record)) << c.name;
    std::string message;
    // In the rows without a shader step the package keeps the stamp of the other build, so the
    // check must not answer ThisBuild.
    EXPECT_EQ(c.shaders_ran, CheckPackageStamp(dir_.path(), message) == StampStatus::ThisBuild) << c.name;
  }
  // TearDown does not clear this one; after an early exit by ASSERT the next SetUp does.
  unsetenv("MORVEX_FAKE_RECORD");
}

TEST_F(Screen, BackAndTheDeferredCloseWaitForTheKeysToBeUp) {
  struct Case {
    const char* name;
    bool pad;  // B on the pad, else Escape
  };
  for (const Case& c : {Case{"escape", false}, Case{"pad B", true}}) {
    LauncherDialog::Env env = Env();
    // With a title running, back on the settings page closes the dialog; the last part of this
    // test has none running and gets the Setup page instead.
    env.runtime_running = true;
    env.on_play = nullptr;
    LauncherDialog* d = Open(std::move(env), Mode::Settings);
    Frame();
    const auto press = [&](bool down) {
      if (c.pad) {
        // The call sets the whole button mask, so 0 releases B.
        Drawer().SetGamepadButtons(down ? rex::input::X_INPUT_GAMEPAD_B : 0);
      } else {
        Key(ImGuiKey_Escape, down);
      }
    };
    press(true);
    // The close is already asked for in the first of these frames; the rest show that it waits as
    // long as the key is down.
    for (int i = 0; i < 5; ++i) Frame();
    EXPECT_EQ(d, LauncherDialog::instance_) << c.name << ": closed while the key is held";
    press(false);
    Frame();
    EXPECT_EQ(nullptr, LauncherDialog::instance_) << c.name;
    Frame();
  }
  // Without a running title the back input leaves the settings page for
  // setup (no game) instead of closing.
  LauncherDialog* d = Open(Env(), Mode::Settings);
  Frame();
  Key(ImGuiKey_Escape, true);
  Frame();
  Key(ImGuiKey_Escape, false);
  Frame();
  EXPECT_EQ(Page::Setup, d->page());
  EXPECT_EQ(d, LauncherDialog::instance_);
}

TEST_F(Screen, GeometryAndFontFollowTheDisplay) {
  struct Case {
    float w, h;
    float font;
    float win_w, win_h;
  };
  // The window is 46 by 27 units of the font size: at 1080 the font is 22, giving 46 x 22 = 1012
  // and 27 x 22 = 594. At 600 x 300 the 690 x 405 of font 15 would not fit, so it becomes 600 - 40
  // by 300 - 40.
  const Case cases[] = {
      {1280, 720, 15, 690, 405},
      {1920, 1080, 22, 1012, 594},
      {3840, 2160, 50, 2300, 1350},
      // Small displays: 40 pixels of margin win over 46 x 27 units.
      {600, 300, 15, 560, 260},
  };
  PutGame();
  Open(Env(), Mode::Setup);
  for (const Case& c : cases) {
    // One dialog goes through all the sizes, so a single frame must be enough to follow a changed
    // display.
    Frame(c.w, c.h);
    // ImGui finds a window by its whole name, including the part after ## that is not drawn, so
    // this must match the title and Env's version exactly.
    ImGuiWindow* w = ImGui::FindWindowByName("Quellanthorix Morvex (recompiled) v1.5.8##morvex_launcher");
    ASSERT_NE(nullptr, w);
    EXPECT_EQ(c.win_w, w->Size.x) << c.w;
    EXPECT_EQ(c.win_h, w->Size.y) << c.w;
    // The window is centred: at 1280 wide its left edge is 640 - 345 = 295.
    EXPECT_EQ(c.w / 2 - c.win_w / 2, w->Pos.x) << c.w;
    ASSERT_NE(nullptr, LauncherDialog::PickFont(c.h));
    EXPECT_EQ(c.font, LauncherDialog::PickFont(c.h)->FontSize) << c.h;
  }
}

TEST(LauncherFonts, SizeByDisplayHeight) {
  // This test has no fixture, so it has to make sure of the fonts itself.
  Drawer();
  // The pairs sit on both sides of each step. They fit the largest font whose size times 42 is
  // within the height, and never less than 15: 18 x 42 = 756, so 755 still gets 15 and 756 gets
  // 18. Zero and negative heights get 15 too.
  const std::pair<float, float> cases[] = {{0, 15},      {755, 15},  {756, 18},   {923, 18},   {924, 22},
                                           {1133, 22},   {1134, 27}, {1385, 27},  {1386, 33},  {1679, 33},
                                           {1680, 40},   {2099, 40}, {2100, 50},  {100000, 50}, {-5, 15}};
  for (const auto& [height, size] : cases) {
    ASSERT_NE(nullptr, LauncherDialog::PickFont(height));
    EXPECT_EQ(size, LauncherDialog::PickFont(height)->FontSize) << height;
  }
  // The font holds the launcher's glyphs (dashes, quotes, ellipsis).
  ImFont* font = LauncherDialog::PickFont(720);
  for (ImWchar c : {ImWchar('A'), ImWchar(0xE9), ImWchar(0x2013), ImWchar(0x201C), ImWchar(0x2026)}) {
    // The plain FindGlyph would hand back the fallback glyph for a missing character and hide the
    // gap.
    EXPECT_NE(nullptr, font->FindGlyphNoFallback(c)) << c;
  }
  EXPECT_STREQ("Roboto Medium 15px (launcher)", font->ConfigData->Name);
}

TEST_F(Screen, APickedPathIsShownCutAndUsedWhole) {
  // zenity stands in for the desktop's chooser; no session bus here.
  const fs::path bin = dir_.path() / "bin";
  // 13 + 1100 + 4 = 1117 characters, more than the 1023 that the input field shows.
  const std::string picked = "/nonexistent/" + std::string(1100, 'p') + ".iso";
  // echo ends the path with a newline, which must be gone from the error text expected below.
  WriteBytes(bin / "zenity", "#!/bin/sh\necho '" + picked + "'\n");
  fs::permissions(bin / "zenity", fs::perms::owner_all);
  const std::string old_path = getenv("PATH");
  // The folder goes in front, so this zenity is found before an installed one.
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  LauncherDialog* d = Open(Env(), Mode::Setup);
  Frame();
  // The first button has the navigation focus: Space presses it.
  Key(ImGuiKey_Space, true);
  Frame();
  Key(ImGuiKey_Space, false);
  // The picked file does not exist, so the error text appearing is the sign that the chooser's
  // answer has arrived.
  const bool answered = FramesUntil([&] { return !d->error_text().empty(); });
  // Restored before the ASSERT, since a failure there leaves the test and TearDown does not touch
  // these two variables.
  setenv("PATH", old_path.c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_TRUE(answered);
  EXPECT_EQ(1023u, std::strlen(d->path_input()));
  // The shown text ends among the p's and has lost ".iso", while the error below names the full
  // path: the field's copy is not what gets opened.
  EXPECT_EQ(picked.substr(0, 1023), d->path_input());
  EXPECT_EQ("Not found: " + picked, d->error_text());
  EXPECT_EQ(Page::Setup, d->page());
}

TEST_F(Screen, SaveReportsTheSettingsFilesOutcome) {
  struct Case {
    bool saved;
    std::string message;
  };
  const Case cases[] = {
      {true, "Saved to morvex.ini. The renderer and the window size apply at the next start."},
      {false, "Could not save: cannot write /x/morvex.ini.tmp"},
  };
  for (const Case& c : cases) {
    WriteBytes(dir_.path() / "morvex.ini", "morvex_renderer = norvi\n[Display]\n");
    // The save callback holds references to this counter and to the row, so the dialog is closed
    // before the round ends.
    int saves = 0;
    LauncherDialog::Env env = Env();
    env.save = [&](std::string& error) {
      ++saves;
      if (!c.saved) error = "cannot write /x/morvex.ini.tmp";
      return c.saved;
    };
    LauncherDialog* d = Open(std::move(env), Mode::Settings);
    Frame();
    // Down to the footer, whose first button is Save; Space presses it.
    for (int i = 0; i < 12; ++i) {
      Key(ImGuiKey_DownArrow, true);
      Frame();
      Key(ImGuiKey_DownArrow, false);
      Frame();
    }
    Key(ImGuiKey_Space, true);
    Frame();
    Key(ImGuiKey_Space, false);
    Frame();
    // Space stays down for one frame and must count as one press, not one save per frame.
    EXPECT_EQ(1, saves);
    EXPECT_EQ(c.message, d->settings_message());
    // The default renderer was chosen: its line goes either way.
    EXPECT_EQ("[Display]\n", testing::ReadBytes(dir_.path() / "morvex.ini"));
    d->Close();
    Frame();
  }
}

TEST_F(Screen, TheRendererChoiceReachesTheSettingsFile) {
  enum class Press { None, Default, Norvi };
  enum class Package { None, Stale, Ready };
  const std::string saved = "Saved to morvex.ini. The renderer and the window size apply at the next start.";
  // Begins with a space because it is appended to the text above.
  const std::string no_shaders = " Norvi has no shaders yet: prepare them above, or the game draws nothing on it.";
  // The line stands before the first section header; below [Display] it would belong to that
  // section.
  const std::string with_line = "morvex_renderer = norvi\n[Display]\nw = 1\n";
  const std::string without_line = "[Display]\nw = 1\n";
  struct Case {
    const char* name;
    // The flag's value when the page opens, set apart from the file: in "norvi kept from the key"
    // the file has no such line, and saving adds it.
    const char* key;
    bool available;
    Package package;
    Press press;
    std::string before;
    std::string after;
    std::string message;
  };
  const Case cases[] = {
      {"to norvi, no package", "default", true, Package::None, Press::Norvi, without_line, with_line,
       saved + no_shaders},
      {"to norvi, stale package", "default", true, Package::Stale, Press::Norvi, without_line, with_line,
       saved + no_shaders},
      {"to norvi, ready package", "default", true, Package::Ready, Press::Norvi, without_line, with_line, saved},
      {"to default", "norvi", true, Package::Ready, Press::Default, with_line, without_line, saved},
      {"norvi kept from the key", "norvi", true, Package::Ready, Press::None, without_line, with_line, saved},
      {"no renderer here", "norvi", false, Package::None, Press::None, with_line, without_line, saved},
  };
  const auto press = [&](ImGuiKey_ key) {
    Key(key, true);
    Frame();
    Key(key, false);
    Frame();
  };
  PutGame();
  for (const Case& c : cases) {
    fs::remove(dir_.path() / kPackageFileName);
    fs::remove(dir_.path() / kStampFileName);
    if (c.package != Package::None) PutStalePackage();
    // A ready package is the stale one with its stamp rewritten for this build; its bytes stay the
    // same.
    if (c.package == Package::Ready) {
      std::string error;
      ASSERT_TRUE(WritePackageStamp(dir_.path(), error)) << error;
    }
    WriteBytes(dir_.path() / "morvex.ini", c.before);
    // Set before the dialog opens, because the page starts from the flag's value and the None rows
    // save it without touching the choice.
    ASSERT_EQ(rex::cvar::SetResult::kOk, rex::cvar::SetFlagByName("morvex_renderer", c.key));
    LauncherDialog::Env env = Env();
    env.renderer_available = c.available;
    LauncherDialog* d = Open(std::move(env), Mode::Settings);
    Frame();
    // The page opens with the focus on "Default"; "Norvi (Vulkan)" is to
    // its right. Focus goes back to "Default" so the way down is the same.
    if (c.press == Press::Norvi) {
      press(ImGuiKey_RightArrow);
      press(ImGuiKey_Space);
      press(ImGuiKey_LeftArrow);
    } else if (c.press == Press::Default) {
      press(ImGuiKey_Space);
    }
    for (int i = 0; i < 12; ++i) press(ImGuiKey_DownArrow);
    press(ImGuiKey_Space);
    EXPECT_EQ(c.message, d->settings_message()) << c.name;
    EXPECT_EQ(c.after, testing::ReadBytes(dir_.path() / "morvex.ini")) << c.name;
    d->Close();
    Frame();
  }
  // The flag belongs to the whole process, and SaveReportsTheSettingsFilesOutcome counts on the
  // default renderer.
  rex::cvar::SetFlagByName("morvex_renderer", "default");
}

TEST(Trim, WhiteSpaceAtBothEnds) {
  // Text of nothing but white space becomes empty, and blanks inside the text stay, as a path may
  // contain them.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {" \t\n\v\f\r", ""}, {"  a b  ", "a b"}, {"\r\n/x y/\t", "/x y/"}, {"x", "x"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(out, Trim(in)) << in;
}

}  // namespace
}  // namespace morvex::launcher
