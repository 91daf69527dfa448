// Leaving from the title screen.
#include "main/title_exit.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>

#include "launcher/launcher_dialog.h"
#include "main/morvex_app.h"
#include "rex/cvar.h"
#include "rex/input/input_system.h"
#include "rex/ui/windowed_app_context.h"
#include "util/byte_order.h"

namespace morvex {
namespace title_exit {
namespace {
// Guest thread only: the buttons of the previous idle frame.
uint16_t g_previous[4] = {};

// The steady clock never jumps with the system time, so differences between frames stay
// meaningful. The guest and UI threads must both use it for their ages to compare.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

std::atomic<int64_t>& LastIdleNs() {
  static std::atomic<int64_t> v{0};
  return v;
}
// Claimed by ShowTitleExitHint and released by the dialog's OnClose, so at most one hint exists.
std::atomic<bool>& HintShown() {
  static std::atomic<bool> v{false};
  return v;
}
// Written by the hint while it draws, read by the pad check on the guest thread and by the key
// handler.
std::atomic<bool>& OtherWindowOpen() {
  static std::atomic<bool> v{false};
  return v;
}

FrameResult ProcessIdleFrame(bool idle, int64_t now_ns, const uint16_t buttons[4], bool have_pads) {
  FrameResult r;
  if (!idle) {
    // Forgetting the time makes the next idle frame start a new episode, however soon it comes.
    LastIdleNs().store(0, std::memory_order_release);
    return r;
  }
  const int64_t previous = LastIdleNs().exchange(now_ns, std::memory_order_acq_rel);
  // Frames 16 ms apart stay in one episode; a gap of 250,000,000 ns is one past the window and
  // starts a new one.
  r.new_episode = previous == 0 || now_ns - previous > kIdleWindowNs;
  if (!have_pads) return r;
  bool rising_b = false;
  for (int i = 0; i < 4; ++i) {
    // Keeps only buttons that went down since the last idle frame: with 0 before and 0x2000 now, B
    // is rising; held for another frame, it gives 0.
    const uint16_t rising = static_cast<uint16_t>(buttons[i] & ~g_previous[i]);
    // Stored even when the press is not counted. A B already held when the title screen appears,
    // or pressed while another window is open, must be released and pressed again to exit.
    g_previous[i] = buttons[i];
    if (!r.new_episode && (rising & kButtonB) != 0 &&
        !OtherWindowOpen().load(std::memory_order_acquire)) {
      rising_b = true;
    }
  }
  r.exit_by_b = rising_b;
  return r;
}

bool TitleScreenIdleNow(int64_t now_ns) {
  const int64_t last = LastIdleNs().load(std::memory_order_acquire);
  return last != 0 && now_ns - last <= kIdleWindowNs;
}

std::string TitleExitKeyName() {
  std::optional<std::string> v = rex::cvar::Query("bind_title_exit");
  if (!v) return {};
  if (*v == "Escape") return "Esc";
  return *v;
}

std::string HintText(const std::string& key_name) {
  if (key_name.empty()) return "Press B to exit.";
  return "Press B or " + key_name + " to exit.";
}

void ResetForTesting() {
  LastIdleNs().store(0);
  HintShown().store(false);
  OtherWindowOpen().store(false);
  for (uint16_t& b : g_previous) b = 0;
}

}  // namespace title_exit

// Reads the pads and lets ProcessIdleFrame decide. That call is made even without an application
// or input system, so the idle time stays current.
void MorvexApp::OnTitleIdleFrame(bool idle) {
  const int64_t now = title_exit::NowNs();
  uint16_t buttons[4] = {};
  MorvexApp* app = instance_.load(std::memory_order_acquire);
  rex::input::InputSystem* input =
      app != nullptr && app->runtime() != nullptr ? app->runtime()->input_system() : nullptr;
  if (idle && app != nullptr && input != nullptr) {
    for (uint32_t i = 0; i < 4; ++i) {
      rex::input::X_INPUT_STATE s;
      if (input->GetState(i, &s) == rex::input::X_ERROR_SUCCESS) {
        // The pad state holds the buttons in the guest's big-endian order; swapped, B matches
        // kButtonB. Pads that fail to answer keep 0, and `s` is not read for them.
        buttons[i] = morvex::util::ByteSwap(s.gamepad.buttons);
      }
    }
  }
  const title_exit::FrameResult r =
      title_exit::ProcessIdleFrame(idle, now, buttons, app != nullptr && input != nullptr);
  if (!idle || app == nullptr) return;
  if (r.exit_by_b) app->RequestExit("B");
  if (r.new_episode) app->ShowTitleExitHint();
}

void MorvexApp::ShowTitleExitHint() {
  app_context().CallInUIThread([this] {
    rex::ui::ImGuiDrawer* drawer = imgui_drawer();
    if (drawer == nullptr) return;
    const int64_t now = title_exit::NowNs();
    // Checked again because the title screen may have stopped idling before this ran on the UI
    // thread.
    if (!title_exit::TitleScreenIdleNow(now)) return;
    // Must come after the checks above: a claim followed by an early return would leave the flag
    // set with no dialog to clear it, and the hint would never show again.
    if (title_exit::HintShown().exchange(true)) return;
    new TitleExitHintDialog(drawer);
  });
}

void TitleExitHintDialog::OnClose() { title_exit::HintShown().store(false); }

void TitleExitHintDialog::OnDraw(ImGuiIO& io) {
  if (!title_exit::TitleScreenIdleNow(title_exit::NowNs()) ||
      ExitRequestedFlag().load(std::memory_order_acquire)) {
    Close();
    return;
  }
  ImGuiContext* g = ImGui::GetCurrentContext();
  bool other = false;
  for (ImGuiWindow* w : g->Windows) {
    // WasActive catches windows drawn last frame that have not begun yet in this one, so the draw
    // order doesn't matter.
    if (!(w->Active || w->WasActive) || w->Hidden || w->IsFallbackWindow) continue;
    // Skips passive overlays. The hint has these flags itself; without this test it would count as
    // another window and hide itself.
    if (w->Flags & (ImGuiWindowFlags_NoMouseInputs | ImGuiWindowFlags_NoNavInputs |
                    ImGuiWindowFlags_NoNavFocus)) {
      continue;
    }
    other = true;
    break;
  }
  if (other) {
    title_exit::OtherWindowOpen().store(true, std::memory_order_release);
    // Draws nothing but stays open, so the hint returns once the other window is gone.
    return;
  }
  title_exit::OtherWindowOpen().store(false, std::memory_order_release);
  const std::string key = title_exit::TitleExitKeyName();
  // The empty test covers the first draw with no key bound, when `key` already equals the empty
  // `key_name_`.
  if (key != key_name_ || text_.empty()) {
    text_ = title_exit::HintText(key);
    key_name_ = key;
  }
  // The pivot (1, 1) places the lower right corner: in a 1920x1080 display it sits at 1904, 1064,
  // whatever the text's length.
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x - 16.0f, io.DisplaySize.y - 16.0f), ImGuiCond_Always,
                          ImVec2(1.0f, 1.0f));
  ImGui::SetNextWindowBgAlpha(0.5f);
  ImGui::Begin("##morvex_title_exit_hint", nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMouseInputs |
                   ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav);
  ImGui::TextUnformatted(text_.c_str());
  ImGui::End();
}

// Applies the same idle and other-window conditions as the B button, and also gives way to an open
// launcher.
void OnTitleExitBinding(MorvexApp& app) {
  if (!title_exit::TitleScreenIdleNow(title_exit::NowNs())) return;
  if (title_exit::OtherWindowOpen().load(std::memory_order_acquire)) return;
  if (launcher::LauncherDialog::instance_ != nullptr) return;
  app.RequestExit(title_exit::TitleExitKeyName());
}

}  // namespace morvex
