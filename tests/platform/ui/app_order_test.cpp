// The framework's hook order and exit paths, each scenario in a child
// process of this test binary (the framework ends the process itself).
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "rex/rex_app.h"
#include "rex/runtime/image_file.h"
#include "rex/system/kernel_state.h"
#include "rex/ui/imgui_drawer.h"
#include "rex/ui/windowed_app_context.h"

namespace {

// Runs a complete windowed application in a child process and checks the order of its hooks and
// its exit code. RunScenario writes a minimal image file, starts this same binary with two
// environment variables and sends its output to a file. In the child, g_child sees the scenario
// variable and runs RecordingApp, whose hooks print one line each. The parent then turns these
// lines into a Result for the tests to compare.
constexpr uint32_t kBase = 0x82000000;
constexpr uint32_t kEntry = 0x82000100;

// Flushed line by line: stdout is a file in the child and therefore buffered, and text still in
// the buffer could be lost when the process ends abruptly.
void Note(const char* hook) {
  std::printf("hook:%s\n", hook);
  std::fflush(stdout);
}

void GuestMain(PPCContext&, uint8_t*) { Note("GuestMain"); }
const rex::PPCFuncMapping kMappings[] = {{kEntry, GuestMain}, {0, nullptr}};

rex::PPCImageInfo Image() {
  return {kBase, 0x1000, kBase, 0x10000, kMappings, 0,
          [](rex::system::KernelState*) { Note("RegisterModules"); }};
}

class NullTexture : public rex::ui::ImmediateTexture {
 public:
  NullTexture(uint32_t w, uint32_t h) : ImmediateTexture(w, h) {}
};
// Satisfies the drawer interface without drawing, so the scenarios that use it need no graphics
// backend from the application.
class NullDrawer : public rex::ui::ImmediateDrawer {
 public:
  std::unique_ptr<rex::ui::ImmediateTexture> CreateTexture(uint32_t w, uint32_t h,
                                                          rex::ui::ImmediateTextureFilter, bool,
                                                          const uint8_t*) override {
    return std::make_unique<NullTexture>(w, h);
  }
  void BeginDrawBatch(const rex::ui::ImmediateDrawBatch&) override {}
  void Draw(const rex::ui::ImmediateDraw&) override {}
  void EndDrawBatch() override {}
};

// Notes each hook and otherwise takes the shortest way through start-up. The scenario name changes
// the behaviour at three points: the GPU plug-in, the pause in OnFinalizePaths and the failing
// image load.
class RecordingApp final : public rex::ReXApp {
 public:
  RecordingApp(rex::ui::WindowedAppContext& ctx, std::string scenario)
      : rex::ReXApp(ctx, "order", Image()), scenario_(std::move(scenario)) {}

 protected:
  void OnConfigurePaths(rex::PathConfig& paths) override {
    Note("OnConfigurePaths");
    // RunScenario sets this variable for each child; the hook depends on it, since getenv gives
    // null for an unset one.
    paths.game_data_root = getenv("REX_ORDER_GAME");
  }
  void OnPostInitLogging() override { Note("OnPostInitLogging"); }
  void OnPreSetup(rex::RuntimeConfig& config) override {
    Note("OnPreSetup");
    // An empty name leaves the drawer to the application; "xenos" makes the framework bring its
    // own.
    config.gpu_plugin = scenario_ == "xenos" ? "xenos" : "";
  }
  std::unique_ptr<rex::ui::ImmediateDrawer> OnCreateImmediateDrawer() override {
    Note("OnCreateImmediateDrawer");
    return std::make_unique<NullDrawer>();
  }
  void OnConfigureFonts(ImFontAtlas*) override { Note("OnConfigureFonts"); }
  void OnCreateDialogs(rex::ui::ImGuiDrawer*) override { Note("OnCreateDialogs"); }
  std::optional<rex::PathConfig> OnFinalizePaths(rex::PathConfig paths, ResumeCallback resume) override {
    Note("OnFinalizePaths");
    if (scenario_ != "pause") return paths;
    // Deferred, so that resume is called only after this hook has returned the empty value that
    // pauses start-up. Both values are captured by copy because the parameters are gone by then.
    app_context().CallInUIThreadDeferred([resume, paths] {
      Note("Resume");
      resume(paths);
    });
    return std::nullopt;
  }
  bool OnLoadXexImage(const std::filesystem::path& path) override {
    Note("OnLoadXexImage");
    // Returning false without calling the base class stands for an image that cannot be loaded.
    if (scenario_ == "fail") return false;
    return rex::ReXApp::OnLoadXexImage(path);
  }
  void OnPostLoadXexImage() override { Note("OnPostLoadXexImage"); }
  void OnPostSetup() override { Note("OnPostSetup"); }
  void OnPreLaunchModule() override {
    Note("OnPreLaunchModule");
    // Printed with its own prefix, so RunScenario keeps it apart from the hooks.
    std::printf("title:%s\n", window()->title().c_str());
  }
  void OnPostLaunchModule() override {
    Note("OnPostLaunchModule");
    // Close once the guest's main thread has run.
    app_context().CallInUIThread([this] { CloseWhenDone(); });
  }
  void OnShutdown() override { Note("OnShutdown"); }
  void OnWindowClosing() override {
    Note("OnWindowClosing");
    // The base class has to be called as well, or the framework's own handling of the close would
    // be skipped.
    rex::ReXApp::OnWindowClosing();
  }

 private:
  // Posts itself again while guest threads run instead of waiting in a loop, so the UI thread
  // stays free for other work. The window is asked to close only after the last guest thread has
  // ended.
  void CloseWhenDone() {
    if (runtime()->kernel_state()->HasRunningThreads()) {
      app_context().CallInUIThreadDeferred([this] { CloseWhenDone(); });
      return;
    }
    window()->RequestClose();
  }
  std::string scenario_;
};

// Child mode: this binary runs one scenario under the framework.
const int g_child = [] {
  // This runs during static initialisation, before main. A child therefore never gets to the test
  // runner, while the parent finds no variable, stores 0 and goes on to the tests.
  const char* scenario = getenv("REX_ORDER_SCENARIO");
  if (scenario == nullptr) return 0;
  const std::string s = scenario;
  char arg0[] = "order";
  char* argv[] = {arg0, nullptr};
  const int status = rex::ui::RunWindowedApp(1, argv, [s](rex::ui::WindowedAppContext& ctx) {
    return std::unique_ptr<rex::ui::WindowedApp>(new RecordingApp(ctx, s));
  });
  std::fflush(stdout);
  // Ends the child without static destructors or exit handlers. These would also have flushed
  // stdout, so that is done by hand just before.
  _exit(status);
}();

// What the parent learns from one child. guest_ran is kept apart from hooks because the guest
// thread's line can land anywhere among them.
struct Result {
  int status;
  std::vector<std::string> hooks;
  std::string title;
  bool guest_ran = false;
};

Result RunScenario(const std::string& scenario) {
  // The scenario and the process id in the name keep test processes running side by side from
  // sharing an image or output file.
  const auto dir = std::filesystem::path(::testing::TempDir()) /
                   ("order_" + scenario + "_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  rex::runtime::Image img;
  // No sections are needed: the entry point resolves to GuestMain through the mappings, not to
  // code in the file.
  img.image_base = kBase;
  img.image_size = 0x10000;
  img.entry_point = kEntry;
  const auto bytes = rex::runtime::WriteImageFile(img);
  std::ofstream(dir / "default.xex", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  const std::string out = (dir / "out.txt").string();
  // The link is resolved here because /proc/self/exe inside the command would name the shell. The
  // assignments in front of the program apply to the child only, so the parent never enters child
  // mode itself.
  const std::string cmd = "REX_ORDER_SCENARIO=" + scenario + " REX_ORDER_GAME='" + dir.string() + "' '" +
                          std::filesystem::read_symlink("/proc/self/exe").string() + "' >'" + out +
                          "' 2>/dev/null";
  // system returns only when the command has ended, so the output file is complete when it is read
  // below.
  const int raw = std::system(cmd.c_str());
  // system gives a wait status, not an exit code. Anything but a normal exit becomes -1, which
  // matches neither the 0 nor the 1 that the tests expect.
  Result r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, {}, {}};
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("hook:", 0) == 0) r.hooks.push_back(line.substr(5));
    if (line.rfind("title:", 0) == 0) r.title = line.substr(6);
  }
  // The guest's main thread runs beside the UI thread: it must run, but
  // its place among the UI-thread hooks is not fixed.
  auto it = std::find(r.hooks.begin(), r.hooks.end(), "GuestMain");
  r.guest_ran = it != r.hooks.end();
  // Removes one entry only; if the guest's main function ran twice, the second line would stay and
  // break the comparison.
  if (r.guest_ran) r.hooks.erase(it);
  return r;
}

TEST(AppOrder, StartUpReachesTheHooksInOrderAndTheWindowCloseEndsWithZero) {
  const Result r = RunScenario("normal");
  // OnShutdown is not in the list: an ordinary window close ends the process without that hook,
  // unlike the failed start below.
  const std::vector<std::string> want = {
      "OnConfigurePaths", "OnPostInitLogging", "OnPreSetup",       "OnCreateImmediateDrawer",
      "OnConfigureFonts", "OnCreateDialogs",   "OnFinalizePaths",  "RegisterModules",
      "OnLoadXexImage",   "OnPostLoadXexImage", "OnPostSetup",     "OnPreLaunchModule",
      "OnPostLaunchModule", "OnWindowClosing"};
  EXPECT_EQ(want, r.hooks);
  EXPECT_TRUE(r.guest_ran);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("order [rirerod-v0.9.3.1-Release]", r.title);
}

TEST(AppOrder, AFailedStartUpRunsTheShutdownHookAndEndsWithOne) {
  const Result r = RunScenario("fail");
  // The list stops at the failed load. No later start-up hook runs, the guest is never launched,
  // and OnShutdown takes the place of OnWindowClosing.
  const std::vector<std::string> want = {
      "OnConfigurePaths", "OnPostInitLogging", "OnPreSetup",      "OnCreateImmediateDrawer",
      "OnConfigureFonts", "OnCreateDialogs",   "OnFinalizePaths", "RegisterModules",
      "OnLoadXexImage",   "OnShutdown"};
  EXPECT_EQ(want, r.hooks);
  EXPECT_EQ(1, r.status);
}

TEST(AppOrder, APausedStartUpGoesOnWhenResumed) {
  const Result r = RunScenario("pause");
  // "Resume" stands between OnFinalizePaths and RegisterModules, which shows that the modules and
  // the image wait until the callback is called. From there the order is that of a normal start.
  const std::vector<std::string> want = {
      "OnConfigurePaths", "OnPostInitLogging",  "OnPreSetup",  "OnCreateImmediateDrawer",
      "OnConfigureFonts", "OnCreateDialogs",    "OnFinalizePaths", "Resume",
      "RegisterModules",  "OnLoadXexImage",     "OnPostLoadXexImage", "OnPostSetup",
      "OnPreLaunchModule", "OnPostLaunchModule", "OnWindowClosing"};
  EXPECT_EQ(want, r.hooks);
  EXPECT_TRUE(r.guest_ran);
  EXPECT_EQ(0, r.status);
}

TEST(AppOrder, TheRuntimesOwnGpuPathBringsItsDrawer) {
  // With the "xenos" plug-in the framework uses the presenter's drawer and
  // never asks the application for one.
  const Result r = RunScenario("xenos");
  // An assertion, because the next lines index up to hooks[3]. With no drawer hook in between,
  // OnConfigureFonts moves up from index 4 to 3.
  ASSERT_GE(r.hooks.size(), 4u);
  EXPECT_EQ("OnPreSetup", r.hooks[2]);
  EXPECT_EQ("OnConfigureFonts", r.hooks[3]);
  EXPECT_EQ(std::find(r.hooks.begin(), r.hooks.end(), "OnCreateImmediateDrawer"), r.hooks.end());
  EXPECT_EQ(0, r.status);
}

}  // namespace
