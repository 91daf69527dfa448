// Render queue hand-off: ordering across producers, locked items, fences and callback markers, frame pacing.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>
#include <time.h>

#include "gpu/backend/render_thread.h"
#include "gpu/backend/video_state.h"
#include "gpu/guest/guest_memory.h"
#include "util/byte_order.h"

namespace norvi::gpu::testing {
namespace {

namespace rt = render_thread;

// A one-shot gate a queued item can wait on.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> l(m_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Guest words 0x1000 to 0x10FF.
uint8_t g_space[0x1100];
uint8_t* const g_guest = g_space + 0x1000;

TEST(RenderQueue, ProducersKeepTheirOrderAndLockedItemsExcludeEachOther) {
  constexpr int kThreads = 4, kItems = 3000;
  std::array<std::vector<int>, kThreads> seen;
  // Guarded by the renderer state mutex only (locked items and this thread).
  int64_t under_state_mutex = 0;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kItems; ++i) {
        auto body = [&seen, &under_state_mutex, t, i, locked = (i % 3 != 0)] {
          seen[t].push_back(i);  // items never run concurrently
          if (locked) under_state_mutex += 1;
        };
        if (i % 3 == 0) rt::QueueUnlocked(body); else rt::Queue(body);
      }
    });
  }
  for (int i = 0; i < 1000; ++i) {
    std::lock_guard<std::mutex> lock(State().mutex);
    under_state_mutex -= 1;
  }
  for (auto& p : producers) p.join();
  rt::Drain();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(static_cast<size_t>(kItems), seen[t].size());
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(i, seen[t][i]) << "producer " << t;
  }
  std::lock_guard<std::mutex> lock(State().mutex);
  EXPECT_EQ(kThreads * (kItems - kItems / 3) - 1000, under_state_mutex);
}

TEST(RenderQueue, ItemsRunOnTheRenderThread) {
  std::atomic<bool> on{false};
  rt::Queue([&] { on = rt::OnRenderThread(); });
  rt::Drain();
  EXPECT_TRUE(on.load());
  EXPECT_FALSE(rt::OnRenderThread());
  EXPECT_TRUE(rt::Running());
}

TEST(RenderQueue, DrainOnTheRenderThreadReturnsAtOnce) {
  std::atomic<bool> returned{false};
  rt::QueueUnlocked([&] {
    rt::Drain();
    returned = true;
  });
  rt::Drain();
  EXPECT_TRUE(returned.load());
}

TEST(RenderQueue, FencesAreWrittenBigEndianInQueueOrder) {
  guest::SetGuestMemory(guest::GuestMemory(g_space, sizeof(g_space)));
  std::memset(g_space, 0, sizeof(g_space));
  const uint64_t base = rt::CallbacksReached();
  // A fence behind a marker the title has not run yet stays pending, and a
  // later fence with marker 0 waits behind it.
  rt::QueueFenceCompletion(0x1000, 0x11223344, 0);
  rt::QueueFenceCompletion(0x1004, 0x55667788, base + 5);
  rt::QueueFenceCompletion(0x1008, 0x99AABBCC, 0);
  rt::QueueFenceCompletion(0, 7, 0);  // no address: progress only
  rt::QueueCallbackMarker(base + 5);
  rt::Drain();
  EXPECT_EQ(0x11223344u, morvex::util::LoadBE32(g_guest));
  EXPECT_EQ(0x11u, g_guest[0]);
  EXPECT_EQ(0u, morvex::util::LoadBE32(g_guest + 4));
  EXPECT_EQ(0u, morvex::util::LoadBE32(g_guest + 8));
  EXPECT_EQ(base + 5, rt::CallbacksReached());
  rt::CallbacksRun(base + 5);
  EXPECT_EQ(0x55667788u, morvex::util::LoadBE32(g_guest + 4));
  EXPECT_EQ(0x99AABBCCu, morvex::util::LoadBE32(g_guest + 8));
  guest::SetGuestMemory({});
}

TEST(RenderQueue, WaitForFenceProgressTimesOutTrueWhileRunning) {
  rt::QueueUnlocked([] {});  // the first push starts the thread
  rt::Drain();
  EXPECT_TRUE(rt::WaitForFenceProgress(5));
}

TEST(RenderQueue, QueueFrameKeepsAtMostOneFrameUnfinished) {
  rt::Drain();
  Gate gate;
  std::atomic<int> frames_run{0};
  const uint64_t done0 = rt::FramesDone();
  rt::QueueFrame([&] {
    gate.Wait();
    frames_run += 1;
  });
  // Only the new frame is unfinished: returned at once.
  std::atomic<bool> second_returned{false};
  std::thread title([&] {
    rt::QueueFrame([&] { frames_run += 1; });
    second_returned = true;
  });
  // The second call must block while the first frame is unfinished.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(second_returned.load());
  gate.Open();
  title.join();
  EXPECT_TRUE(second_returned.load());
  EXPECT_GE(frames_run.load(), 1);
  rt::Drain();
  EXPECT_EQ(done0 + 2, rt::FramesDone());
}

// Counts the live copies of a closure's capture: every capture is destroyed
// exactly once, and before Drain returns.
struct Tracked {
  static inline std::atomic<int> live{0};
  Tracked() { live += 1; }
  Tracked(const Tracked&) { live += 1; }
  Tracked(Tracked&&) noexcept { live += 1; }
  ~Tracked() { live -= 1; }
};

TEST(RenderQueue, ClosuresOwnTheirCapturesInlineOrOnTheHeap) {
  rt::Drain();
  const int before = Tracked::live.load();
  std::atomic<int> sum{0};
  // Small and trivially copyable, small and move-only, larger than the
  // inline room, larger and move-only: each runs once with its data intact.
  auto small = [&sum, v = 1] { sum += v; };
  auto owned = [&sum, p = std::make_unique<int>(10), t = Tracked()] { sum += *p; };
  std::array<int, 32> big{};
  big.fill(100);
  auto large = [&sum, big, t = Tracked()] { sum += big[0] + big[31] - 100; };
  auto large_owned = [&sum, big, p = std::make_unique<int>(1000), t = Tracked()] { sum += *p + big[5] - 100; };
  static_assert(sizeof(small) <= rt::Closure::kInlineBytes && sizeof(owned) <= rt::Closure::kInlineBytes);
  static_assert(sizeof(large) > rt::Closure::kInlineBytes);
  rt::QueueUnlocked(small);
  rt::QueueUnlocked(std::move(owned));
  rt::Queue(std::move(large));
  rt::Queue(std::move(large_owned));
  rt::Drain();
  EXPECT_EQ(1 + 10 + 100 + 1000, sum.load());
  // Only the three moved-from lambdas of this scope still hold a Tracked:
  // the queued ones were destroyed once their items had run.
  EXPECT_EQ(before + 3, Tracked::live.load());
}

TEST(RenderQueue, ClosureMovesKeepOneOwner) {
  const int before = Tracked::live.load();
  int runs = 0;
  {
    rt::Closure a([&runs, t = Tracked()] { runs += 1; });
    rt::Closure b(std::move(a));
    EXPECT_FALSE(static_cast<bool>(a));
    ASSERT_TRUE(static_cast<bool>(b));
    rt::Closure c;
    c = std::move(b);
    c();
    c();
    std::array<char, 100> pad{};
    rt::Closure d([&runs, pad, t = Tracked()] { runs += 10 + pad[0]; });
    c = std::move(d);  // the old callable is destroyed, the heap one moves in
    c();
    EXPECT_EQ(before + 1, Tracked::live.load());
  }
  EXPECT_EQ(12, runs);
  EXPECT_EQ(before, Tracked::live.load());
}

// The thread looks for more work only briefly after its last item; idle,
// it sleeps (its CPU time stays far below the time that passed).
TEST(RenderQueue, AnIdleRenderThreadSleeps) {
  clockid_t render_clock{};
  std::atomic<bool> got{false};
  rt::QueueUnlocked([&] { got = pthread_getcpuclockid(pthread_self(), &render_clock) == 0; });
  rt::Drain();
  ASSERT_TRUE(got.load());
  auto cpu_ns = [&] {
    timespec ts{};
    clock_gettime(render_clock, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
  };
  const int64_t before = cpu_ns();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int64_t used = cpu_ns() - before;
  EXPECT_LT(used, 60 * 1000000) << "the render thread ran " << used / 1000000 << " ms of 300 ms idle";
}

TEST(RenderQueue, LateInputWaitsForSixteenFrames) {
  // Fewer than 16 frames have gone through QueueFrame in this process.
  EXPECT_EQ(0u, rt::LateInputDelay());
  EXPECT_EQ("late input: no delay", rt::LateInputReport());
}

}  // namespace
}  // namespace norvi::gpu::testing
