// Render queue push-to-run latency against a bare mutex and condition-variable hand-off.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "gpu/backend/render_thread.h"

namespace render_thread = norvi::gpu::render_thread;

namespace {

void BM_QueueRoundTrip(benchmark::State& state) {
  std::atomic<uint64_t> ran{0};
  uint64_t pushed = 0;
  for (auto _ : state) {
    render_thread::QueueUnlocked([&] { ran.fetch_add(1, std::memory_order_release); });
    ++pushed;
    while (ran.load(std::memory_order_acquire) != pushed) {
    }
  }
}
BENCHMARK(BM_QueueRoundTrip)->UseRealTime();

void BM_BareHandOff(benchmark::State& state) {
  std::mutex m;
  std::condition_variable cv;
  bool has = false, quit = false;
  std::atomic<uint64_t> ran{0};
  std::thread worker([&] {
    std::unique_lock<std::mutex> l(m);
    for (;;) {
      cv.wait(l, [&] { return has || quit; });
      if (quit) return;
      has = false;
      ran.fetch_add(1, std::memory_order_release);
    }
  });
  uint64_t pushed = 0;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> l(m);
      has = true;
    }
    cv.notify_one();
    ++pushed;
    while (ran.load(std::memory_order_acquire) != pushed) {
    }
  }
  {
    std::lock_guard<std::mutex> l(m);
    quit = true;
  }
  cv.notify_one();
  worker.join();
}
BENCHMARK(BM_BareHandOff)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
