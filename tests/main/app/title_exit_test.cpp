// Leaving from the title screen: episodes, the B edge, the hint text, and
// the replacement of the title's handler.
#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>

#include "default/title_addresses.h"
#include "main/module_registration.h"
#include "main/morvex_app.h"
#include "main/title_exit.h"
#include "rex/cvar.h"
#include "rex/memory/memory.h"
#include "rex/runtime.h"
#include "rex/runtime/function_dispatcher.h"
#include "rex/ui/imgui_drawer.h"
#include "rex/ui/immediate_drawer.h"
#include "rex/ui/keybinds.h"

namespace {

using morvex::title_exit::FrameResult;
using morvex::title_exit::ProcessIdleFrame;

// Nanoseconds in a millisecond; the frame times passed to title_exit are in nanoseconds.
constexpr int64_t kMs = 1000000;

class TitleExit : public ::testing::Test {
 protected:
  // The episode and window state is global to the process, so it is cleared on both sides of a
  // test; otherwise a flag such as OtherWindowOpen would carry over into the next one.
  void SetUp() override { morvex::title_exit::ResetForTesting(); }
  void TearDown() override { morvex::title_exit::ResetForTesting(); }
  // Feeds one frame at t_ms with the buttons of four pads. Times are shifted by 1000 ms because a
  // last idle time of 0 means "not idle", so a frame at t_ms 0 still needs a nonzero stamp.
  FrameResult Frame(int64_t t_ms, uint16_t p0, uint16_t p1 = 0, uint16_t p2 = 0, uint16_t p3 = 0,
                    bool idle = true) {
    const uint16_t b[4] = {p0, p1, p2, p3};
    return ProcessIdleFrame(idle, 1000 * kMs + t_ms * kMs, b, true);
  }
};

constexpr uint16_t B = 0x2000;

TEST_F(TitleExit, FirstIdleFrameNeverExitsEvenWithBHeld) {
  FrameResult r = Frame(0, B);
  EXPECT_TRUE(r.new_episode);
  EXPECT_FALSE(r.exit_by_b);
}

// The exit needs a change from up to down within one episode: held at 0 and 16 ms gives none, the
// release at 32 ms arms it, and the press at 48 ms fires.
TEST_F(TitleExit, BHeldAcrossTheStartDoesNotExitAPressAgainDoes) {
  Frame(0, B);
  EXPECT_FALSE(Frame(16, B).exit_by_b);
  EXPECT_FALSE(Frame(32, 0).exit_by_b);
  FrameResult r = Frame(48, B);
  EXPECT_FALSE(r.new_episode);
  EXPECT_TRUE(r.exit_by_b);
}

TEST_F(TitleExit, BOnControllerThreeExits) {
  Frame(0, 0, 0, 0, 0);
  EXPECT_TRUE(Frame(16, 0, 0, 0, B).exit_by_b);
}

TEST_F(TitleExit, OtherButtonsAndOpenWindowsDoNotExit) {
  Frame(0, 0);
  EXPECT_FALSE(Frame(16, 0x1000).exit_by_b);  // A
  morvex::title_exit::OtherWindowOpen().store(true);
  // B was up in the frame before, so this is a real press and only the open window holds the exit
  // back.
  EXPECT_FALSE(Frame(32, B).exit_by_b);
}

TEST_F(TitleExit, AGapOfAQuarterSecondStartsANewEpisode) {
  Frame(0, 0);
  // 249.999999 ms later is still the same episode...
  const uint16_t none[4] = {};
  EXPECT_FALSE(ProcessIdleFrame(true, 1000 * kMs + 249999999, none, true).new_episode);
  // ...one nanosecond more is not, and a press there only arms the edge.
  const uint16_t b[4] = {B, 0, 0, 0};
  // The gap is counted from the previous frame, not from the episode's start: 499999999 -
  // 249999999 is exactly 250000000 ns, and that already counts as a new episode.
  FrameResult r = ProcessIdleFrame(true, 1000 * kMs + 2 * 249999999 + 1, b, true);
  EXPECT_TRUE(r.new_episode);
  EXPECT_FALSE(r.exit_by_b);
}

TEST_F(TitleExit, ANonIdleFrameEndsTheEpisode) {
  Frame(0, 0);
  Frame(16, 0, 0, 0, 0, false);
  EXPECT_EQ(0, morvex::title_exit::LastIdleNs().load());
  // Only 32 ms have passed since the first frame, so the new episode comes from the non-idle frame
  // between them, not from the time gap.
  EXPECT_TRUE(Frame(32, B).new_episode);
  // Frame(32) was stamped at 1032 ms. The screen counts as idle for less than 250 ms after that,
  // the same limit that splits episodes.
  EXPECT_FALSE(morvex::title_exit::TitleScreenIdleNow(1032 * kMs + 250 * kMs));
  EXPECT_TRUE(morvex::title_exit::TitleScreenIdleNow(1032 * kMs + 249 * kMs));
}

TEST_F(TitleExit, WithoutPadsTheEpisodeIsStillTracked) {
  const uint16_t none[4] = {};
  EXPECT_TRUE(ProcessIdleFrame(true, 5 * kMs, none, false).new_episode);
  EXPECT_FALSE(ProcessIdleFrame(true, 6 * kMs, none, false).exit_by_b);
}

// The hint is built from the current binding: Escape is shortened to Esc, other names pass
// through, and an empty binding leaves out the "or" part.
TEST(TitleExitText, FollowsTheBinding) {
  rex::ui::RegisterBind("bind_title_exit", "Escape", "test", [] {});
  struct Case {
    const char* key;
    const char* name;
    const char* text;
  };
  const Case cases[] = {{"Escape", "Esc", "Press B or Esc to exit."},
                        {"F10", "F10", "Press B or F10 to exit."},
                        {"", "", "Press B to exit."}};
  for (const Case& c : cases) {
    ASSERT_EQ(rex::cvar::SetResult::kOk, rex::cvar::SetFlagByName("bind_title_exit", c.key));
    EXPECT_EQ(c.name, morvex::title_exit::TitleExitKeyName());
    EXPECT_EQ(c.text, morvex::title_exit::HintText(morvex::title_exit::TitleExitKeyName()));
  }
  // The binding is a process-wide flag, and the last case left it empty.
  rex::cvar::SetFlagByName("bind_title_exit", "Escape");
}

// The handler reached through the image's function table must be the
// replacement: only it records the idle frame. The title's own body runs
// inside it (its frame counter advances).
TEST(TitleScreenHook, ReplacementWinsOverTheGeneratedFunction) {
  morvex::title_exit::ResetForTesting();
  rex::Runtime rt({}, {});
  std::string error;
  ASSERT_TRUE(rt.Setup(morvex::DefaultImageConfig(), &error)) << error;
  uint8_t* base = rt.memory()->virtual_membase();
  const uint32_t obj = test_title::kTitleScreenObject;
  // The object's state word holds the address of its current handler; the frame counts as idle
  // while that is the title screen's.
  rex::ppc::StoreU32(base, obj + test_title::kObjState, test_title::kTitleScreenHandler);
  PPCFunc* fn = rex::runtime::ResolveIndirectFunction(test_title::kTitleScreenHandler);
  ASSERT_NE(nullptr, fn);
  EXPECT_EQ(&sub_821CBFF0, fn);
  PPCContext ctx{};
  ctx.r3.u64 = obj;
  fn(ctx, base);
  EXPECT_EQ(1u, rex::ppc::LoadU32(base, obj + test_title::kObjFrames));
  EXPECT_NE(0, morvex::title_exit::LastIdleNs().load());
  // A state word naming another handler is not idle.
  rex::ppc::StoreU32(base, obj + test_title::kObjState, test_title::kMenuHandler);
  // r3 carries the first argument and also the return value, so the first call may have changed
  // it.
  ctx.r3.u64 = obj;
  fn(ctx, base);
  EXPECT_EQ(0, morvex::title_exit::LastIdleNs().load());
}

}  // namespace

namespace {

// Lets the ImGui drawer build fonts and run whole frames without a GPU. Textures are real objects
// of the requested size, while draw calls are discarded.
class NullDrawer : public rex::ui::ImmediateDrawer {
 public:
  std::unique_ptr<rex::ui::ImmediateTexture> CreateTexture(uint32_t w, uint32_t h,
                                                          rex::ui::ImmediateTextureFilter, bool,
                                                          const uint8_t*) override {
    return std::make_unique<rex::ui::ImmediateTexture>(w, h);
  }
  void BeginDrawBatch(const rex::ui::ImmediateDrawBatch&) override {}
  void Draw(const rex::ui::ImmediateDraw&) override {}
  void EndDrawBatch() override {}
};

class OtherWindow : public rex::ui::ImGuiDialog {
 public:
  using ImGuiDialog::ImGuiDialog;
  void OnDraw(ImGuiIO&) override {
    ImGui::Begin("settings");
    ImGui::TextUnformatted("other");
    ImGui::End();
  }
};

// The hint dialog gets no time from the test, so idle stamps must come from the real steady clock,
// not from made-up times as in the tests above.
int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Passes no pads, so it refreshes the idle stamp without any chance of an exit by B.
void IdleNow() {
  const uint16_t none[4] = {};
  ProcessIdleFrame(true, SteadyNowNs(), none, false);
}

TEST(TitleExitHint, StepsAsideForOtherWindowsAndClosesWhenTheScreenStopsIdling) {
  morvex::title_exit::ResetForTesting();
  NullDrawer drawer;
  rex::ui::ImGuiDrawer imgui(nullptr, &drawer);
  imgui.SetupFonts();
  // Set by hand because the dialog is created directly here; the last check needs it to start out
  // true.
  morvex::title_exit::HintShown().store(true);
  new morvex::TitleExitHintDialog(&imgui);
  IdleNow();
  imgui.Draw(1280, 720);
  EXPECT_FALSE(morvex::title_exit::OtherWindowOpen().load());
  auto* other = new OtherWindow(&imgui);
  // A new window stays hidden for its first frames (ImGui sizes it first).
  for (int i = 0; i < 4; ++i) {
    // Each draw gets a fresh stamp: one older than 250 ms would make the hint close itself in the
    // middle of the test.
    IdleNow();
    imgui.Draw(1280, 720);
  }
  EXPECT_TRUE(morvex::title_exit::OtherWindowOpen().load());
  other->Close();
  IdleNow();
  imgui.Draw(1280, 720);
  IdleNow();
  imgui.Draw(1280, 720);
  IdleNow();
  imgui.Draw(1280, 720);
  EXPECT_FALSE(morvex::title_exit::OtherWindowOpen().load());
  // The one dialog left is the hint, so it stayed open while the other window was up.
  EXPECT_EQ(1u, imgui.dialog_count());
  // The title screen stops idling: the hint closes and re-arms.
  morvex::title_exit::LastIdleNs().store(0);
  imgui.Draw(1280, 720);
  EXPECT_EQ(0u, imgui.dialog_count());
  EXPECT_FALSE(morvex::title_exit::HintShown().load());
}

}  // namespace
