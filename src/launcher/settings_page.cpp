// The settings page: renderer choice, fullscreen, vertical sync, window
// size, the shader button, the DLC list and the release check.
#include <imgui.h>

#include <chrono>
#include <system_error>

#include "launcher/launcher_dialog.h"
#include "launcher/renderer_line.h"
#include "rex/cvar.h"
#include "rex/filesystem.h"
#include "rex/logging.h"

namespace morvex::launcher {
namespace {

namespace fs = std::filesystem;

// Draws the launcher's settings page and moves its values between the stored settings, the
// controls and morvex.ini. LoadSettings fills the member fields, DrawSettings edits them frame by
// frame, and the edited values reach the settings and the disk only when SaveSettings runs.
// LoadSettings must come first, because it also fixes which vsync key the save writes. The release
// check is polled through a future as the page is drawn, so drawing goes on while the request is
// under way.
const ImVec4 kWarm(1.0f, 0.75f, 0.45f, 1.0f);
const ImVec4 kGreen(0.6f, 1.0f, 0.6f, 1.0f);

struct Resolution {
  const char* label;
  int32_t width;
  int32_t height;
};
constexpr Resolution kResolutions[] = {
    {"1280 x 720", 1280, 720},   {"1600 x 900", 1600, 900},   {"1920 x 1080", 1920, 1080},
    {"2560 x 1440", 2560, 1440}, {"3840 x 2160", 3840, 2160},
};
// The count is repeated as plain numbers in SaveSettings and in the combo's array and loop, so a
// new entry must change those too.
static_assert(std::size(kResolutions) == 5);

bool BoolKey(const char* name) {
  const std::optional<std::string> v = rex::cvar::Query(name);
  return v && rex::cvar::ParseBoolText(*v);
}

std::string TextKey(const char* name) { return rex::cvar::Query(name).value_or(std::string()); }

}  // namespace

void LauncherDialog::LoadSettings() {
  // A stored norvi choice shows as Default when that renderer is not available.
  renderer_norvi_ = env_.renderer_available && TextKey("morvex_renderer") == "norvi";
  fullscreen_ = BoolKey("fullscreen");
  // Each renderer has its own vsync key. The choice is remembered so that the save writes back the
  // key that was read here.
  vsync_norvi_ = env_.renderer_active;
  vsync_ = BoolKey(vsync_norvi_ ? "norvi_vsync" : "present_vsync");
  // 0 is the combo's current entry and leaves the stored window size alone; 1 to 5 pick
  // kResolutions[resolution_ - 1], so 3 is 1920 x 1080.
  resolution_ = 0;
  settings_message_.clear();
}

void LauncherDialog::SaveSettings() {
  rex::cvar::SetFlagByName("fullscreen", fullscreen_ ? "true" : "false");
  rex::cvar::SetFlagByName(vsync_norvi_ ? "norvi_vsync" : "present_vsync", vsync_ ? "true" : "false");
  if (resolution_ >= 1 && resolution_ <= 5) {
    const Resolution& r = kResolutions[resolution_ - 1];
    rex::cvar::SetFlagByName("window_width", std::to_string(r.width));
    rex::cvar::SetFlagByName("window_height", std::to_string(r.height));
  }
  // The settings file first, then the renderer line over it; either
  // failing fails the save (the first reason is shown).
  std::string error;
  // Without a save callback this step counts as done. The renderer line is written even after a
  // failed save, and error then keeps the first reason.
  const bool saved = !env_.save || env_.save(error);
  std::string line_error;
  const bool line =
      WriteRendererLine(env_.exe_dir / "morvex.ini", renderer_norvi_ && env_.renderer_available, line_error);
  if (saved && !line) error = line_error;
  const bool ok = saved && line;
  if (ok) {
    settings_message_ = "Saved to morvex.ini. The renderer and the window size apply at the next start.";
    if (renderer_norvi_ && !shaders_ready_) {
      settings_message_ += " Norvi has no shaders yet: prepare them above, or the game draws nothing on it.";
    }
  } else {
    settings_message_ = "Could not save: " + error;
  }
  REX_INFO(rex::LogCore(), "Launcher: settings saved ({}renderer {})", ok ? "" : "FAILED; ",
           renderer_norvi_ ? "norvi" : "default");
}

void LauncherDialog::DrawSettings() {
  const bool present = GameDataPresent();
  if (env_.renderer_available) {
    ImGui::TextUnformatted("Renderer");
    ImGui::SameLine();
    // One request moves the keyboard focus to the next control. Clearing it here keeps the same
    // test before the checkbox from taking the focus away again when both are drawn.
    if (focus_pending_) {
      focus_pending_ = false;
      ImGui::SetKeyboardFocusHere(0);
    }
    if (ImGui::RadioButton("Default", !renderer_norvi_)) renderer_norvi_ = false;
    ImGui::SameLine();
    if (ImGui::RadioButton("Norvi (Vulkan)", renderer_norvi_)) renderer_norvi_ = true;
    ImGui::SameLine();
    ImGui::TextDisabled("applies at the next start");
    if (!env_.fallback_reason.empty()) {
      ImGui::PushStyleColor(ImGuiCol_Text, kWarm);
      ImGui::TextWrapped("This session runs on the default renderer: %s. Prepare the shaders below, then start "
                         "the game again for Norvi.",
                         env_.fallback_reason.c_str());
      ImGui::PopStyleColor();
    }
    if (shaders_stale_) ImGui::PushStyleColor(ImGuiCol_Text, kWarm);
    ImGui::TextUnformatted(shader_status_.c_str());
    if (shaders_stale_) ImGui::PopStyleColor();
    ImGui::SameLine();
    // A thread stays joinable until it is joined, so the button also stays disabled for finished
    // work that has not been joined yet.
    ImGui::BeginDisabled(!present || worker_.joinable());
    if (ImGui::Button(shaders_ready_ || shaders_stale_ ? "Redo the shaders" : "Prepare the shaders")) {
      after_work_page_ = Page::Settings;
      StartShaders();
    }
    ImGui::EndDisabled();
    ImGui::Spacing();
  }
  if (focus_pending_) {
    focus_pending_ = false;
    ImGui::SetKeyboardFocusHere(0);
  }
  ImGui::Checkbox("Fullscreen (F11 toggles it in the game)", &fullscreen_);
  ImGui::Checkbox("VSync", &vsync_);
  // TextDisabled does not wrap, so its colour is pushed around TextWrapped instead.
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]);
  ImGui::TextWrapped("%s", vsync_norvi_ ? "Norvi: off shows frames at once; on waits for the display's refresh"
                                        : "Off shows frames at once and the game holds 60; on waits for the "
                                          "display's refresh (no tearing in fullscreen) and costs frames on a "
                                          "panel that is not exactly 60 Hz");
  ImGui::PopStyleColor();

  ImGui::TextUnformatted("Window size");
  ImGui::SameLine();
  const std::string current =
      "current (" + TextKey("window_width") + " x " + TextKey("window_height") + ")";
  // items[0] points into current, which must live until the combo is drawn.
  const char* items[6] = {current.c_str()};
  for (int i = 0; i < 5; ++i) items[i + 1] = kResolutions[i].label;
  ImGui::SetNextItemWidth(16.0f * ImGui::GetFontSize());
  int index = resolution_;
  if (ImGui::Combo("##resolution", &index, items, 6)) resolution_ = index;
  ImGui::Spacing();

  const std::string dlc_name = rex::path_to_utf8(env_.dlc_dir.filename());
  if (dlc_lines_.empty()) {
    ImGui::TextDisabled("DLC: none in %s (put your Xbox 360 DLC packages there, or pick a folder holding them in Setup)",
                        dlc_name.c_str());
  } else {
    ImGui::Text("DLC in %s:", dlc_name.c_str());
    for (const std::string& line : dlc_lines_) ImGui::BulletText("%s", line.c_str());
  }
  ImGui::Spacing();
  DrawUpdateCheck();
  if (!settings_message_.empty()) {
    ImGui::Spacing();
    // Passed through %s so that a percent sign in the message is not read as a format.
    ImGui::TextWrapped("%s", settings_message_.c_str());
  }
  ImGui::Spacing();
  ImGui::Separator();

  // With the runtime running the page offers only saving and closing; the early return leaves out
  // Play, Setup and Quit.
  if (env_.runtime_running) {
    if (ImGui::Button("Save and close")) {
      SaveSettings();
      AfterRelease([this] { Close(); });
    }
    ImGui::SameLine();
    if (ImGui::Button("Close") || BackPressed()) AfterRelease([this] { Close(); });
    return;
  }
  if (ImGui::Button("Save")) SaveSettings();
  ImGui::SameLine();
  if (present && env_.on_play) {
    if (ImGui::Button("Play")) AfterRelease([this] { FinishPlay(); });
    ImGui::SameLine();
  }
  if (ImGui::Button("Setup")) {
    page_ = Page::Setup;
    focus_pending_ = true;
  } else if (BackPressed()) {
    // Back leads to Done only when return_page_ says so and the game data is still present;
    // otherwise it goes to Setup.
    page_ = return_page_ == Page::Done && present ? Page::Done : Page::Setup;
    focus_pending_ = true;
  }
  ImGui::SameLine();
  if (ImGui::Button("Quit") && env_.quit) env_.quit();
}

void LauncherDialog::DrawUpdateCheck() {
  const bool pending_before = update_check_.valid();
  // A wait until now returns at once, so this is a poll that does not hold up the frame. get()
  // leaves the future invalid, which is what ends the pending state below.
  if (pending_before && update_check_.wait_until(std::chrono::steady_clock::now()) == std::future_status::ready) {
    update_result_ = update_check_.get();
    has_update_result_ = true;
    REX_INFO(rex::LogCore(), "Launcher: update check: {}", update_result_.message);
  }
  const bool pending = update_check_.valid();
  ImGui::BeginDisabled(pending);
  if (ImGui::Button(pending ? "Checking..." : "Check for updates")) {
    has_update_result_ = false;
    update_check_ = CheckForUpdates(env_.version);
  }
  ImGui::EndDisabled();
  // Asked again rather than taken from pending, because a click just above may have started a
  // check in this frame.
  if (update_check_.valid()) return;
  if (has_update_result_) {
    ImGui::SameLine();
    switch (update_result_.state) {
      case UpdateState::UpToDate:
        ImGui::TextUnformatted(update_result_.message.c_str());
        break;
      case UpdateState::NewerRelease:
        ImGui::PushStyleColor(ImGuiCol_Text, kGreen);
        ImGui::TextUnformatted(update_result_.message.c_str());
        ImGui::PopStyleColor();
        ImGui::SameLine();
        if (ImGui::Button("Open the release page") && !OpenInBrowser(update_result_.release_url)) {
          // The failure replaces the result, so from the next frame the default branch shows the
          // address as text instead of the button.
          update_result_.message = "Could not open a browser: " + update_result_.release_url;
          update_result_.state = UpdateState::Failed;
        }
        break;
      // Failed lands here, as would any other value, since state is a plain int32_t.
      default:
        ImGui::PushStyleColor(ImGuiCol_Text, kWarm);
        ImGui::TextWrapped("%s", update_result_.message.c_str());
        ImGui::PopStyleColor();
        break;
    }
    return;
  }
  ImGui::SameLine();
  // The host the request goes to.
  ImGui::TextDisabled("asks %s for the latest release; nothing else is sent", kReleaseApiHost);
}

}  // namespace morvex::launcher
