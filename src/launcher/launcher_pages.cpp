// The setup, working and done pages, and the two workers behind them.
#include <imgui.h>

#include <cstdio>
#include <system_error>

#include "launcher/import/source_classify.h"
#include "launcher/launcher_dialog.h"
#include "launcher/thread_start.h"
#include "launcher/trim.h"
#include "rex/filesystem.h"
#include "rex/logging.h"

namespace morvex::launcher {
namespace {

namespace fs = std::filesystem;

const ImVec4 kWarm(1.0f, 0.75f, 0.45f, 1.0f);
const ImVec4 kFailure(1.0f, 0.6f, 0.5f, 1.0f);
const ImVec4 kSuccess(0.6f, 1.0f, 0.6f, 1.0f);
constexpr size_t kShownLogLines = 200;

void ColoredWrapped(const ImVec4& colour, const std::string& text) {
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  // The text goes through "%s" because messages and paths may contain percent signs.
  ImGui::TextWrapped("%s", text.c_str());
  ImGui::PopStyleColor();
}

ShaderEnv ShaderEnvFrom(const LauncherDialog::Env& env) {
  // The fields are filled by position, so this order must follow the declaration of ShaderEnv.
  return ShaderEnv{env.exe_path, env.exe_dir, env.game_data_root, env.user_data_root};
}

}  // namespace

void LauncherDialog::DrawSetup() {
  ImGui::TextWrapped(
      "This build contains no game data. It runs from your own copy of Quellanthorix Morvex Ver 1.5 "
      "(Xbox 360). Pick what you have:");
  ImGui::Spacing();
  const uintptr_t parent = reinterpret_cast<uintptr_t>(env_.native_window);
  // Covers the three buttons and the typed path, so no second source can be chosen here while a
  // pick is open.
  ImGui::BeginDisabled(picker_.pending());
  FocusHere();
  if (ImGui::Button("Disc image (.iso)...")) {
    picker_.Open(false, "Pick your Quellanthorix Morvex disc image", "iso", parent);
  }
  ImGui::SameLine();
  if (ImGui::Button("Console install folder...")) {
    picker_.Open(true, "Pick the folder copied off your console (51D20E3A or above it)", "", parent);
  }
  ImGui::SameLine();
  if (ImGui::Button("Extracted game folder...")) {
    picker_.Open(true, "Pick the folder with default.xex and media in it", "", parent);
  }
  ImGui::Spacing();
  ImGui::TextUnformatted("Or type a path:");
  // A negative width leaves that much room at the right edge, here for the "Use" button.
  ImGui::SetNextItemWidth(-4.5f * ImGui::GetFontSize());
  const bool entered = ImGui::InputText("##path", path_input_, sizeof(path_input_),
                                        ImGuiInputTextFlags_EnterReturnsTrue);
  ImGui::SameLine();
  const bool use = ImGui::Button("Use");
  if (entered || use) {
    // Input of nothing but blanks is ignored and leaves any earlier error text in place.
    const std::string typed = Trim(path_input_);
    if (!typed.empty()) UseSource(rex::to_path(typed));
  }
  ImGui::EndDisabled();
  ImGui::Spacing();
  if (env_.renderer_available) {
    ImGui::Checkbox("Also prepare the Norvi renderer", &prepare_renderer_);
    ImGui::TextDisabled("  (optional; the game opens and closes twice by itself, ~15 s)");
  }
  if (!error_text_.empty()) {
    ImGui::Spacing();
    ColoredWrapped(kWarm, error_text_);
  }
  DrawFooterNote();
  ImGui::Separator();
  if (ImGui::Button("Quit") && env_.quit) env_.quit();
  ImGui::SameLine();
  if (ImGui::Button("Settings")) {
    // Values and status are reloaded before the switch, so the settings page does not open with
    // old ones.
    LoadSettings();
    RefreshStatus();
    GoTo(Page::Settings);
  }
}

void LauncherDialog::DrawFooterNote() {
  ImGui::Spacing();
  ImGui::TextDisabled("Game data goes into %s and %s. Nothing leaves this folder.",
                      rex::path_to_utf8(env_.game_data_root.filename()).c_str(),
                      rex::path_to_utf8(env_.dlc_dir.filename()).c_str());
}

// Common entry for the start-up source, the picker and the typed path. Usable kinds start an
// import of the path as given; the others stay on the current page and show the reason.
void LauncherDialog::UseSource(const fs::path& source) {
  error_text_.clear();
  const SourceInfo info = ClassifySource(source);
  switch (info.kind) {
    case SourceKind::DiscImage:
    case SourceKind::ConsoleInstall:
    case SourceKind::GameFolder:
    case SourceKind::DlcOnly:
      // Set for each import, because PollWorker goes to whatever page this field names when the
      // worker ends.
      after_work_page_ = Page::Done;
      StartExtraction(source);
      break;
    case SourceKind::None:
    case SourceKind::OtherTitle:
    case SourceKind::UnsupportedPackage:
      error_text_ = info.message;
      break;
  }
}

void LauncherDialog::PollPicker() {
  fs::path picked;
  std::string message;
  switch (picker_.Poll(picked, message)) {
    case FilePicker::Result::Picked:
      // The pick is copied into the text field, where it can be edited and tried again. The field
      // holds at most 1023 bytes, but UseSource receives the whole path.
      std::snprintf(path_input_, sizeof(path_input_), "%s", rex::path_to_utf8(picked).c_str());
      UseSource(picked);
      break;
    case FilePicker::Result::Failed:
      error_text_ = message;
      break;
    default:
      break;
  }
}

// Runs after BeginWork has already switched to the working page, so callers pass the page they
// were on before it. On failure the reason goes into both message fields, since that page may be
// Setup or Settings.
bool LauncherDialog::StartWorker(std::function<void()> body, Page back_to) {
  try {
    worker_ = StartThread(std::move(body));
    return true;
  } catch (const std::system_error& e) {
    REX_ERROR(rex::LogCore(), "Launcher: cannot start the worker: {}", e.what());
    error_text_ = std::string("Could not start the work: ") + e.what();
    settings_message_ = error_text_;
    page_ = back_to;
    focus_pending_ = true;
    return false;
  }
}

// Must not be called while a worker is attached, because it replaces the Progress that worker
// reports to; both callers check first. The done flag is cleared before the thread exists, or
// PollWorker would take the new worker for a finished one.
Progress* LauncherDialog::BeginWork(std::string title) {
  progress_ = std::make_unique<Progress>();
  worker_done_.store(false);
  log_lines_.clear();
  // Negative means no known fraction; DrawWorking then shows "working..." in place of a
  // percentage.
  fraction_ = -1.0f;
  working_title_ = std::move(title);
  page_ = Page::Working;
  focus_pending_ = true;
  return progress_.get();
}

void LauncherDialog::StartExtraction(const fs::path& source) {
  if (worker_.joinable()) return;
  const Page back_to = page_;
  ran_import_ = true;
  ran_shaders_ = false;
  // Kept for FinishPlay, which tells the application whether the game came from a console disc
  // install.
  import_from_console_install_ = ClassifySource(source).kind == SourceKind::ConsoleInstall;
  import_result_ = ExtractResult{};
  shader_result_ = ShaderPackageResult{};
  Progress* progress = BeginWork("Extracting from " + rex::path_to_utf8(source));
  REX_INFO(rex::LogCore(), "Launcher: extracting {} into {}", rex::path_to_utf8(source),
           rex::path_to_utf8(env_.game_data_root));
  // Decided on the UI thread and captured by value, so the worker does not read fields the UI may
  // change. Stale shaders are remade even when the box is not ticked.
  const bool prepare = (prepare_renderer_ || shaders_stale_) && env_.renderer_available;
  // An import that also prepares shaders uses up the automatic redo in OnDraw.
  stale_redo_done_ = stale_redo_done_ || prepare;
  StartWorker(
      [this, source, prepare, progress] {
        ExtractResult r = ExtractGame(source, env_.game_data_root, env_.dlc_dir, *progress);
        import_result_ = std::move(r);
        // Shaders are made after a complete import. A failure, a DLC-only result (status 2) or a
        // cancel request skips them.
        if (import_result_.status == 0 && prepare && !progress->cancel.load()) {
          ran_shaders_ = true;
          progress->Log("");
          progress->Log("Preparing the Norvi renderer's shaders (vulkan_spirv.bin)...");
          shader_result_ = MakeShaderPackage(ShaderEnvFrom(env_), *progress);
        }
        // Stored last: once the UI thread sees it, the results above are fully written.
        worker_done_.store(true);
      },
      back_to);
}

// The caller sets after_work_page_ first, as OnDraw does before its automatic redo.
void LauncherDialog::StartShaders() {
  if (worker_.joinable()) return;
  const Page back_to = page_;
  ran_import_ = false;
  ran_shaders_ = true;
  shader_result_ = ShaderPackageResult{};
  Progress* progress = BeginWork("Preparing the Norvi renderer's shaders");
  if (!StartWorker(
          [this, progress] {
            shader_result_ = MakeShaderPackage(ShaderEnvFrom(env_), *progress);
            worker_done_.store(true);
          },
          back_to)) {
    // No worker ran, so the done page must not present the empty result as a failure.
    ran_shaders_ = false;
  }
}

void LauncherDialog::DrawWorking() {
  ImGui::TextUnformatted(working_title_.c_str());
  ImGui::Spacing();
  // The negative height reserves two and a half rows below the log for the bar and the button.
  if (ImGui::BeginChild("##log", ImVec2(0, -2.5f * ImGui::GetFrameHeightWithSpacing()), true)) {
    // With 250 lines the loop starts at 50. The comparison also keeps the unsigned subtraction
    // from wrapping on short logs.
    const size_t first = log_lines_.size() > kShownLogLines ? log_lines_.size() - kShownLogLines : 0;
    for (size_t i = first; i < log_lines_.size(); ++i) ImGui::TextUnformatted(log_lines_[i].c_str());
    // Follows new lines while the view is within two lines of the end; a user who has scrolled
    // further up is left there.
    if (ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 2.0f * ImGui::GetTextLineHeight()) {
      ImGui::SetScrollHereY(1.0f);
    }
  }
  ImGui::EndChild();
  if (fraction_ >= 0.0f) {
    ImGui::ProgressBar(fraction_, ImVec2(-1, 0));
  } else {
    // This ImGui has no indeterminate bar.
    ImGui::ProgressBar(0.0f, ImVec2(-1, 0), "working...");
  }
  FocusHere();
  // This sets a flag for the worker. The page stays until the worker has returned and PollWorker
  // has joined it.
  if ((ImGui::Button("Cancel") || BackPressed()) && progress_) progress_->cancel.store(true);
}

// Called on every frame. While the worker runs it refreshes the log; once the done flag is set it
// joins, reports, and moves to the next page.
void LauncherDialog::PollWorker() {
  if (!worker_.joinable()) return;
  if (progress_) log_lines_ = progress_->Snapshot(fraction_);
  if (!worker_done_.load()) return;
  // The join also empties the thread slot, which the start methods test before they accept new
  // work.
  worker_.join();
  if (ran_import_) {
    REX_INFO(rex::LogCore(), "Launcher: extraction {}: {}", import_result_.status == 0 ? "done" : "FAILED",
             import_result_.message);
  }
  if (ran_shaders_) {
    REX_INFO(rex::LogCore(), "Launcher: shaders {}: {}", shader_result_.ok ? "done" : "FAILED",
             shader_result_.message);
  }
  // The run may have changed the shader package and the DLC folder, so the status is read again
  // from disk.
  RefreshStatus();
  if (after_work_page_ == Page::Settings) {
    settings_message_ = shader_result_.ok ? shader_result_.message : "Shaders: " + shader_result_.message;
  }
  page_ = after_work_page_;
  focus_pending_ = true;
  // With a start-up source, a successful import goes on to the game without waiting for Play,
  // whether or not the shaders succeeded. A run that made shaders alone does not.
  if (!env_.source.empty() && ran_import_ && import_result_.status == 0) FinishPlay();
}

// Shows the outcome of the last run: import status 0 is success, 2 is DLC without a game, and any
// other value is a failure. Which buttons follow depends on whether default.xex is on disk now,
// not on that outcome.
void LauncherDialog::DrawDone() {
  if (ran_import_) {
    if (import_result_.status != 0) {
      ColoredWrapped(kFailure, (import_result_.status == 2 ? "DLC only: " : "Failed: ") + import_result_.message);
      if (!import_result_.problems.empty()) {
        if (ImGui::BeginChild("##problems", ImVec2(0, -2.0f * ImGui::GetFrameHeightWithSpacing()), true)) {
          for (const std::string& p : import_result_.problems) ImGui::TextUnformatted(p.c_str());
        }
        ImGui::EndChild();
      }
    } else {
      ColoredWrapped(kSuccess, import_result_.message);
    }
  }
  if (ran_shaders_) {
    ImGui::Spacing();
    if (shader_result_.ok) {
      ImGui::TextWrapped("%s", shader_result_.message.c_str());
    } else {
      ColoredWrapped(kWarm, "Norvi shaders: " + shader_result_.message +
                                " (the default renderer runs; try again from Settings later)");
    }
  }
  ImGui::Spacing();
  ImGui::Separator();
  const bool present = GameDataPresent();
  FocusHere();
  // FinishPlay empties on_play, so the button also disappears once play has been started.
  if (present && !env_.runtime_running && env_.on_play) {
    // The start is deferred until the keys are released; OnDraw then calls FinishPlay.
    if (ImGui::Button("Play")) AfterRelease([this] { FinishPlay(); });
    ImGui::SameLine();
  }
  if (present) {
    if (ImGui::Button("Settings")) {
      LoadSettings();
      RefreshStatus();
      GoTo(Page::Settings);
    }
  } else if (ImGui::Button("Back") || BackPressed()) {
    error_text_.clear();
    GoTo(Page::Setup);
  }
  ImGui::SameLine();
  if (ImGui::Button("Quit") && env_.quit) env_.quit();
}

void LauncherDialog::FinishPlay() {
  if (env_.on_play) {
    // Taken out of env_ before the call, so the callback cannot run a second time, even if it
    // leads back here.
    std::function<void(bool)> play = std::move(env_.on_play);
    env_.on_play = nullptr;
    // True after a successful import from a console disc install; a disc image, an extracted
    // folder or a start without an import gives false.
    const bool fresh = ran_import_ && import_result_.status == 0 && import_from_console_install_;
    play(fresh);
  }
  Close();
}

}  // namespace morvex::launcher
