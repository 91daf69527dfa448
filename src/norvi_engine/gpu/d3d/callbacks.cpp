#include "callbacks.h"

#include <deque>
#include <mutex>
#include <vector>

#include <rex/cvar.h>
#include <rex/logging.h>
#include <rex/runtime/thread_state.h>
#include <rex/system/kernel_state.h>

#include "guest_memory.h"
#include "kit_seam.h"
#include "render_queue_ops.h"

REX_FLAG_BOOL(quelm_norvi_callbacks_fast, true, "Quelm/Enhancements",
              "Norvi's renderer: every draw, clear and resolve hook first runs the guest's GPU callbacks the render thread has "
              "reached; with none waiting (nearly always) it returns without taking the two locks it took to find that out. "
              "Off: the locks every time",
              ::rex::cvar::FlagRegistrar::lifecycle(0))

namespace norvi::gpu {

std::atomic<int32_t> g_hook_fast_paths{0};

namespace {

struct Callback {
  uint64_t marker;
  uint32_t function;
  uint32_t argument;
};

struct CallbackState {
  std::mutex mutex;
  // Guarded by `mutex`.
  std::deque<Callback> queue;
  uint64_t last_marker = 0;
  bool running = false;
};

// Queue size, published after every change (release) for the fast exit;
// a plain global so the exit reads it without a guard of a static.
std::atomic<uint64_t> g_pending{0};

CallbackState& S() {
  static CallbackState* s = new CallbackState();  // outlives every guest thread
  return *s;
}

uint64_t Reached() {
  const auto& ops = QueueOps();
  return ops.callbacks_reached ? ops.callbacks_reached() : 0;
}

void RunOne(const Callback& c) {
  const kit::GuestFunction fn = kit::ResolveFunction(c.function);
  if (fn == nullptr) {
    REX_ERROR(rex::LogGpu(), "InsertCallback: no guest function at {:08X}", c.function);
    return;
  }
  // Without the caller's guest thread or guest memory there is no frame
  // to run it in.
  if (rex::runtime::ThreadState::Get() == nullptr || rex::system::kernel_state() == nullptr) return;
  uint8_t* base = guest::Memory().base();
  if (base == nullptr) return;
  kit::CallGuest(fn, base, {c.argument});
}

}  // namespace

bool HookFastPathsInit() {
  const bool on = quelm_norvi_callbacks_fast();
  g_hook_fast_paths.store(on ? 1 : -1, std::memory_order_release);
  return on;
}

void InsertCallback(uint32_t guest_function, uint32_t argument) {
  CallbackState& s = S();
  uint64_t marker;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    marker = ++s.last_marker;
    s.queue.push_back({marker, guest_function, argument});
    g_pending.store(s.queue.size(), std::memory_order_release);
  }
  const auto& ops = QueueOps();
  if (ops.queue_kick_flush) ops.queue_kick_flush();
  if (ops.queue_callback_marker) ops.queue_callback_marker(marker);
}

uint64_t LastCallback() {
  CallbackState& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.last_marker;
}

uint64_t PendingCallbacks() { return g_pending.load(std::memory_order_acquire); }

void RunReadyCallbacks() {
  if (g_pending.load(std::memory_order_acquire) == 0 && g_hook_fast_paths.load(std::memory_order_relaxed) > 0) return;
  if (g_hook_fast_paths.load(std::memory_order_acquire) == 0) {
    HookFastPathsInit();
    if (g_pending.load(std::memory_order_acquire) == 0 && g_hook_fast_paths.load(std::memory_order_relaxed) > 0) return;
  }
  CallbackState& s = S();
  // Asked before the callbacks mutex: the two locks are never held together.
  const uint64_t reached = Reached();
  std::vector<Callback> ready;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.running || s.queue.empty() || s.queue.front().marker > reached) return;
    while (!s.queue.empty() && s.queue.front().marker <= reached) {
      ready.push_back(s.queue.front());
      s.queue.pop_front();
    }
    g_pending.store(s.queue.size(), std::memory_order_release);
    s.running = true;
  }
  for (const Callback& c : ready) RunOne(c);
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.running = false;
  }
  // An unresolved callback counts as run: its fences must not wait for ever.
  const auto& ops = QueueOps();
  if (ops.callbacks_run) ops.callbacks_run(ready.back().marker);
}

}  // namespace norvi::gpu
