// Guest GPU callbacks over the renderer's own render thread: a callback
// runs on the title's thread only once the render thread has reached its
// marker, fences queued after it are written once it ran (the title's
// fence wait returns), callbacks never nest, and an address without a
// function is logged and skipped.
#include <gtest/gtest.h>

#include <rex/logging.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <rex/ppc/image_info.h>
#include <rex/runtime/function_dispatcher.h>
#include <rex/runtime/thread_state.h>

#include "callbacks.h"
#include "device_block.h"
#include "fences.h"
#include "real_queue_fixture.h"

REAL_QUEUE_ENTRY(D3DDevice_InsertCallback)
REAL_QUEUE_ENTRY(D3D_CDevice_KickOff)
REAL_QUEUE_ENTRY(D3D_CDevice_BlockOnFence)
REAL_QUEUE_ENTRY(D3DDevice_IsFencePending)

namespace norvi::gpu::testing {
namespace {

namespace b = native::blk;

// Guest functions of the test: kRecord notes its argument and thread,
// kNested also runs the ready callbacks from inside itself (as a callback
// reaching a hook does), kNone has no function.
constexpr uint32_t kRecord = 0x830E0000;
constexpr uint32_t kNested = 0x830E1000;
constexpr uint32_t kNone = 0x830E2000;

struct Seen {
  uint32_t argument;
  std::thread::id thread;
  size_t ran_before_return;  // callbacks run when a nested one returned
};
std::mutex g_seen_mutex;
std::vector<Seen> g_seen;

void Note(uint32_t argument, size_t before) {
  std::lock_guard<std::mutex> lock(g_seen_mutex);
  g_seen.push_back({argument, std::this_thread::get_id(), before});
}
size_t SeenCount() {
  std::lock_guard<std::mutex> lock(g_seen_mutex);
  return g_seen.size();
}

std::atomic<uint64_t> g_reached_asks{0};

PPC_FUNC(RecordFn) { Note(static_cast<uint32_t>(kit::Gpr(ctx, 3)), 0); }
PPC_FUNC(NestedFn) {
  RunReadyCallbacks();
  Note(static_cast<uint32_t>(kit::Gpr(ctx, 3)), SeenCount());
}
// The two functions as an image the kit's function table resolves.
constexpr rex::PPCFuncMapping kFunctions[] = {{kRecord, RecordFn}, {kNested, NestedFn}, {0, nullptr}};
constexpr rex::PPCImageInfo kImage = {kRecord, kNested + 4 - kRecord, 0x7F400000u, 0, kFunctions, 0, nullptr};

class CallbackTest : public RealQueueTest {
 protected:
  void SetUp() override {
    RealQueueTest::SetUp();
    std::string error;
    ASSERT_TRUE(rex::runtime::GetFunctionTable().AddImage(kImage, guest::Memory().base(), &error)) << error;
    {
      std::lock_guard<std::mutex> lock(g_seen_mutex);
      g_seen.clear();
    }
    dev = CreateDevice();
    ASSERT_NE(0u, dev);
    W(0x82100000, dev);
    W(native::kDevicePointerCell, 0x82100000);
    // Fence 0 passes by itself: the tests wait for later ones.
    Call(&morvex_norvi_entry_D3D_CDevice_KickOff, {dev});
    render_thread::Drain();
    rex::StartLogging();
    sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    if (spdlog::logger* l = rex::GetLoggerRaw(rex::LogGpu())) l->sinks().push_back(sink);
  }
  void TearDown() override {
    if (spdlog::logger* l = rex::GetLoggerRaw(rex::LogGpu())) {
      auto& sinks = l->sinks();
      for (size_t i = 0; i < sinks.size(); ++i) {
        if (sinks[i] == sink) sinks.erase(sinks.begin() + static_cast<long>(i));
      }
    }
    g_hook_fast_paths.store(0);
    rex::runtime::GetFunctionTable().RemoveImage(kImage.image_base);
    RealQueueTest::TearDown();
  }

  void Insert(uint32_t fn, uint32_t arg) { Call(&morvex_norvi_entry_D3DDevice_InsertCallback, {dev, 0, fn, arg}); }
  uint32_t Fence() const { return native::DeviceAt(dev).W(b::kFenceCounter); }
  uint32_t Reported() { return R(dev + b::kFenceReport); }

  // Blocks the render thread until Release: what is queued behind it waits.
  void HoldRenderThread() {
    held = true;
    render_thread::QueueUnlocked([this] {
      std::unique_lock<std::mutex> lock(hold_mutex);
      hold_cv.wait(lock, [this] { return !held; });
    });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(hold_mutex);
      held = false;
    }
    hold_cv.notify_all();
  }

  // BlockOnFence on this thread, with a watchdog: a wait that never ends
  // fails the test instead of hanging it.
  void BlockOnFenceOrFail(uint32_t fence) {
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
      for (int i = 0; i < 1000 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!done.load()) {
        std::fprintf(stderr, "BlockOnFence(%u) did not return within 10 s\n", fence);
        std::fflush(stderr);
        std::_Exit(1);
      }
    });
    Call(&morvex_norvi_entry_D3D_CDevice_BlockOnFence, {dev, fence});
    done.store(true);
    watchdog.join();
  }

  std::vector<std::string> Lines() { return sink->last_formatted(); }

  uint32_t dev = 0;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
  std::mutex hold_mutex;
  std::condition_variable hold_cv;
  bool held = false;
};

TEST_F(CallbackTest, FencesAfterACallbackAreWrittenAndTheWaitReturns) {
  Insert(kRecord, 11);
  Call(&morvex_norvi_entry_D3D_CDevice_KickOff, {dev});
  const uint32_t fence = Fence() - 2;  // the kick's fence, queued behind the callback
  BlockOnFenceOrFail(fence);
  ASSERT_EQ(1u, SeenCount());
  EXPECT_EQ(11u, g_seen[0].argument);
  EXPECT_EQ(std::this_thread::get_id(), g_seen[0].thread);
  EXPECT_EQ(fence, Reported());
  // Later fences, with no callback in between, are written as well.
  for (int i = 0; i < 3; ++i) {
    Call(&morvex_norvi_entry_D3D_CDevice_KickOff, {dev});
    BlockOnFenceOrFail(Fence() - 2);
    EXPECT_EQ(Fence() - 2, Reported());
  }
  EXPECT_EQ(1u, SeenCount());
}

TEST_F(CallbackTest, RunsOnlyOnceTheRenderThreadReachedItsMarker) {
  HoldRenderThread();
  Insert(kRecord, 21);
  Call(&morvex_norvi_entry_D3D_CDevice_KickOff, {dev});
  const uint32_t fence = Fence() - 2;
  RunReadyCallbacks();
  EXPECT_EQ(0u, SeenCount());  // the marker waits behind the held work
  EXPECT_EQ(1u, Call(&morvex_norvi_entry_D3DDevice_IsFencePending, {fence}));
  EXPECT_EQ(0u, SeenCount());
  Release();
  render_thread::Drain();
  EXPECT_NE(fence, Reported());  // reached, but the callback has not run yet
  RunReadyCallbacks();
  ASSERT_EQ(1u, SeenCount());
  EXPECT_EQ(21u, g_seen[0].argument);
  EXPECT_EQ(fence, Reported());
  EXPECT_EQ(0u, Call(&morvex_norvi_entry_D3DDevice_IsFencePending, {fence}));
}

TEST_F(CallbackTest, ReachedCallbacksRunInOrderAndNeverNest) {
  const uint64_t before = LastCallback();
  HoldRenderThread();
  Insert(kNested, 31);
  Insert(kRecord, 32);
  Insert(kRecord, 33);
  EXPECT_EQ(before + 3, LastCallback());
  Call(&morvex_norvi_entry_D3D_CDevice_KickOff, {dev});
  const uint32_t fence = Fence() - 2;
  Release();
  render_thread::Drain();
  RunReadyCallbacks();
  ASSERT_EQ(3u, SeenCount());
  EXPECT_EQ(31u, g_seen[0].argument);
  EXPECT_EQ(0u, g_seen[0].ran_before_return);  // nothing ran from inside it
  EXPECT_EQ(32u, g_seen[1].argument);
  EXPECT_EQ(33u, g_seen[2].argument);
  EXPECT_EQ(fence, Reported());
}

TEST_F(CallbackTest, AnAddressWithoutAFunctionIsLoggedAndSkipped) {
  Insert(kNone, 41);
  Insert(kRecord, 42);
  Call(&morvex_norvi_entry_D3D_CDevice_KickOff, {dev});
  const uint32_t fence = Fence() - 2;
  BlockOnFenceOrFail(fence);
  ASSERT_EQ(1u, SeenCount());
  EXPECT_EQ(42u, g_seen[0].argument);
  EXPECT_EQ(fence, Reported());
  int found = 0;
  for (const std::string& line : Lines()) {
    if (line.find("InsertCallback: no guest function at 830E2000") != std::string::npos) {
      ++found;
      EXPECT_NE(std::string::npos, line.find("error")) << line;
    }
  }
  EXPECT_EQ(1, found);
}

TEST_F(CallbackTest, FunctionZeroQueuesNothing) {
  const uint64_t before = LastCallback();
  Insert(0, 51);
  EXPECT_EQ(before, LastCallback());
  EXPECT_EQ(0u, PendingCallbacks());
}

// Counts how often the reached marker is asked for; the rest of the real
// binding stays.
void CountReachedAsks() {
  RenderQueueOps ops = QueueOps();
  ops.callbacks_reached = [] {
    g_reached_asks.fetch_add(1);
    return render_thread::CallbacksReached();
  };
  SetRenderQueueOps(ops);
}

TEST_F(CallbackTest, TheFastExitAsksNothingWhileNothingIsPending) {
  CountReachedAsks();
  g_reached_asks.store(0);
  g_hook_fast_paths.store(1);
  // Several title threads at once (and the render thread's queue beside
  // them) under ThreadSanitizer: the exit reads only the pending count.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 2000; ++i) RunReadyCallbacks();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(0u, g_reached_asks.load());
  // Switched off, every call asks and finds the queue empty.
  g_hook_fast_paths.store(-1);
  RunReadyCallbacks();
  RunReadyCallbacks();
  EXPECT_EQ(2u, g_reached_asks.load());
  EXPECT_EQ(0u, SeenCount());
}

TEST_F(CallbackTest, ConcurrentRunnersRunEachCallbackOnce) {
  for (uint32_t i = 0; i < 50; ++i) Insert(kRecord, 100 + i);
  render_thread::Drain();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      rex::runtime::ThreadState state(nullptr, 10 + t, 0);  // a guest thread of its own
      for (int i = 0; i < 200; ++i) RunReadyCallbacks();
    });
  }
  for (auto& t : threads) t.join();
  RunReadyCallbacks();
  ASSERT_EQ(50u, SeenCount());
  for (uint32_t i = 0; i < 50; ++i) EXPECT_EQ(100 + i, g_seen[i].argument) << i;
  EXPECT_EQ(0u, PendingCallbacks());
}

}  // namespace
}  // namespace norvi::gpu::testing
