// The program's application class on the kit's framework: paths and
// settings, tool runs, the renderer's choice, key bindings, the setup
// hand-off, background threads, the window title and the exit request.
// Every hook runs on the UI thread; RequestExit and OnTitleIdleFrame may
// be called from any thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "launcher/launcher_dialog.h"
#include "rex/rex_app.h"

namespace morvex {

class MorvexApp final : public rex::ReXApp {
 public:
  static std::unique_ptr<rex::ui::WindowedApp> Create(rex::ui::WindowedAppContext& ctx);
  ~MorvexApp() override;

  // Asks the program to end, once per run; any thread.
  void RequestExit(const std::string& reason);

  // Title screen (title_exit.cpp): the hook reports each frame; guest thread.
  static void OnTitleIdleFrame(bool idle);
  // Posts the hint step to the UI thread.
  void ShowTitleExitHint();

  // Setup hand-off (setup_handoff.cpp), UI thread.
  std::optional<rex::PathConfig> FinalizePathsThroughLauncher(rex::PathConfig paths,
                                                              ResumeCallback resume);
  launcher::LauncherDialog::Env MakeLauncherEnv(const std::filesystem::path& game_dir);
  void OnLauncherBinding();

  // Frame capture and content install (content_install.cpp).
  void StartNorviCapture();
  void InstallBundledDlc();

  // The running application, set by OnCreateDialogs; read by guest threads.
  static std::atomic<MorvexApp*> instance_;

  using rex::ReXApp::imgui_drawer;
  using rex::ReXApp::runtime;
  using rex::ReXApp::window;
  using rex::ReXApp::game_data_root;

 protected:
  void OnPreSetup(rex::RuntimeConfig& config) override;
  void OnPostSetup() override;
  void OnCreateDialogs(rex::ui::ImGuiDrawer* drawer) override;
  void OnShutdown() override;
  void OnConfigurePaths(rex::PathConfig& paths) override;
  void OnSaveSettings() override;
  std::optional<rex::PathConfig> OnFinalizePaths(rex::PathConfig paths, ResumeCallback resume) override;
  void OnConfigureFonts(ImFontAtlas* atlas) override;
  void OnPostInitLogging() override;
  void OnPostLoadXexImage() override;
  void OnPreLaunchModule() override;
  std::unique_ptr<rex::ui::ImmediateDrawer> OnCreateImmediateDrawer() override;
  void OnWindowPixelSizeChanged(uint32_t width, uint32_t height) override;

 private:
  explicit MorvexApp(rex::ui::WindowedAppContext& ctx);
  void RunStampTool();
  void RunTranslateTool();
  void RunShaderDumpTool();

  std::thread capture_thread_;  // joined by OnShutdown
  std::atomic<bool> capture_stop_{false};
};

// The exit-requested flag, shared with the title-screen code.
std::atomic<bool>& ExitRequestedFlag();

}  // namespace morvex
