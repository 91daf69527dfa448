// Stand-in for the recompilation kit's application framework: start-up in
// fixed steps with a virtual hook at each, and the shutdown paths.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "rex/path_config.h"
#include "rex/ppc/image_info.h"
#include "rex/runtime.h"
#include "rex/ui/immediate_drawer.h"
#include "rex/ui/window.h"
#include "rex/ui/windowed_app.h"

struct ImFontAtlas;

namespace rex::ui {
class ImGuiDrawer;
class ImmediateDrawer;
}  // namespace rex::ui

namespace rex {

class Presenter;

// Start-up, all on the UI thread:
//  OnInitialize -> SetupEnvironment (OnConfigurePaths, key file, logging,
//  OnPostInitLogging) -> SetupPresentation (OnPreSetup, window, drawer:
//  the GPU path's or OnCreateImmediateDrawer, ImGui drawer,
//  OnConfigureFonts, bindings, OnCreateDialogs) -> OnFinalizePaths (paths
//  or a pause until the resume callback) -> ConstructRuntime (Setup with
//  the image's module registration, OnLoadXexImage, OnPostLoadXexImage,
//  OnPostSetup) -> LaunchModule (posts OnPreLaunchModule, the main thread,
//  OnPostLaunchModule).
// A closed window terminates the title, flushes the log and ends the
// process with 0; OnShutdown runs only from OnDestroy after a failed start.
class ReXApp : public ui::WindowedApp, public ui::WindowListener {
 public:
  using ResumeCallback = std::function<void(PathConfig)>;

  ~ReXApp() override;

  bool OnInitialize() override;
  void OnDestroy() override;

 protected:
  ReXApp(ui::WindowedAppContext& ctx, std::string name, const PPCImageInfo& image,
         std::string usage = {});

  virtual void OnPreSetup(RuntimeConfig& config) {}
  virtual bool OnLoadXexImage(const std::filesystem::path& image_path);
  virtual void OnPostSetup() {}
  virtual void OnCreateDialogs(ui::ImGuiDrawer* drawer) {}
  virtual void OnShutdown() {}
  virtual void OnConfigurePaths(PathConfig& paths) {}
  virtual void OnSaveSettings() {}
  // Answers the paths to go on with, or nothing to pause start-up until
  // `resume` is called (on the UI thread) with the paths.
  virtual std::optional<PathConfig> OnFinalizePaths(PathConfig paths, ResumeCallback resume) {
    return paths;
  }
  virtual void OnConfigureFonts(ImFontAtlas* atlas) {}
  virtual void OnPostInitLogging() {}
  virtual void OnPostLoadXexImage() {}
  virtual void OnPreLaunchModule() {}
  virtual void OnPostLaunchModule() {}
  virtual void OnGuestThreadExit() {}
  virtual std::unique_ptr<ui::ImmediateDrawer> OnCreateImmediateDrawer() { return nullptr; }

  // WindowListener.
  void OnWindowCloseRequested() override {}
  void OnWindowClosing() override;
  void OnWindowResized(uint32_t width, uint32_t height) override {}
  void OnWindowPixelSizeChanged(uint32_t width, uint32_t height) override {}
  void OnKeyDown(const std::string& key_name) override;

  bool SetupEnvironment();
  bool SetupPresentation();
  bool ConstructRuntime(const PathConfig& paths);
  bool LaunchModule();

  // Framework state the application reads.
  PathConfig& path_config() { return paths_; }
  const std::filesystem::path& game_data_root() const { return game_data_root_; }
  RuntimeConfig& runtime_config() { return runtime_config_; }
  Runtime* runtime() const { return runtime_.get(); }
  ui::Window* window() const { return window_.get(); }
  ui::ImGuiDrawer* imgui_drawer() const { return imgui_drawer_.get(); }
  bool shutting_down() const { return shutting_down_; }

 private:
  void OnResume(PathConfig paths);
  void UiTick();
  PPCImageInfo image_;
  PathConfig paths_;
  std::filesystem::path game_data_root_;
  RuntimeConfig runtime_config_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<ui::Window> window_;
  std::unique_ptr<graphics::GraphicsSystem> graphics_keepalive_;
  std::unique_ptr<Presenter> presenter_;
  std::unique_ptr<ui::ImmediateDrawer> own_drawer_;
  ui::ImmediateDrawer* drawer_ = nullptr;
  std::unique_ptr<ui::ImGuiDrawer> imgui_drawer_;
  bool shutting_down_ = false;
};

}  // namespace rex
