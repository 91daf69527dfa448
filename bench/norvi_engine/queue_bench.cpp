// Render queue push-to-run latency against a bare mutex and condition-variable hand-off.
//
// Two cases each: back to back (the next push as soon as the last item ran,
// as a title's draws come) and asleep (a pause before each push that is
// longer than the render thread looks for more work, so every push has to
// wake a sleeping thread; only the push-to-run time is counted). Run it
// pinned to two cores (taskset) with repetitions. On a shared machine the
// mean is ruled by rare stalls of milliseconds: the p50_ns counter (the
// median of the iterations) is the figure to compare. Goal: the queue at
// most 1.5x the bare hand-off, in both cases.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_goal.h"
#include "gpu/backend/render_thread.h"

namespace render_thread = norvi::gpu::render_thread;

namespace {

using Clock = std::chrono::steady_clock;
// Well past the render thread's look for more work before it sleeps.
constexpr auto kAsleepGap = std::chrono::microseconds(300);

inline void Relax() {
#if defined(__x86_64__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// The same hand-off as the queue's, and nothing else: one mutex, one
// condition variable, the worker sleeping in an untimed wait; with `spin`
// it first looks for work for as long as the render thread does, 2 us
// (the like-for-like baseline of the back-to-back case).
class BareHandOff {
 public:
  explicit BareHandOff(bool spin)
      : worker_([this, spin] {
          std::unique_lock<std::mutex> l(m_);
          for (;;) {
            if (spin && !has_ && !quit_) {
              l.unlock();
              const auto until = Clock::now() + kSpin;
              for (uint32_t i = 1; !hint_.load(std::memory_order_acquire); ++i) {
                Relax();
                if ((i & 31) == 0 && Clock::now() >= until) break;
              }
              l.lock();
            }
            cv_.wait(l, [&] { return has_ || quit_; });
            if (quit_) return;
            has_ = false;
            hint_.store(false, std::memory_order_relaxed);
            ran_.fetch_add(1, std::memory_order_release);
          }
        }) {}
  ~BareHandOff() {
    {
      std::lock_guard<std::mutex> l(m_);
      quit_ = true;
    }
    hint_.store(true, std::memory_order_release);
    cv_.notify_one();
    worker_.join();
  }
  void Push() {
    {
      std::lock_guard<std::mutex> l(m_);
      has_ = true;
    }
    hint_.store(true, std::memory_order_release);
    cv_.notify_one();
  }
  uint64_t Ran() const { return ran_.load(std::memory_order_acquire); }

 private:
  static constexpr auto kSpin = std::chrono::microseconds(2);
  std::mutex m_;
  std::condition_variable cv_;
  bool has_ = false, quit_ = false;
  std::atomic<bool> hint_{false};
  std::atomic<uint64_t> ran_{0};
  std::thread worker_;
};

// Each iteration's push-to-run time; the median and 90th percentile go to
// the counters, the time to the manual timer.
class Samples {
 public:
  explicit Samples(benchmark::State& state) : state_(state) { ns_.reserve(1 << 16); }
  ~Samples() {
    if (ns_.empty()) return;
    std::sort(ns_.begin(), ns_.end());
    state_.counters["p50_ns"] = ns_[ns_.size() / 2];
    state_.counters["p90_ns"] = ns_[ns_.size() * 9 / 10];
  }
  void Add(Clock::time_point t0) {
    const std::chrono::duration<double> d = Clock::now() - t0;
    state_.SetIterationTime(d.count());
    ns_.push_back(d.count() * 1e9);
  }

 private:
  benchmark::State& state_;
  std::vector<double> ns_;
};

void BM_QueueRoundTrip(benchmark::State& state) {
  Samples samples(state);
  std::atomic<uint64_t> ran{0};
  uint64_t pushed = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    render_thread::QueueUnlocked([&] { ran.fetch_add(1, std::memory_order_release); });
    ++pushed;
    while (ran.load(std::memory_order_acquire) != pushed) {
    }
    samples.Add(t0);
  }
}
BENCHMARK(BM_QueueRoundTrip)->UseManualTime();

void BM_BareHandOff(benchmark::State& state) {
  Samples samples(state);
  BareHandOff h(state.range(0) != 0);
  uint64_t pushed = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    h.Push();
    ++pushed;
    while (h.Ran() != pushed) {
    }
    samples.Add(t0);
  }
}
// Arg 0: sleeps at once; arg 1: looks for work first, as the queue does.
BENCHMARK(BM_BareHandOff)->Arg(0)->Arg(1)->UseManualTime();

void BM_QueueAsleep(benchmark::State& state) {
  Samples samples(state);
  std::atomic<uint64_t> ran{0};
  uint64_t pushed = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(kAsleepGap);
    const auto t0 = Clock::now();
    render_thread::QueueUnlocked([&] { ran.fetch_add(1, std::memory_order_release); });
    ++pushed;
    while (ran.load(std::memory_order_acquire) != pushed) {
    }
    samples.Add(t0);
  }
}
BENCHMARK(BM_QueueAsleep)->UseManualTime();

void BM_BareAsleep(benchmark::State& state) {
  Samples samples(state);
  BareHandOff h(false);
  uint64_t pushed = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(kAsleepGap);
    const auto t0 = Clock::now();
    h.Push();
    ++pushed;
    while (h.Ran() != pushed) {
    }
    samples.Add(t0);
  }
}
BENCHMARK(BM_BareAsleep)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  morvex::bench::GoalReporter runs;
  if (!morvex::bench::RunBenchmarks(argc, argv, runs)) return 1;
  const auto p50 = [&](const char* name) { return runs.Counter(name, "p50_ns"); };
  // Back to back against the bare hand-off that also looks for work first.
  if (p50("BM_QueueRoundTrip/manual_time") > 0 && p50("BM_BareHandOff/1/manual_time") > 0) {
    morvex::bench::PrintRatio("queue_vs_bare_back_to_back",
                              p50("BM_QueueRoundTrip/manual_time") / p50("BM_BareHandOff/1/manual_time"), "<=", 1.5);
  }
  if (p50("BM_QueueAsleep/manual_time") > 0 && p50("BM_BareAsleep/manual_time") > 0) {
    morvex::bench::PrintRatio("queue_vs_bare_asleep", p50("BM_QueueAsleep/manual_time") / p50("BM_BareAsleep/manual_time"),
                              "<=", 1.5);
  }
  return 0;
}
