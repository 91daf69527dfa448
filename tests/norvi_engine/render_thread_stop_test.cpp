// Render queue shutdown: queued work drains on the render thread, nothing overtakes it, later pushes run inline.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "gpu/backend/render_thread.h"
#include "gpu/backend/video_state.h"

namespace norvi::gpu::testing {
namespace {

namespace rt = render_thread;

// One test: Stop can happen only once per process.
TEST(RenderQueueStop, DrainsInOrderWithoutOvertakingOrRelocking) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::vector<int> order;  // touched by items only (never concurrently)
  std::atomic<bool> nested_ran_on_render{false};

  rt::QueueUnlocked([&] {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return release; });
    order.push_back(0);
  });
  for (int i = 1; i <= 200; ++i) {
    rt::Queue([&order, i, &nested_ran_on_render] {
      order.push_back(i);
      if (i == 100) {
        // Pushed by a locked item while the thread drains: it must queue
        // behind the rest, not run here under the state mutex again.
        rt::Queue([&order, &nested_ran_on_render] {
          order.push_back(1000);
          nested_ran_on_render = rt::OnRenderThread();
        });
      }
    });
  }
  std::atomic<bool> stop_returned{false};
  std::thread stopper([&] {
    rt::Stop();
    stop_returned = true;
  });
  // Wait until Stop is in force (the thread is still blocked in item 0).
  for (int i = 0; i < 200 && rt::WaitForFenceProgress(1); ++i) {
  }
  EXPECT_FALSE(stop_returned.load());
  // A push from another thread during the drain runs after the queued work,
  // even while that thread holds the state mutex (no wait, no deadlock).
  std::thread late([&] {
    std::lock_guard<std::mutex> hold(State().mutex);
    rt::QueueUnlocked([&order] { order.push_back(2000); });
  });
  late.join();
  {
    std::lock_guard<std::mutex> l(m);
    release = true;
  }
  cv.notify_all();
  stopper.join();
  EXPECT_TRUE(stop_returned.load());
  EXPECT_FALSE(rt::Running());
  ASSERT_EQ(203u, order.size());
  for (int i = 0; i <= 200; ++i) EXPECT_EQ(i, order[i]);
  // Both behind the queued work, in push order: the late push came first.
  EXPECT_EQ(2000, order[201]);
  EXPECT_EQ(1000, order[202]);
  EXPECT_TRUE(nested_ran_on_render.load());

  // After Stop every push runs on the caller, locked ones under the mutex.
  std::thread::id ran_on;
  bool held = false;
  rt::Queue([&] {
    ran_on = std::this_thread::get_id();
    // The state mutex is held: another thread cannot take it now.
    std::thread probe([&] {
      if (State().mutex.try_lock()) {
        State().mutex.unlock();
        held = false;
      } else {
        held = true;
      }
    });
    probe.join();
  });
  EXPECT_EQ(std::this_thread::get_id(), ran_on);
  EXPECT_TRUE(held);
  EXPECT_FALSE(rt::WaitForFenceProgress(1));
  // Nested locked pushes inline do not re-lock.
  int nested = 0;
  rt::Queue([&] { rt::Queue([&] { nested = 1; }); });
  EXPECT_EQ(1, nested);

  // A frame after Stop runs on the caller, is counted done, and the call
  // does not block.
  const uint64_t frames = rt::FramesDone();
  bool frame_ran = false;
  EXPECT_EQ(frames + 1, rt::QueueFrame([&] { frame_ran = true; }));
  EXPECT_TRUE(frame_ran);
  EXPECT_EQ(frames + 1, rt::FramesDone());
}

}  // namespace
}  // namespace norvi::gpu::testing
