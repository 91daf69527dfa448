// The launcher screen: setup (pick or type the game's source), the working
// page of the import and shader workers, the done page with Play, and the
// settings page. An ImGui dialog of the kit's drawer, which owns it.
//
// Threads: every member operation runs on the UI thread. The one worker
// (import, or shader preparation) reads `env_` and its own arguments,
// reports through `progress_`, writes import_result_, shader_result_ and
// ran_shaders_ and then stores worker_done_; the UI thread reads those
// three only after it has seen worker_done_ and joined the worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "launcher/file_picker.h"
#include "launcher/import/game_import.h"
#include "launcher/import/progress.h"
#include "launcher/release_check.h"
#include "launcher/shader_package.h"
#include "rex/ui/imgui_drawer.h"

struct ImFont;
struct ImFontAtlas;

namespace morvex::launcher {

class LauncherDialog final : public rex::ui::ImGuiDialog {
 public:
  enum class Mode : int32_t { Setup = 0, Settings = 1 };
  enum class Page : int32_t { Setup = 0, Working = 1, Done = 2, Settings = 3 };

  // What the application hands the screen; moved in, never copied. An
  // empty callback counts as absent (its button is hidden or inert).
  struct Env {
    std::filesystem::path exe_path;
    std::filesystem::path exe_dir;
    std::filesystem::path game_data_root;
    std::filesystem::path dlc_dir;
    std::filesystem::path user_data_root;
    std::string version;
    void* native_window = nullptr;  // X11 window id: the picker's parent
    bool renderer_available = false;
    std::string fallback_reason;
    bool renderer_active = false;
    bool runtime_running = false;
    std::filesystem::path source;  // imported at once in setup mode
    std::function<void(bool fresh)> on_play;
    std::function<void()> quit;
    // Writes morvex.ini from the current key values; false with the reason.
    std::function<bool(std::string& error)> save;

    Env() = default;
    Env(Env&&) = default;
    Env& operator=(Env&&) = default;
    Env(const Env&) = delete;
    Env& operator=(const Env&) = delete;
  };

  // Registers with the drawer, which owns the screen from then on: it is
  // created with `new` and never deleted by its creator.
  LauncherDialog(rex::ui::ImGuiDrawer* drawer, Env env, Mode mode);
  // Cancels and joins a running worker first.
  ~LauncherDialog() override;

  bool WantsGamepadNavigation() const override { return true; }
  void OnClose() override;
  void OnDraw(ImGuiIO& io) override;

  // The open screen, or null.
  static LauncherDialog* instance_;

  // The launcher font at seven pixel sizes; any time before PickFont.
  static void AddFonts(ImFontAtlas* atlas);
  // The font for a display height; null before AddFonts or when the
  // atlas refused every size.
  static ImFont* PickFont(float display_height);

  // For tests: what is shown and what the worker produced.
  Page page() const { return page_; }
  const std::string& error_text() const { return error_text_; }
  const std::string& settings_message() const { return settings_message_; }
  const std::string& shader_status() const { return shader_status_; }
  const std::vector<std::string>& dlc_lines() const { return dlc_lines_; }
  const ExtractResult& import_result() const { return import_result_; }
  const ShaderPackageResult& shader_result() const { return shader_result_; }
  const char* path_input() const { return path_input_; }
  bool worker_attached() const { return worker_.joinable(); }

 private:
  // Frame and navigation.
  void RefreshStatus();
  void GoTo(Page page);
  void FocusHere();
  bool BackPressed() const;
  void AfterRelease(std::function<void()> action);
  bool GameDataPresent() const;

  // Setup, working and done pages.
  void DrawSetup();
  void DrawFooterNote();
  void DrawWorking();
  void DrawDone();
  void UseSource(const std::filesystem::path& source);
  void PollPicker();
  void StartExtraction(const std::filesystem::path& source);
  void StartShaders();
  // A fresh Progress, the cleared copies of its lines and fraction, and
  // the working page with `title`; the new record for the worker.
  Progress* BeginWork(std::string title);
  // Attaches the worker; a thread that cannot start leaves the slot empty
  // and the page back where it was, with the reason.
  bool StartWorker(std::function<void()> body, Page back_to);
  void PollWorker();
  void FinishPlay();

  // Settings page.
  void LoadSettings();
  void DrawSettings();
  void SaveSettings();
  void DrawUpdateCheck();

  Env env_;
  Mode mode_;
  Page page_ = Page::Setup;
  Page after_work_page_ = Page::Done;
  bool used_source_ = false;
  bool focus_pending_ = true;
  Page return_page_ = Page::Setup;
  std::function<void()> pending_action_;
  bool back_pressed_ = false;
  bool back_held_ = false;
  char path_input_[1024] = {};
  std::string error_text_;
  bool prepare_renderer_ = false;
  FilePicker picker_;
  std::unique_ptr<Progress> progress_;
  std::thread worker_;
  std::atomic<bool> worker_done_{false};
  ExtractResult import_result_;
  ShaderPackageResult shader_result_;
  bool ran_import_ = false;
  bool import_from_console_install_ = false;
  bool ran_shaders_ = false;
  std::string working_title_;
  std::vector<std::string> log_lines_;
  float fraction_ = -1.0f;
  bool renderer_norvi_ = false;
  bool fullscreen_ = false;
  bool vsync_ = true;
  bool vsync_norvi_ = false;
  int32_t resolution_ = 0;
  std::vector<std::string> dlc_lines_;
  std::string shader_status_;
  bool shaders_ready_ = false;
  bool shaders_stale_ = false;
  bool stale_redo_done_ = false;
  std::string settings_message_;
  std::future<UpdateResult> update_check_;
  UpdateResult update_result_;
  bool has_update_result_ = false;
};

}  // namespace morvex::launcher
