// The UI layer without a window: posted work, key bindings, scissors and
// the dialog layer over a recording drawer.
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <array>
#include <thread>

#include "rex/cvar.h"
#include "rex/ui/imgui_drawer.h"
#include "rex/ui/immediate_drawer.h"
#include "rex/ui/keybinds.h"
#include "rex/ui/windowed_app_context.h"

namespace {

// Drives the UI layer by hand, with no window or message loop: a test posts work, keys or dialogs,
// then calls the pending-work pass, the key dispatch or a frame itself and checks what came out.
// The rendering tests put a RecordingDrawer under the code being tested; it copies what it is
// handed into a Recorded that the test owns. Dialogs report through pointers to the test's locals,
// so their effects can still be read once a dialog is gone. Fonts have to be set up before the
// first frame is drawn.
TEST(WindowedAppContext, RunsPostedWorkInOrderAndDeferredWorkAfterIt) {
  rex::ui::WindowedAppContext ctx;
  EXPECT_TRUE(ctx.IsInUIThread());
  std::vector<int> order;
  ctx.CallInUIThreadDeferred([&] { order.push_back(3); });
  ctx.CallInUIThread([&] {
    order.push_back(1);
    ctx.CallInUIThread([&] { order.push_back(2); });
    // Deferred from inside a running pass, so it has to wait for the next one. The nested plain
    // call that pushes 2 still runs in the current pass, ahead of the 3 that was deferred first.
    ctx.CallInUIThreadDeferred([&] { order.push_back(5); });
  });
  ctx.ExecutePendingFunctionsFromUIThread();
  EXPECT_EQ((std::vector<int>{1, 2, 3}), order);
  ctx.ExecutePendingFunctionsFromUIThread();
  EXPECT_EQ((std::vector<int>{1, 2, 3, 5}), order);
  ctx.QuitFromUIThread();
  ctx.CallInUIThread([&] { order.push_back(9); });  // dropped after the loop ended
  ctx.ExecutePendingFunctionsFromUIThread();
  EXPECT_EQ(4u, order.size());
}

TEST(WindowedAppContext, WorkPostedFromOtherThreadsRunsOnTheUiThreadInEachThreadsOrder) {
  rex::ui::WindowedAppContext ctx;
  constexpr int kThreads = 4, kEach = 200;
  // Each inner vector is touched only by callbacks, which are expected to run on the UI thread, so
  // neither it nor the flag has a lock.
  std::vector<std::vector<int>> seen(kThreads);
  const auto ui = std::this_thread::get_id();
  bool all_on_ui = true;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        ctx.CallInUIThread([&, t, i] {
          all_on_ui &= std::this_thread::get_id() == ui;
          seen[t].push_back(i);
        });
      }
    });
  }
  // Joining first means all 800 callbacks (4 threads of 200) are queued before the single pass
  // below.
  for (auto& p : posters) p.join();
  ctx.ExecutePendingFunctionsFromUIThread();
  EXPECT_TRUE(all_on_ui);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(size_t(kEach), seen[t].size());
    // Thread t posts 0 to 199 in order, so 200 sorted entries mean none was lost or reordered. How
    // the threads interleave with each other is left open.
    EXPECT_TRUE(std::is_sorted(seen[t].begin(), seen[t].end()));
  }
}

TEST(KeyBindings, DispatchFollowsTheBoundKey) {
  int hits = 0;
  // Has to come before RegisterBind: the argument is kept as text until a binding of that name
  // appears and takes F9 in place of its default F2.
  rex::ui::SetUnparsedArguments({"--bind_test_b=F9", "--other=1"});
  rex::ui::RegisterBind("bind_test_a", "Escape", "a", [&] { ++hits; });
  rex::ui::RegisterBind("bind_test_b", "F2", "b", [&] { hits += 10; });
  EXPECT_TRUE(rex::ui::DispatchKeyBinding("Escape"));
  EXPECT_EQ(1, hits);
  // The command line given before the binding existed wins over its default.
  EXPECT_FALSE(rex::ui::DispatchKeyBinding("F2"));
  EXPECT_TRUE(rex::ui::DispatchKeyBinding("F9"));
  EXPECT_EQ(11, hits);
  // A binding's key lives in a cvar of the same name, so setting the flag rebinds it at run time
  // and Escape stops matching at once.
  ASSERT_EQ(rex::cvar::SetResult::kOk, rex::cvar::SetFlagByName("bind_test_a", ""));
  EXPECT_FALSE(rex::ui::DispatchKeyBinding(""));
  EXPECT_FALSE(rex::ui::DispatchKeyBinding("Escape"));
  EXPECT_EQ("F9", rex::cvar::Query("bind_test_b").value_or(""));
}

struct Recorded {
  std::vector<rex::ui::ImmediateDrawBatch> batches;
  std::vector<rex::ui::ImmediateDraw> draws;
  std::vector<std::array<uint32_t, 4>> scissors;
  int passes = 0;
};

class RecordingDrawer : public rex::ui::ImmediateDrawer {
 public:
  explicit RecordingDrawer(Recorded* r) : r_(r) {}
  std::unique_ptr<rex::ui::ImmediateTexture> CreateTexture(uint32_t w, uint32_t h,
                                                          rex::ui::ImmediateTextureFilter, bool,
                                                          const uint8_t* data) override {
    if (w == 0 || h == 0 || data == nullptr) return nullptr;
    return std::make_unique<rex::ui::ImmediateTexture>(w, h);
  }
  void BeginDrawBatch(const rex::ui::ImmediateDrawBatch& b) override { r_->batches.push_back(b); }
  void Draw(const rex::ui::ImmediateDraw& d) override {
    r_->draws.push_back(d);
    uint32_t l, t, w, h;
    // Only draws whose scissor leaves something visible add an entry, so equal counts of draws and
    // scissors mean that no draw was rejected.
    if (ScissorToRenderTarget(d, &l, &t, &w, &h)) r_->scissors.push_back({l, t, w, h});
  }
  void EndDrawBatch() override {}
  void End() override {
    ++r_->passes;
    ImmediateDrawer::End();
  }
  // For the scissor cases below.
  bool Scissor(const rex::ui::ImmediateDraw& d, rex::ui::UIDrawContext& ctx, float cw, float ch,
               std::array<uint32_t, 4>* out) {
    // Begin supplies the two sizes the scaling needs: the render target's from ctx and the UI's
    // from cw and ch.
    Begin(ctx, cw, ch);
    const bool ok = ScissorToRenderTarget(d, &(*out)[0], &(*out)[1], &(*out)[2], &(*out)[3]);
    // The qualified call skips the override above, so a scissor query does not count as a pass.
    ImmediateDrawer::End();
    return ok;
  }

 private:
  Recorded* r_;
};

TEST(ImmediateDrawer, ScissorsScaleToTheRenderTarget) {
  Recorded rec;
  RecordingDrawer drawer(&rec);
  struct Case {
    float l, t, w, h;
    uint32_t tw, th;
    bool ok;
    std::array<uint32_t, 4> want;
  };
  // Edges are scaled by target size over UI size (100 x 100 here), clipped, then widened to whole
  // pixels. From -5 with width 10 the right edge is 5, leaving 0 to 5; 10.5 to 10.75 widens to 10
  // to 11, one pixel.
  const Case cases[] = {
      {10, 20, 30, 40, 100, 100, true, {10, 20, 30, 40}},
      {10, 20, 30, 40, 200, 200, true, {20, 40, 60, 80}},      // target twice the UI
      {-5, -5, 10, 10, 100, 100, true, {0, 0, 5, 5}},         // clipped at 0
      {90, 90, 50, 50, 100, 100, true, {90, 90, 10, 10}},     // clipped at the size
      {200, 0, 10, 10, 100, 100, false, {}},                  // outside
      {10.5f, 0, 0.25f, 1, 100, 100, true, {10, 0, 1, 1}},    // a part of a pixel counts
      {0, 0, 10, 10, 0, 100, false, {}},                      // no target
  };
  for (const Case& c : cases) {
    rex::ui::ImmediateDraw d;
    d.scissor = true;
    d.scissor_left = c.l, d.scissor_top = c.t, d.scissor_width = c.w, d.scissor_height = c.h;
    rex::ui::UIDrawContext ctx{c.tw, c.th};
    std::array<uint32_t, 4> got{};
    EXPECT_EQ(c.ok, drawer.Scissor(d, ctx, 100, 100, &got)) << c.l << "," << c.t;
    // The outputs are compared only for accepted scissors; their content after a rejection is not
    // part of the contract tested here.
    if (c.ok) EXPECT_EQ(c.want, got) << c.l << "," << c.t;
  }
}

class CountingDialog : public rex::ui::ImGuiDialog {
 public:
  CountingDialog(rex::ui::ImGuiDrawer* d, int* shows, int* closes, int* draws, bool* destroyed,
                 bool close_in_draw)
      : ImGuiDialog(d), shows_(shows), closes_(closes), draws_(draws), destroyed_(destroyed),
        close_in_draw_(close_in_draw) {}
  ~CountingDialog() override { *destroyed_ = true; }
  void OnShow() override { ++*shows_; }
  void OnClose() override { ++*closes_; }
  void OnDraw(ImGuiIO&) override {
    ++*draws_;
    ImGui::Begin("counting");
    ImGui::TextUnformatted("hello");
    ImGui::End();
    if (close_in_draw_) {
      // Closing from within its own OnDraw: the dialog must stay alive until this call returns, so
      // the drawer can destroy it only later in the frame.
      Close();
      Close();  // a second close changes nothing
    }
  }

 private:
  int *shows_, *closes_, *draws_;
  bool* destroyed_;
  bool close_in_draw_;
};

TEST(ImGuiDrawer, DialogsDrawThroughTheImmediateDrawerAndCloseAfterTheFrame) {
  Recorded rec;
  RecordingDrawer drawer(&rec);
  rex::ui::ImGuiDrawer imgui(nullptr, &drawer);
  imgui.SetupFonts();
  EXPECT_FALSE(imgui.Draw(640, 480));  // no dialog: no pass
  EXPECT_EQ(0, rec.passes);

  int shows = 0, closes = 0, draws = 0;
  bool destroyed = false;
  // Constructing the dialog with the drawer registers it there, which is why the pointer is not
  // kept.
  new CountingDialog(&imgui, &shows, &closes, &draws, &destroyed, false);
  ASSERT_TRUE(imgui.Draw(640, 480));
  ASSERT_TRUE(imgui.Draw(640, 480));
  EXPECT_EQ(1, shows);
  EXPECT_EQ(2, draws);
  EXPECT_EQ(2, rec.passes);
  ASSERT_FALSE(rec.draws.empty());
  EXPECT_NE(nullptr, rec.draws[0].texture);  // the font atlas
  // Holds only if each recorded draw had a scissor that overlaps the 640 x 480 target.
  EXPECT_EQ(rec.draws.size(), rec.scissors.size());
  ASSERT_FALSE(rec.batches.empty());
  EXPECT_GT(rec.batches[0].vertex_count, 0);

  int shows2 = 0, closes2 = 0, draws2 = 0;
  bool destroyed2 = false;
  new CountingDialog(&imgui, &shows2, &closes2, &draws2, &destroyed2, true);
  EXPECT_TRUE(imgui.Draw(640, 480));
  // Two Close calls gave one OnClose, and the dialog was already destroyed when Draw returned,
  // while the first one stays registered.
  EXPECT_EQ(1, closes2);
  EXPECT_TRUE(destroyed2);
  EXPECT_EQ(1u, imgui.dialog_count());
  EXPECT_FALSE(destroyed);
}

TEST(ImGuiDrawer, PadButtonsReachNavigationOnlyForDialogsThatWantIt) {
  Recorded rec;
  RecordingDrawer drawer(&rec);
  rex::ui::ImGuiDrawer imgui(nullptr, &drawer);
  imgui.SetupFonts();
  struct Nav : rex::ui::ImGuiDialog {
    Nav(rex::ui::ImGuiDrawer* d, bool wants, float* seen) : ImGuiDialog(d), wants_(wants), seen_(seen) {}
    bool WantsGamepadNavigation() const override { return wants_; }
    void OnDraw(ImGuiIO& io) override { *seen_ = io.NavInputs[ImGuiNavInput_Activate]; }
    bool wants_;
    float* seen_;
  };
  // Starts at a value the input is not expected to take, so reading 0 afterwards proves that
  // OnDraw ran.
  float seen = -1;
  auto* d = new Nav(&imgui, false, &seen);
  imgui.SetGamepadButtons(0x1000);  // A
  imgui.Draw(100, 100);
  EXPECT_EQ(0.0f, seen);
  // The buttons are not set again: the drawer has to remember them and ask the dialog anew each
  // frame whether it wants them.
  d->wants_ = true;
  imgui.Draw(100, 100);
  EXPECT_EQ(1.0f, seen);
}

}  // namespace
