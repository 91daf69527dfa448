// The launcher screen's frame: construction, the per-frame draw with its
// start-up source, automatic shader redo, back input and deferred action,
// the status refresh and destruction.
#include "launcher/launcher_dialog.h"

#include <imgui.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include "launcher/shader_stamp.h"
#include "rex/filesystem.h"
#include "rex/logging.h"

namespace morvex::launcher {
namespace {

namespace fs = std::filesystem;

// KeyMap turns an ImGui key into the backend's index into KeysDown. A key that is not mapped has a
// negative index and counts as up.
bool KeyDown(const ImGuiIO& io, ImGuiKey_ key) {
  const int index = io.KeyMap[key];
  return index >= 0 && index < IM_ARRAYSIZE(io.KeysDown) && io.KeysDown[index];
}

bool NavDown(const ImGuiIO& io, ImGuiNavInput_ input) { return io.NavInputs[input] > 0.0f; }

}  // namespace

LauncherDialog* LauncherDialog::instance_ = nullptr;

LauncherDialog::LauncherDialog(rex::ui::ImGuiDrawer* drawer, Env env, Mode mode)
    : ImGuiDialog(drawer), env_(std::move(env)), mode_(mode) {
  instance_ = this;
  page_ = mode_ == Mode::Settings ? Page::Settings : Page::Setup;
  if (mode_ == Mode::Setup) {
    // With a start-up source the page stays on Setup, because the first OnDraw begins importing
    // it.
    if (env_.source.empty() && GameDataPresent()) page_ = Page::Done;
    prepare_renderer_ = env_.renderer_available;
  } else {
    prepare_renderer_ = env_.renderer_available;
    LoadSettings();
  }
  // Done before the first frame, since OnDraw reads shaders_stale_ to decide on the automatic
  // redo.
  RefreshStatus();
}

// The worker uses this object and its Progress, so it has to end before the members go; destroying
// a joinable std::thread would also terminate the program. Cancel is a request, and join blocks
// until the worker returns.
LauncherDialog::~LauncherDialog() {
  if (worker_.joinable()) {
    if (progress_) progress_->cancel.store(true);
    worker_.join();
  }
  // A later screen may have registered itself meanwhile, and its pointer must survive.
  if (instance_ == this) instance_ = nullptr;
}

void LauncherDialog::OnClose() {
  if (instance_ == this) instance_ = nullptr;
}

bool LauncherDialog::GameDataPresent() const {
  std::error_code ec;
  return fs::is_regular_file(env_.game_data_root / "default.xex", ec);
}

// The page to return to is recorded when Settings is entered from Setup or Done; from any other
// page the earlier value is kept.
void LauncherDialog::GoTo(Page page) {
  if (page == Page::Settings && (page_ == Page::Setup || page_ == Page::Done)) return_page_ = page_;
  page_ = page;
  focus_pending_ = true;
}

// Call this directly before the widget that should receive focus. The request is used up by the
// first call after a page change, so the user can then move focus freely.
void LauncherDialog::FocusHere() {
  if (!focus_pending_) return;
  focus_pending_ = false;
  ImGui::SetKeyboardFocusHere(0);
}

bool LauncherDialog::BackPressed() const { return back_pressed_ && !pending_action_; }

// The first action wins until OnDraw runs it; further requests in the meantime are dropped.
void LauncherDialog::AfterRelease(std::function<void()> action) {
  if (!pending_action_) pending_action_ = std::move(action);
}

void LauncherDialog::RefreshStatus() {
  uint32_t count = 0;
  uint64_t size = 0;
  shaders_ready_ = PackageStatus(env_.exe_dir, count, size);
  std::string message;
  const StampStatus stamp = CheckPackageStamp(env_.exe_dir, message);
  // These two results override what PackageStatus found: a complete package from another build is
  // still reported as not ready.
  shaders_stale_ = stamp == StampStatus::OtherBuild || stamp == StampStatus::StampMismatch;
  if (shaders_stale_) {
    shaders_ready_ = false;
    shader_status_ = "Shaders were made by a different build, press Redo the shaders";
  } else if (shaders_ready_) {
    shader_status_ = "Norvi shaders: ready (" + std::to_string(count) + " shaders, " +
                     std::to_string(size / 1024) + " KB)";
  } else {
    shader_status_ = "Norvi shaders: not prepared yet (Norvi would draw nothing)";
  }

  dlc_lines_.clear();
  std::error_code ec;
  fs::directory_iterator it(env_.dlc_dir, ec), end;
  // A missing DLC folder sets ec, which leaves the list empty. Errors on single entries go to fec,
  // so one bad file does not end the loop.
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (!fs::is_regular_file(it->path(), fec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    char magic[4] = {};
    // Files shorter than four bytes fail the read and are skipped.
    if (!in || !in.read(magic, 4)) continue;
    const std::string m(magic, 4);
    if (m != "CON " && m != "LIVE" && m != "PIRS") continue;
    const uintmax_t bytes = fs::file_size(it->path(), fec);
    // Sizes are rounded down, so 1,535 bytes show as 1 KB; a size that cannot be read shows as 0
    // KB.
    dlc_lines_.push_back(rex::path_to_utf8(it->path().filename()) + "  (" +
                         std::to_string((fec ? 0 : bytes) / 1024) + " KB)");
  }
  std::sort(dlc_lines_.begin(), dlc_lines_.end());
}

void LauncherDialog::OnDraw(ImGuiIO& io) {
  // 1. The start-up source, once, in setup mode only.
  if (!used_source_ && !env_.source.empty() && mode_ == Mode::Setup) {
    used_source_ = true;
    UseSource(env_.source);
  }
  // 2. One automatic redo of shaders another build made.
  if (!stale_redo_done_ && mode_ == Mode::Setup && env_.source.empty() &&
      (page_ == Page::Setup || page_ == Page::Done) && shaders_stale_ && env_.renderer_available &&
      !worker_.joinable() && GameDataPresent()) {
    // Set before the start, so a redo that fails is not tried again on every frame.
    stale_redo_done_ = true;
    REX_WARN(rex::LogCore(), "Launcher: the Norvi shaders were made by a different build; redoing them");
    after_work_page_ = Page::Done;
    StartShaders();
  }
  // 3.
  PollPicker();
  PollWorker();
  // 4. Back input counts in its first frame only, and not while a field
  // is being edited.
  const bool back_down = NavDown(io, ImGuiNavInput_Cancel) || KeyDown(io, ImGuiKey_Escape);
  if (back_down) {
    // A press held for several frames is true in the first and false afterwards. One that began
    // while a field was being edited is already marked as held, so it cannot turn into a back step
    // when the edit ends.
    back_pressed_ = back_held_ ? false : !ImGui::IsAnyItemActive();
    back_held_ = true;
  } else {
    back_pressed_ = false;
    back_held_ = false;
  }
  // 5. An action that ends the dialog waits until the keys are up, so the
  // press does not reach the title.
  if (pending_action_) {
    const bool any_down = NavDown(io, ImGuiNavInput_Activate) || NavDown(io, ImGuiNavInput_Cancel) ||
                          KeyDown(io, ImGuiKey_Enter) || KeyDown(io, ImGuiKey_KeyPadEnter) ||
                          KeyDown(io, ImGuiKey_Space) || KeyDown(io, ImGuiKey_Escape);
    if (!any_down) {
      // Moved out and cleared before the call, so it runs once. The action may close the screen,
      // hence the return without drawing.
      std::function<void()> action = std::move(pending_action_);
      pending_action_ = nullptr;
      action();
      return;
    }
  }
  // 6. Font and unit.
  ImFont* font = PickFont(io.DisplaySize.y);
  float unit = 20.0f;
  if (font != nullptr) {
    ImGui::PushFont(font);
    unit = font->FontSize;
  }
  // 7. Geometry.
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.5f), ImGuiCond_Always,
                          ImVec2(0.5f, 0.5f));
  // The window grows with the font but leaves 40 pixels of the display free. At 1920x1080 the
  // 22-pixel font gives 1012 by 594.
  ImGui::SetNextWindowSize(ImVec2(std::min(io.DisplaySize.x - 40.0f, 46.0f * unit),
                                  std::min(io.DisplaySize.y - 40.0f, 27.0f * unit)),
                           ImGuiCond_Always);
  ImGui::SetNextWindowBgAlpha(env_.runtime_running ? 0.92f : 1.0f);
  if (focus_pending_) ImGui::SetNextWindowFocus();
  // 8. Title and window.
  const std::string title = "Quellanthorix Morvex (recompiled) v" + env_.version + "##morvex_launcher";
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                 ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings;
  bool open = true;
  // The close box appears when the address of open is passed, which is while the title is running.
  const bool visible = ImGui::Begin(title.c_str(), env_.runtime_running ? &open : nullptr, flags);
  // 9. Page.
  if (visible) {
    if (font == nullptr) ImGui::SetWindowFontScale(io.DisplaySize.y >= 1000.0f ? 2.0f : 1.5f);
    switch (page_) {
      case Page::Setup:
        DrawSetup();
        break;
      case Page::Working:
        DrawWorking();
        break;
      case Page::Done:
        DrawDone();
        break;
      case Page::Settings:
        DrawSettings();
        break;
    }
  }
  // 10.
  ImGui::End();
  if (font != nullptr) ImGui::PopFont();
  // Closing waits until the window has ended and the font is popped, which keeps ImGui's stacks
  // balanced.
  if (!open) Close();
}

}  // namespace morvex::launcher
