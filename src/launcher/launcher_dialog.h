// The launcher screen, minimal version: it says why it opened (the game
// data folder and whether default.xex is there) and offers Play and Quit.
// Import, shader preparation and the settings page come with the full
// launcher. UI thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "rex/ui/imgui_drawer.h"

struct ImFont;
struct ImFontAtlas;

namespace morvex::launcher {

class LauncherDialog final : public rex::ui::ImGuiDialog {
 public:
  enum class Mode : int32_t { Setup = 0, Settings = 1 };

  // What the application hands the screen; moved in, never copied.
  struct Env {
    std::filesystem::path exe_path;
    std::filesystem::path exe_dir;
    std::filesystem::path game_data_root;
    std::filesystem::path dlc_dir;
    std::filesystem::path user_data_root;
    std::string version;
    void* native_window = nullptr;
    bool renderer_available = false;
    std::string fallback_reason;
    bool renderer_active = false;
    bool runtime_running = false;
    std::filesystem::path source;
    std::function<void(bool fresh)> on_play;
    std::function<void()> quit;
    std::function<void()> save;

    Env() = default;
    Env(Env&&) = default;
    Env& operator=(Env&&) = default;
    Env(const Env&) = delete;
    Env& operator=(const Env&) = delete;
  };

  // Registers with the drawer, which owns the screen from then on.
  LauncherDialog(rex::ui::ImGuiDrawer* drawer, Env env, Mode mode);
  ~LauncherDialog() override;

  bool WantsGamepadNavigation() const override { return true; }
  void OnClose() override;
  void OnDraw(ImGuiIO& io) override;

  const Env& env() const { return env_; }
  Mode mode() const { return mode_; }

  // The open screen, or null.
  static LauncherDialog* instance_;

  // The screen's fonts: ImGui's built-in font at several pixel sizes.
  static void AddFonts(ImFontAtlas* atlas);
  // The largest added font whose display-height threshold is met; null
  // before AddFonts.
  static ImFont* PickFont(float display_height);

 private:
  Env env_;
  Mode mode_;
  bool acted_ = false;  // Play or Quit pressed: each callback runs once
};

}  // namespace morvex::launcher
