// The fork before the runtime: play on, or open the launcher first and
// resume (or relaunch) when the player presses Play.
#include <chrono>

#include "launcher/launcher_dialog.h"
#include "launcher/relaunch.h"
#include "launcher/shader_stamp.h"
#include "main/app_keys.h"
#include "main/morvex_app.h"
#include "main/renderer_glue.h"
#include "main/settings_writer.h"
#include "rex/filesystem.h"
#include "rex/kit_flags.h"
#include "rex/logging.h"
#include "rex/ui/window.h"
#include "rex/ui/windowed_app_context.h"

namespace morvex {

// The game folder comes from the argument, else from the application's own root, else from
// "assets" beside the executable. The hotkey handler passes an empty path and so relies on the
// last two.
launcher::LauncherDialog::Env MorvexApp::MakeLauncherEnv(const std::filesystem::path& game_dir) {
  launcher::LauncherDialog::Env env;
  env.exe_path = rex::filesystem::GetExecutablePath();
  env.exe_dir = rex::filesystem::GetExecutableFolder();
  if (!game_dir.empty()) {
    env.game_data_root = game_dir;
  } else if (!game_data_root().empty()) {
    env.game_data_root = game_data_root();
  } else {
    env.game_data_root = env.exe_dir / "assets";
  }
  env.dlc_dir = env.exe_dir / "dlc";
  env.user_data_root = rex::to_path(rex::flags::user_data_root());
  env.version = "1.5.8";
  env.native_window = window() != nullptr ? window()->native_handle() : nullptr;
  env.renderer_available = true;
  env.fallback_reason = renderer_glue::FallbackReason();
  // May settle the renderer for the whole run: RendererActive decides on its first call, and
  // FallBackToDefault works only while that is undecided.
  env.renderer_active = renderer_glue::RendererActive();
  env.runtime_running = false;
  // Captures the application itself, so it must outlive the dialog that holds this callback.
  env.quit = [this] { RequestExit("launcher"); };
  env.save = [](std::string& error) { return SaveMorvexIni(rex::filesystem::GetExecutableFolder(), &error); };
  return env;
}

// Returning paths means the start goes on at once. Returning nullopt means the launcher has taken
// over, and `resume` is called later with the same paths, or not at all if a new process takes the
// game over.
std::optional<rex::PathConfig> MorvexApp::FinalizePathsThroughLauncher(rex::PathConfig paths,
                                                                       ResumeCallback resume) {
  std::string message;
  const launcher::StampStatus status =
      launcher::CheckPackageStamp(rex::filesystem::GetExecutableFolder(), message);
  // The stamp only affects the log. No status stops the start or opens the launcher.
  if (status == launcher::StampStatus::OtherBuild || status == launcher::StampStatus::StampMismatch) {
    REX_WARN(rex::LogCore(),
             "Norvi shaders are STALE: {} (F2 -> Settings -> Redo the shaders, or start with "
             "--morvex_setup)",
             message);
  } else if (status == launcher::StampStatus::ThisBuild) {
    REX_INFO(rex::LogCore(), "Norvi shaders: {}", message);
  }

  const std::string source = flags::morvex_setup_source();
  std::error_code ec;
  // The error_code form doesn't throw, so a folder that can't be reached counts as having no game
  // data.
  const bool present = std::filesystem::is_regular_file(paths.game_data_root / "default.xex", ec);
  // A complete game folder skips the launcher unless setup was asked for or a source was given.
  if (present && !flags::morvex_setup() && source.empty()) return paths;

  if (imgui_drawer() == nullptr) {
    REX_WARN(rex::LogCore(),
             "Launcher: no overlay drawer, so no setup screen; the SDK reports the missing game data");
    return paths;
  }
  REX_INFO(rex::LogCore(), "Launcher: setup screen ({})",
           present ? std::string("asked for")
                   : "no default.xex in " + rex::path_to_utf8(paths.game_data_root));
  launcher::LauncherDialog::Env env = MakeLauncherEnv(paths.game_data_root);
  env.source = rex::to_path(source);
  const auto opened = std::chrono::steady_clock::now();
  // `paths` and `resume` are held by value because this function has long returned when Play is
  // pressed.
  env.on_play = [this, resume = std::move(resume), paths, opened](bool fresh) {
    if (fresh || flags::morvex_setup_fresh_process()) {
      std::string error;
      const int pid = launcher::RelaunchWithoutSetup(rex::filesystem::GetExecutablePath(), error);
      // A pid of 0 means the relaunch failed; the code then falls through and starts the game in
      // this process.
      if (pid != 0) {
        REX_INFO(rex::LogCore(),
                 "Launcher: restarting the game in a fresh process after the console-install "
                 "extraction (pid {})",
                 pid);
        // Leaves without calling `resume`; otherwise this process would start the game as well.
        RequestExit("restart after setup");
        return;
      }
      REX_WARN(rex::LogCore(),
               "Launcher: could not restart in a fresh process ({}); starting the game in this one",
               error);
    }
    // Whole milliseconds, rounded down: 2,500,900,000 ns is logged as 2500.
    const auto ms = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - opened)
                        .count() /
                    1000000;
    REX_INFO(rex::LogCore(), "Launcher: Play; constructing the runtime ({} ms in the setup screen)", ms);
    // Queued instead of called directly, so the runtime isn't built inside the dialog's own Play
    // callback. The inner lambda has its own copies and doesn't depend on the dialog still
    // existing.
    app_context().CallInUIThreadDeferred([resume, paths] {
      REX_INFO(rex::LogCore(), "Launcher: resume running");
      resume(paths);
    });
  };
  const auto mode = flags::morvex_setup_settings() ? launcher::LauncherDialog::Mode::Settings
                                                   : launcher::LauncherDialog::Mode::Setup;
  new launcher::LauncherDialog(imgui_drawer(), std::move(env), mode);
  return std::nullopt;
}

// Opens the settings view on request, one dialog at a time: the key does nothing while an instance
// exists or before there is a drawer.
void MorvexApp::OnLauncherBinding() {
  if (launcher::LauncherDialog::instance_ != nullptr) return;
  if (imgui_drawer() == nullptr) return;
  launcher::LauncherDialog::Env env = MakeLauncherEnv({});
  // Replaces the false set by MakeLauncherEnv, since this handler can also run with the game
  // already going.
  env.runtime_running = runtime() != nullptr;
  new launcher::LauncherDialog(imgui_drawer(), std::move(env), launcher::LauncherDialog::Mode::Settings);
}

}  // namespace morvex
