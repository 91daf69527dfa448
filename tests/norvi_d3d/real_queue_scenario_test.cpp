// The test title's scenario on its own guest thread against the renderer's
// render queue and draw capture, with the draw translation faked: what the
// render thread ran, in order, and the device block, dirty bits and fence
// words the hooks and the render thread left.
#include <gtest/gtest.h>

#include <rex/runtime/thread_state.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "callbacks.h"
#include "device_block.h"
#include "gpu/backend/render_thread.h"
#include "gpu/backend/video_state.h"
#include "draw_observer.h"
#include "gpu/render/draw_translation.h"
#include "guest_memory.h"
#include "latch.h"
#include "render_queue_binding.h"
#include "render_queue_ops.h"
#include "scenario_title.h"
#include "test_kit.h"
#include "test_title.h"

namespace norvi::gpu::testing {
namespace {

// One item the render thread ran: D draw, C clear, R resolve, K kick
// flush, F frame. `fence` is the device's fence report word at that time.
struct Ran {
  char kind = 0;
  DrawCall call;
  std::vector<uint8_t> image, vertices, fetch;
  uint32_t flags = 0, dest = 0, fence = 0;
  float colour[4] = {};
};

std::mutex g_mutex;
std::vector<Ran> g_ran;

uint32_t FenceWordNow() {
  const uint32_t dev = guest::Memory().Load32(kScenarioResult + 4);
  return dev == 0 ? 0xFFFFFFFFu : guest::Memory().Load32(dev + native::blk::kFenceReport);
}

void Note(Ran r) {
  r.fence = FenceWordNow();
  std::lock_guard<std::mutex> lock(g_mutex);
  g_ran.push_back(std::move(r));
}

}  // namespace
}  // namespace norvi::gpu::testing

namespace norvi::gpu::testing {
namespace {

namespace b = native::blk;

class RealQueueScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    quelm::norvi_gpu::detail::g_active.store(1);
    g_title_calls = 0;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_ran.clear();
    }
    DrawObserver o;
    o.draw = [](const uint8_t* image, const DrawCall& call, const ReplayConstants*) {
      Ran r;
      r.kind = 'D';
      r.call = call;
      r.image.assign(image, image + kDeviceImageBytes);
      if (call.up_vertices) r.vertices.assign(call.up_vertices, call.up_vertices + 48);
      r.call.up_vertices = nullptr;
      Note(std::move(r));
    };
    o.clear = [](const uint8_t* image, uint32_t flags, const ClearRect*, const float* colour, float, uint32_t) {
      Ran r;
      r.kind = 'C';
      r.flags = flags;
      r.image.assign(image, image + kDeviceImageBytes);
      for (int i = 0; i < 4; ++i) r.colour[i] = colour[i];
      Note(std::move(r));
    };
    o.resolve = [](const uint8_t* image, uint32_t flags, const ClearRect*, uint32_t dest, const uint8_t* fetch, int32_t, int32_t, uint32_t, uint32_t, const float*, float, uint32_t) {
      Ran r;
      r.kind = 'R';
      r.flags = flags;
      r.dest = dest;
      r.image.assign(image, image + kDeviceImageBytes);
      if (fetch) r.fetch.assign(fetch, fetch + 24);
      Note(std::move(r));
    };
    // The draw translation's kick flush and front-buffer lookup: the render
    // thread reached them.
    o.service = [](ServiceCall call, uint32_t address) {
      if (call != ServiceCall::kFlushVertexFills && call != ServiceCall::kFrontBufferImage) return;
      Ran r;
      r.kind = static_cast<char>(call);
      r.dest = address;
      Note(std::move(r));
    };
    SetDrawObserverForTesting(o);
    // No host device on this machine: the gate is opened by hand.
    State().ready.store(true, std::memory_order_release);
    BindRenderQueue();
  }
  void TearDown() override {
    render_thread::Drain();
    SetRenderQueueOps(RenderQueueOps{});
    SetDrawObserverForTesting(DrawObserver{});
    State().ready.store(false, std::memory_order_release);
    Video::SetGuestDevice(0);
  }
  uint32_t R(uint32_t a) const { return guest::Memory().Load32(a); }
  std::string Kinds() const {
    std::string s;
    for (const Ran& r : g_ran) s += r.kind;
    return s;
  }

  TestKit kit;
};

TEST_F(RealQueueScenario, RendererSeesTheHooksGuestMemory) {
  // A fence through the renderer's queue lands in the hooks' view.
  const uint32_t word = 0x83004000;
  guest::Memory().Store32(word, 0);
  ASSERT_NE(nullptr, QueueOps().queue_fence_completion);
  QueueOps().queue_fence_completion(word, 0x12345678u, 0);
  render_thread::Drain();
  EXPECT_EQ(0x12345678u, R(word));
}

TEST_F(RealQueueScenario, DispatchersReadTheRendererLatch) {
  // Off: the replaced function runs the title's own body.
  quelm::norvi_gpu::detail::g_active.store(-1);
  kit.context().r3.u64 = 0;
  sub_820A8FC0(kit.context(), kit.base());
  EXPECT_EQ(1, g_title_calls);
  EXPECT_EQ(0x820A8FC0u, g_last_title_address);
  // Active: the hook runs instead.
  quelm::norvi_gpu::detail::g_active.store(1);
  sub_820A8FC0(kit.context(), kit.base());
  EXPECT_EQ(1, g_title_calls);
}

TEST_F(RealQueueScenario, GateFollowsTheRendererState) {
  EXPECT_TRUE(RendererGate());
  State().shutting_down.store(true);
  EXPECT_FALSE(RendererGate());
  State().shutting_down.store(false);
  State().ready.store(false);
  EXPECT_FALSE(RendererGate());
}

TEST_F(RealQueueScenario, ScenarioOnAGuestThread) {
  ScenarioSetUp(kit.base());
  const uint64_t frames_before = render_thread::FramesDone();
  std::thread guest([this] {
    // A guest thread of its own, as the title's are: the guest callbacks
    // it runs need one.
    rex::runtime::ThreadState state(nullptr, 2, 0);
    kit::Gpr(*state.context(), 1) = 0x70020000;
    kit::Gpr(*state.context(), 13) = 0x7001F000;
    sub_83F00000(*state.context(), kit.base());
  });
  guest.join();
  render_thread::Drain();
  std::lock_guard<std::mutex> lock(g_mutex);

  const uint32_t base = kScenarioResult;
  EXPECT_EQ(0u, R(base));
  const uint32_t dev = R(base + 4);
  ASSERT_NE(0u, dev);
  const uint32_t texture = R(base + 12), vb = R(base + 16);
  ASSERT_NE(0u, texture);
  ASSERT_NE(0u, vb);
  const native::Device d = native::DeviceAt(dev);

  // What the render thread ran, in queue order: the two resolves with
  // clear-after, the two clears, four draws, the resolve into the front
  // buffer, the replay of the recorded command buffer (its clear, two draws
  // and resolve), the callback's kick flush, the kick's flush, Swap's flush
  // and the frame.
  ASSERT_EQ("RRCCDDDDRCDDRKKKF", Kinds());
  const Ran* draws = &g_ran[4];
  EXPECT_EQ(3u, draws[0].call.count);
  EXPECT_EQ(0u, draws[0].call.indexed);
  EXPECT_EQ(1u, draws[1].call.indexed);
  EXPECT_EQ(3u, draws[1].call.count);
  // The user-pointer draw carries a copy of the title's vertex bytes.
  ASSERT_EQ(48u, draws[2].vertices.size());
  EXPECT_EQ(0x3F800000u, morvex::util::LoadBE32(draws[2].vertices.data()));
  EXPECT_EQ(0x3F80000Bu, morvex::util::LoadBE32(draws[2].vertices.data() + 44));
  // The Begin/End draw's vertices were read at its flush: words 0..11.
  ASSERT_EQ(48u, draws[3].vertices.size());
  for (uint32_t i = 0; i < 12; ++i) EXPECT_EQ(i, morvex::util::LoadBE32(draws[3].vertices.data() + 4 * i));
  // The rebuilt device images hold the states the title set: the clears
  // see the whole screen's viewport, the draws the title's 640 x 360.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(2u, morvex::util::LoadBE32(draws[i].image.data() + b::kModeControl) & 7u) << i;
    EXPECT_EQ(640.0f, morvex::util::LoadBEF32(draws[i].image.data() + b::kViewport + 8)) << i;
    EXPECT_EQ(vb, morvex::util::LoadBE32(draws[i].image.data() + b::kStreams)) << i;
  }
  EXPECT_EQ(1280.0f, morvex::util::LoadBEF32(g_ran[2].image.data() + b::kViewport + 8));
  // Every draw capture cleared the live dirty words before copying, and
  // nothing dirtied them again before the last resolve copied the block.
  for (int i = 4; i < 9; ++i) {
    for (int k = 0; k < 5; ++k) EXPECT_EQ(0u, morvex::util::LoadBE64(g_ran[i].image.data() + 8 * k)) << i << " " << k;
  }
  EXPECT_EQ(0x100u, g_ran[0].flags);
  EXPECT_EQ(texture, g_ran[0].dest);
  ASSERT_EQ(24u, g_ran[0].fetch.size());
  for (uint32_t i = 0; i < 24; ++i) EXPECT_EQ(guest::Memory().Translate(texture + 28, 24)[i], g_ran[0].fetch[i]) << i;
  EXPECT_EQ(0x204u, g_ran[1].flags);
  EXPECT_EQ(R(base + 44), g_ran[1].dest);
  EXPECT_EQ(0x31u, g_ran[2].flags);
  EXPECT_EQ(1.0f, g_ran[2].colour[2]);
  EXPECT_EQ(1.0f, g_ran[2].colour[3]);
  EXPECT_EQ(0x1u, g_ran[3].flags);
  EXPECT_EQ(d.W(b::kFrontBuffer), g_ran[8].dest);

  // The replay draws into the scenario's own surface with no depth target;
  // the frame's own work keeps the device's targets.
  const uint32_t surface = R(base + 8);
  ASSERT_NE(0u, surface);
  for (int i = 0; i < 9; ++i) EXPECT_NE(surface, morvex::util::LoadBE32(g_ran[i].image.data() + 12616)) << i;
  for (int i = 9; i < 13; ++i) {
    EXPECT_EQ(surface, morvex::util::LoadBE32(g_ran[i].image.data() + 12616)) << i;
    EXPECT_EQ(0u, morvex::util::LoadBE32(g_ran[i].image.data() + 12632)) << i;
  }
  EXPECT_EQ(0x31u, g_ran[9].flags);
  EXPECT_EQ(3u, g_ran[10].call.count);
  ASSERT_EQ(48u, g_ran[11].vertices.size());
  EXPECT_EQ(0x3F800000u, morvex::util::LoadBE32(g_ran[11].vertices.data()));
  EXPECT_EQ(texture, g_ran[12].dest);
  EXPECT_EQ(0x3F000000u, morvex::util::LoadBE32(g_ran[10].image.data() + 1920));  // the recorded constant

  // Fences: the kick's (0) ran before Swap's flush; the title's wait on it
  // returned (fence 0 passes by itself). Swap's (2) comes after the guest
  // callback: it is written only once the callback ran, which the title's
  // thread does at the end of its Swap when the render thread has reached
  // the callback's marker by then, else at its next hook (the call below).
  EXPECT_EQ(0u, g_ran[15].fence);
  EXPECT_EQ(0u, R(base + 20));
  EXPECT_EQ(R(test_title::kScenarioCallbacks) == 1 ? 2u : 0u, R(dev + b::kFenceReport));
  RunReadyCallbacks();
  render_thread::Drain();
  EXPECT_EQ(1u, R(test_title::kScenarioCallbacks));
  EXPECT_EQ(1u, R(test_title::kScenarioCallbackArg));  // inserted in frame 1
  EXPECT_EQ(2u, R(dev + b::kFenceReport));
  EXPECT_EQ(4u, d.W(b::kFenceCounter));
  // The frame presents the front buffer Swap was given.
  EXPECT_EQ(d.W(b::kFrontBuffer), g_ran[16].dest);
  EXPECT_EQ(frames_before + 1, render_thread::FramesDone());
  EXPECT_EQ(1u, d.W(b::kSwapCounter));

  // After Swap every state is dirty; the viewport and states stayed.
  for (int k = 0; k < 5; ++k) EXPECT_EQ(~uint64_t{0}, d.Dirty(k)) << k;
  EXPECT_EQ(640.0f, d.F(b::kViewport + 8));
  EXPECT_EQ(2u, d.W(b::kModeControl) & 7u);
  EXPECT_EQ(0u, d.W(b::kStreams));  // the release unbound it
  // Released to count 0; the renderer still presents it.
  EXPECT_EQ(0u, R(base + 24));
  EXPECT_EQ(0u, d.W(b::kRefCount));
  EXPECT_EQ(dev, Video::GuestDevice());
  EXPECT_EQ(0, g_title_calls);
}

}  // namespace
}  // namespace norvi::gpu::testing
