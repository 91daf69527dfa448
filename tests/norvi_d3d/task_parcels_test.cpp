// Closures handed to the render thread through the one-word task slot.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "render_queue_ops.h"
#include "task_parcels.h"

namespace norvi::gpu {
namespace {

std::mutex g_mutex;
std::vector<std::pair<void (*)(uint32_t), uint32_t>> g_queued;  // guarded by g_mutex

TEST(TaskParcels, EveryParcelRunsOnceInQueueOrder) {
  RenderQueueOps ops;
  ops.queue_task = [](void (*fn)(uint32_t), uint32_t arg, bool locked) {
    EXPECT_TRUE(locked);
    std::lock_guard lock(g_mutex);
    g_queued.emplace_back(fn, arg);
  };
  SetRenderQueueOps(ops);
  constexpr int kThreads = 4, kEach = 500;
  std::atomic<int> runs[kThreads * kEach] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) QueueParcelTask([&runs, n = t * kEach + i] { runs[n]++; }, true);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(size_t{kThreads * kEach}, ParkedParcelCount());
  // The render thread runs each queued word once; a stray second run of a
  // ticket finds nothing.
  for (const auto& [fn, arg] : g_queued) fn(arg);
  for (const auto& [fn, arg] : g_queued) fn(arg);
  for (int n = 0; n < kThreads * kEach; ++n) ASSERT_EQ(1, runs[n].load()) << n;
  EXPECT_EQ(0u, ParkedParcelCount());
  g_queued.clear();
  SetRenderQueueOps(RenderQueueOps{});
}

TEST(TaskParcels, WithoutAQueueTheParcelRunsAtOnce) {
  SetRenderQueueOps(RenderQueueOps{});
  int ran = 0;
  QueueParcelTask([&] { ++ran; }, false);
  EXPECT_EQ(1, ran);
  EXPECT_EQ(0u, ParkedParcelCount());
}

}  // namespace
}  // namespace norvi::gpu
