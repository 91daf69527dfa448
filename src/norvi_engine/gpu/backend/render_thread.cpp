// Render thread and work queue: push, the thread's loop, fences and callback markers, frame pacing and late input.
#include "gpu/backend/render_thread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "gpu/backend/video_state.h"
#include "gpu/guest/guest_memory.h"
#include "gpu/stats/frame_stats.h"
#include "gpu/runtime_exports.h"
#include "gpu/tuning.h"
#include "rex/cvar.h"
#include "rex/input/input_system.h"
#include "rex/logging.h"

REX_FLAG_INT32(quelm_norvi_wake_batch, 16, "Quelm/Enhancements",
               "Draws queued while the render thread sleeps before it is woken (above 1 it also sleeps at most 2 ms at a time)",
               ::rex::cvar::FlagRegistrar::lifecycle(0))
REX_FLAG_BOOL(quelm_norvi_done_notify_waiters, true, "Quelm/Enhancements", "Signal finished work only while somebody waits",
              ::rex::cvar::FlagRegistrar::lifecycle(0))
REX_FLAG_BOOL(quelm_norvi_prefetch_next, true, "Quelm/Enhancements", "Prefetch the next queued draw while running a batch",
              ::rex::cvar::FlagRegistrar::lifecycle(0))
REX_FLAG_BOOL(quelm_norvi_batch_clock, true, "Quelm/Enhancements", "Read the clock once per batch instead of once per item",
              ::rex::cvar::FlagRegistrar::lifecycle(0))

namespace norvi::gpu::render_thread {
namespace {

struct Item {
  Closure closure;
  bool locked = false;
  bool frame = false;  // QueueFrame's: a frame is done once it has run
  const void* prefetch[2] = {nullptr, nullptr};
};

struct PendingFence {
  uint32_t address;
  uint32_t value;
  uint64_t marker;
};

// One process-wide queue. Allocated once and never destroyed, so a render
// thread still running at exit never touches a destroyed object.
struct QueueState {
  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable done;
  // Guarded by `mutex`.
  std::vector<Item> items;
  bool running = false;
  bool stopping = false;
  bool sleeping = false;
  int32_t waiters = 0;
  uint64_t pushed = 0, completed = 0, frames_queued = 0, frames_done = 0, progress = 0;
  uint64_t callbacks_reached = 0, callbacks_run = 0;
  std::vector<PendingFence> pending_fences;
  std::thread::id thread_id;
  bool started = false;
  // Set after a push or Stop has released the mutex, cleared by the render
  // thread when it takes the array: only a hint that ends its spin early
  // (the array itself is checked under the mutex).
  std::atomic<bool> work_hint{false};
  // Render thread only.
  uint64_t batch_start = 0;
  int64_t busy = 0;
  int64_t waits = 0;
  // Late input: the ring is written by the Swap thread only.
  // The ring is read by the input layer's thread: atomics.
  std::atomic<uint64_t> spare[16] = {};
  uint32_t spare_next = 0;
  std::atomic<uint32_t> spare_fill{0};
  std::atomic<uint32_t> last_delay{0};
  uint64_t previous_us = 0;
  std::atomic<int64_t> smoothed_us{0};
  std::atomic<uint64_t> report_count{0}, report_sum{0};
  std::atomic<double> last_render_ms{0}, last_wait_ms{0};
  std::once_flag start_once;
};

QueueState& Q() {
  static QueueState* q = new QueueState();
  return *q;
}

thread_local bool t_render_thread = false;
// Set while this thread runs a locked item inline (it holds the state
// mutex), so a nested push runs without taking it again.
thread_local bool t_inline_locked = false;

struct Latched {
  uint32_t wake_threshold;
  bool batch_clock, prefetch_next, done_notify_waiters;
};
const Latched& Switches() {
  static const Latched l{static_cast<uint32_t>(std::max(1, quelm_norvi_wake_batch())), quelm_norvi_batch_clock(), quelm_norvi_prefetch_next(),
                         quelm_norvi_done_notify_waiters()};
  return l;
}

uint64_t NowNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// With the queue mutex held through `lock`; releases it.
void DoneRule(std::unique_lock<std::mutex>& lock) {
  QueueState& q = Q();
  const bool notify = q.waiters > 0 || !Switches().done_notify_waiters;
  lock.unlock();
  if (notify) q.done.notify_all();
}

// After a frame closure ran: its render time, and the frame counted done.
void FrameDone() {
  QueueState& q = Q();
  if (t_render_thread) {
    const int64_t d = static_cast<int64_t>(NowNs() - q.batch_start);
    const double ms = static_cast<double>(d + q.busy - q.waits) / 1e6;
    q.last_render_ms.store(ms, std::memory_order_relaxed);
    norvi::frame_stats::OnRenderThreadFrame(ms);
    // The rest of the current batch counts towards the next frame.
    q.busy = -d;
    q.waits = 0;
  }
  std::unique_lock<std::mutex> lock(q.mutex);
  q.frames_done += 1;
  DoneRule(lock);
}

void RunOnRenderThread(Item& item) {
  if (item.locked) {
    VideoState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    item.closure();
  } else {
    item.closure();
  }
  if (item.frame) FrameDone();
}

void RunInline(Item& item) {
  if (!item.locked || t_inline_locked) {
    item.closure();
  } else {
    VideoState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    t_inline_locked = true;
    item.closure();
    t_inline_locked = false;
  }
  if (item.frame) FrameDone();
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Work comes in runs (a title's draws close together): looking for more
// for a moment before sleeping saves the sleep, the pusher's wake call and
// the wake-up, which cost more than a short gap. Bounded, so an idle thread
// is asleep within kSpinNs of its last item; a longer look measured slower
// wake-ups after real pauses on a shared (virtual) host.
constexpr uint64_t kSpinNs = 2'000;
void SpinForWork(QueueState& q) {
  const uint64_t until = NowNs() + kSpinNs;
  for (uint32_t i = 1; !q.work_hint.load(std::memory_order_acquire); ++i) {
    CpuRelax();
    if ((i & 31) == 0 && NowNs() >= until) return;
  }
}

void RunBatch(std::vector<Item>& batch, const Latched& sw) {
  QueueState& q = Q();
  if (sw.batch_clock) {
    q.batch_start = NowNs();
    for (size_t i = 0; i < batch.size(); ++i) {
      if (sw.prefetch_next && i + 1 < batch.size()) {
        const auto* a = static_cast<const char*>(batch[i + 1].prefetch[0]);
        const auto* b = static_cast<const char*>(batch[i + 1].prefetch[1]);
        if (a) {
          __builtin_prefetch(a);
          __builtin_prefetch(a + 64);
        }
        if (b) {
          for (int k = 0; k < 4; ++k) __builtin_prefetch(b + 64 * k);
        }
      }
      RunOnRenderThread(batch[i]);
    }
    q.busy += static_cast<int64_t>(NowNs() - q.batch_start);
  } else {
    for (Item& item : batch) {
      q.batch_start = NowNs();
      RunOnRenderThread(item);
      q.busy += static_cast<int64_t>(NowNs() - q.batch_start);
    }
  }
}

// The title polls the word from its own threads as it would the GPU's
// write: a release store (aligned words) makes the work before it visible
// to a reader that sees the value.
void WriteFence(uint32_t address, uint32_t value) {
  if (address == 0) return;
  uint8_t* p = guest::Memory().Translate(address, 4);
  if (p == nullptr) return;
  if (reinterpret_cast<uintptr_t>(p) % 4 == 0) {
    __atomic_store_n(reinterpret_cast<uint32_t*>(p), __builtin_bswap32(value), __ATOMIC_RELEASE);
  } else {
    guest::Memory().Store32(address, value);
  }
}

void Run() {
  QueueState& q = Q();
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    q.thread_id = std::this_thread::get_id();
  }
  quelm::norvi_gpu::OnRenderThreadStart();
  t_render_thread = true;
  {
    // Running only from here: the pushers that waited in Start go on now.
    std::lock_guard<std::mutex> lock(q.mutex);
    q.running = true;
    q.started = true;
  }
  q.done.notify_all();
  std::vector<Item> batch;
  const Latched& sw = Switches();
  std::unique_lock<std::mutex> lock(q.mutex);
  bool ran = false;
  for (;;) {
    if (ran && q.items.empty() && !q.stopping) {
      lock.unlock();
      SpinForWork(q);
      lock.lock();
    }
    q.sleeping = true;
    while (q.items.empty() && !q.stopping) {
      if (sw.wake_threshold < 2) {
        q.work.wait(lock);
      } else {
        q.work.wait_for(lock, std::chrono::milliseconds(2));
      }
    }
    q.sleeping = false;
    if (q.items.empty()) {
      // Stopping and drained: decided under the mutex, so a push either
      // lands before this point (and runs) or sees the thread gone.
      q.running = false;
      break;
    }
    batch.swap(q.items);
    q.work_hint.store(false, std::memory_order_relaxed);
    lock.unlock();

    RunBatch(batch, sw);
    const size_t n = batch.size();
    batch.clear();  // closures die on the render thread, outside the mutex
    ran = true;

    // Kept locked into the next turn: more work is taken, or the thread
    // sleeps, without locking again.
    lock.lock();
    q.completed += n;
    if (q.waiters > 0 || !sw.done_notify_waiters) {
      lock.unlock();
      q.done.notify_all();
      lock.lock();
    }
  }
  lock.unlock();
  q.done.notify_all();
  q.work.notify_all();
}

void Start() {
  QueueState& q = Q();
  InstallLateInput();
  {
    // Stopped before anything was queued: the thread is never started.
    std::lock_guard<std::mutex> lock(q.mutex);
    if (q.stopping) return;
  }
  quelm::norvi_gpu::StartLongLivedThread(&Run, 1u << 20);
  std::unique_lock<std::mutex> lock(q.mutex);
  q.done.wait(lock, [&] { return q.started; });
  REX_INFO(rex::LogGpu(), "Render thread started");
}

void Push(Item item, bool draw) {
  QueueState& q = Q();
  std::call_once(q.start_once, Start);
  std::unique_lock<std::mutex> lock(q.mutex);
  if (!q.running) {
    lock.unlock();
    RunInline(item);
    return;
  }
  if (q.stopping) {
    // The thread drains what is queued: this item goes behind it, so it
    // overtakes nothing and a pusher holding the state mutex never waits.
    q.items.push_back(std::move(item));
    q.pushed += 1;
    lock.unlock();
    q.work_hint.store(true, std::memory_order_release);
    q.work.notify_one();
    return;
  }
  q.items.push_back(std::move(item));
  q.pushed += 1;
  const bool wake_now = q.sleeping && (!draw || q.items.size() >= Switches().wake_threshold);
  if (!wake_now) quelm::norvi_gpu::Latched();
  lock.unlock();
  // After the unlock: a spinning render thread that sees it finds the
  // mutex free.
  q.work_hint.store(true, std::memory_order_release);
  // The notify-idle switch passes the gate, which is closed: every push notifies.
  if (wake_now || !quelm::norvi_gpu::Latched().queue_notify_idle) q.work.notify_one();
}

Item MakeItem(Closure&& closure, bool locked, const void* p0, const void* p1) {
  Item item;
  item.closure = std::move(closure);
  item.locked = locked;
  item.prefetch[0] = p0;
  item.prefetch[1] = p1;
  return item;
}

}  // namespace

void Queue(Closure closure) { Push(MakeItem(std::move(closure), true, nullptr, nullptr), false); }
void QueueUnlocked(Closure closure) { Push(MakeItem(std::move(closure), false, nullptr, nullptr), false); }
void QueuePrefetched(const void* first, const void* second, Closure closure) { Push(MakeItem(std::move(closure), true, first, second), true); }

void QueueFenceCompletion(uint32_t address, uint32_t value, uint64_t marker) {
  QueueUnlocked([address, value, marker] {
    QueueState& q = Q();
    std::unique_lock<std::mutex> lock(q.mutex);
    if (q.pending_fences.empty() && marker <= q.callbacks_run) {
      WriteFence(address, value);
      q.progress += 1;
    } else {
      q.pending_fences.push_back({address, value, marker});
    }
    DoneRule(lock);
  });
}

void QueueCallbackMarker(uint64_t marker) {
  QueueUnlocked([marker] {
    QueueState& q = Q();
    std::unique_lock<std::mutex> lock(q.mutex);
    q.callbacks_reached = std::max(q.callbacks_reached, marker);
    q.progress += 1;
    DoneRule(lock);
  });
}

uint64_t CallbacksReached() {
  QueueState& q = Q();
  std::lock_guard<std::mutex> lock(q.mutex);
  return q.callbacks_reached;
}

void CallbacksRun(uint64_t marker) {
  QueueState& q = Q();
  std::unique_lock<std::mutex> lock(q.mutex);
  q.callbacks_run = std::max(q.callbacks_run, marker);
  size_t n = 0;
  while (n < q.pending_fences.size() && q.pending_fences[n].marker <= q.callbacks_run) {
    WriteFence(q.pending_fences[n].address, q.pending_fences[n].value);
    q.progress += 1;
    ++n;
  }
  q.pending_fences.erase(q.pending_fences.begin(), q.pending_fences.begin() + static_cast<long>(n));
  DoneRule(lock);
}

bool WaitForFenceProgress(uint32_t timeout_ms) {
  QueueState& q = Q();
  std::unique_lock<std::mutex> lock(q.mutex);
  if (!q.running || q.stopping) return false;
  const uint64_t seen = q.progress;
  const bool wake = q.sleeping && !q.items.empty();
  q.waiters += 1;
  if (wake) q.work.notify_one();
  q.done.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return q.progress != seen || !q.running || q.stopping; });
  q.waiters -= 1;
  return q.running && !q.stopping;
}

uint64_t QueueFrame(Closure closure) {
  QueueState& q = Q();
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    q.frames_queued += 1;
  }
  Item item = MakeItem(std::move(closure), false, nullptr, nullptr);
  item.frame = true;
  Push(std::move(item), false);
  const uint64_t t0 = NowNs();
  uint64_t done;
  {
    std::unique_lock<std::mutex> lock(q.mutex);
    if (q.sleeping && !q.items.empty()) q.work.notify_one();
    q.waiters += 1;
    if (q.running && !q.stopping && q.frames_queued - q.frames_done >= 2) {
      q.done.wait(lock, [&] { return !q.running || q.stopping || q.frames_queued - q.frames_done <= 1; });
    }
    q.waiters -= 1;
    done = q.frames_done;
  }
  const uint64_t t1 = NowNs();
  q.last_wait_ms.store(static_cast<double>(t1 - t0) / 1e6, std::memory_order_relaxed);
  norvi::frame_stats::OnGameThreadWait(static_cast<double>(t1 - t0) / 1e6);
  // Late-input bookkeeping (the Swap thread only).
  const uint64_t now_us = t1 / 1000;
  if (q.previous_us != 0 && now_us > q.previous_us) {
    const int64_t interval = static_cast<int64_t>(std::min<uint64_t>(now_us - q.previous_us, 1000000));
    const int64_t sm = q.smoothed_us.load();
    q.smoothed_us.store(sm == 0 ? interval : sm + (interval - sm) / 16);
  }
  q.previous_us = now_us;
  const uint64_t spare = (t1 - t0) / 1000 + q.last_delay.exchange(0);
  q.spare[q.spare_next].store(spare);
  q.spare_next = (q.spare_next + 1) % 16;
  q.spare_fill.store(std::min(q.spare_fill.load() + 1, 16u));
  return done;
}

uint64_t FramesDone() {
  QueueState& q = Q();
  std::lock_guard<std::mutex> lock(q.mutex);
  return q.frames_done;
}

void Drain() {
  QueueState& q = Q();
  std::unique_lock<std::mutex> lock(q.mutex);
  if (!q.running || t_render_thread) return;
  const uint64_t n = q.pushed;
  if (q.sleeping && !q.items.empty()) q.work.notify_one();
  q.waiters += 1;
  q.done.wait(lock, [&] { return !q.running || q.completed >= n; });
  q.waiters -= 1;
}

void Stop() {
  QueueState& q = Q();
  std::unique_lock<std::mutex> lock(q.mutex);
  if (q.running && !q.stopping) {
    q.stopping = true;
    lock.unlock();
    q.work_hint.store(true, std::memory_order_release);
    q.work.notify_all();
    q.done.notify_all();
    lock.lock();
  }
  if (t_render_thread) return;
  // Off the render thread: wait until the queued work has run and the
  // thread has ended.
  q.waiters += 1;
  q.done.wait(lock, [&] { return !q.running; });
  q.waiters -= 1;
}

bool LateInputWanted() {
  if (!quelm::norvi_gpu::Latched().late_input) return false;
  // morvex_late_input belongs to the vertical-blank keys; unregistered it
  // keeps its default (on).
  const std::optional<std::string> own = rex::cvar::Query("morvex_late_input");
  return own.has_value() && !rex::cvar::ParseBoolText(*own);
}

void InstallLateInput() {
  if (LateInputWanted()) rex::input::SetFrameReadDelayFunction(&LateInputDelay);
}

uint32_t LateInputDelay() {
  QueueState& q = Q();
  if (!quelm::norvi_gpu::Latched().late_input || q.spare_fill < 16) {
    q.last_delay.store(0);
    return 0;
  }
  uint64_t m = q.spare[0].load();
  for (const auto& v : q.spare) m = std::min(m, v.load());
  uint32_t delay = 0;
  if (m > 2000) {
    const uint64_t cap = static_cast<uint64_t>(std::max<int64_t>(0, 4 * q.smoothed_us.load() / 5));
    delay = static_cast<uint32_t>(std::min<uint64_t>({cap, m - 2000, 60000}));
  }
  q.last_delay.store(delay);
  q.report_sum.fetch_add(delay);
  q.report_count.fetch_add(1);
  return delay;
}

std::string LateInputReport() {
  QueueState& q = Q();
  const uint64_t n = q.report_count.exchange(0);
  const uint64_t sum = q.report_sum.exchange(0);
  if (n == 0) return "late input: no delay";
  return fmt::format("late input: the first controller read of a frame delayed {:.1f} ms on average ({} frames)",
                     static_cast<double>(sum) / 1000.0 / static_cast<double>(n), n);
}

bool OnRenderThread() { return t_render_thread; }

bool Running() {
  QueueState& q = Q();
  std::lock_guard<std::mutex> lock(q.mutex);
  return q.running;
}

WaitScope::WaitScope() : start_(NowNs()), on_render_thread_(t_render_thread) {}
WaitScope::~WaitScope() {
  if (on_render_thread_) Q().waits += static_cast<int64_t>(NowNs() - start_);
}

double LastRenderThreadFrameMs() { return Q().last_render_ms.load(std::memory_order_relaxed); }
double LastGameThreadWaitMs() { return Q().last_wait_ms.load(std::memory_order_relaxed); }

}  // namespace norvi::gpu::render_thread
