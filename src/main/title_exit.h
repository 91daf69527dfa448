// Leaving from the title screen: B on any pad or the bound key while the
// title screen idles, with a hint in the window's corner.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "rex/ppc/context.h"
#include "rex/ui/imgui_drawer.h"

// The title screen's per-frame state handler, replaced; its generated body.
PPC_EXTERN_FUNC(sub_821CBFF0);
PPC_EXTERN_FUNC(__imp__sub_821CBFF0);

namespace morvex {

class MorvexApp;

namespace title_exit {

// Idle frames closer than this belong to one episode.
inline constexpr int64_t kIdleWindowNs = 249'999'999;
inline constexpr uint16_t kButtonB = 0x2000;
// The handler's own address: the title screen idles while its object's
// state word (offset 72) still names it.
inline constexpr uint32_t kTitleScreenHandler = 0x821CBFF0;
inline constexpr uint32_t kStateWordOffset = 72;

// Steady-clock ns of the latest idle frame; 0 while not idle.
std::atomic<int64_t>& LastIdleNs();
std::atomic<bool>& HintShown();
std::atomic<bool>& OtherWindowOpen();

// One frame's decision, without clocks or pads of its own. Guest thread.
struct FrameResult {
  bool new_episode = false;
  bool exit_by_b = false;
};
// `buttons` are the four pads' button words (0 when disconnected);
// `have_pads` false when there is no input system to read.
FrameResult ProcessIdleFrame(bool idle, int64_t now_ns, const uint16_t buttons[4], bool have_pads);

// True while the last idle frame is at most kIdleWindowNs old.
bool TitleScreenIdleNow(int64_t now_ns);

// "Esc" for "Escape", else the binding's text (possibly empty).
std::string TitleExitKeyName();
// "Press B to exit." or "Press B or <key> to exit.".
std::string HintText(const std::string& key_name);

void ResetForTesting();

}  // namespace title_exit

class TitleExitHintDialog final : public rex::ui::ImGuiDialog {
 public:
  explicit TitleExitHintDialog(rex::ui::ImGuiDrawer* drawer) : ImGuiDialog(drawer) {}
  void OnClose() override;
  void OnDraw(ImGuiIO& io) override;

 private:
  std::string key_name_;
  std::string text_;
};

// The bind_title_exit handler; UI thread.
void OnTitleExitBinding(MorvexApp& app);

}  // namespace morvex
