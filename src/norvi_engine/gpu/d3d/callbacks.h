// Guest GPU callbacks: a guest function the title asks to run once the GPU
// has reached a point of its command stream. The render thread stands for
// the GPU: each callback gets a marker that travels through the render
// queue, and the callback runs on a guest thread once the render thread has
// reached that marker. Fence completions queued after a callback carry its
// marker and are written only after it ran.
//
// Threads: every operation runs on guest threads, several at once. The
// callbacks mutex is never held while guest code runs, nor together with
// the render thread's fence lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace norvi::gpu {

// Queues a callback (function != 0: the InsertCallback hook filters 0),
// asks for a kick flush and queues its marker to the render thread.
void InsertCallback(uint32_t guest_function, uint32_t argument);
// Marker of the last callback queued, 0 before the first.
uint64_t LastCallback();
// Runs, on the calling guest thread and in marker order, every queued
// callback the render thread has reached, each in a fresh guest call frame,
// then reports the last one run so the fences behind it are written. One
// thread at a time: a caller that finds a batch running (also a callback
// reaching a hook) returns at once. With the fast path on and nothing
// pending it takes no lock.
void RunReadyCallbacks();

// Fast-path switch (quelm_norvi_callbacks_fast): 0 not read yet, 1 on, -1 off.
extern std::atomic<int32_t> g_hook_fast_paths;
// Latches the switch from its key; answers the key's value.
bool HookFastPathsInit();
// The switch, latched on first use.
inline bool HookFastPathsOn() {
  int32_t v = g_hook_fast_paths.load(std::memory_order_acquire);
  if (v == 0) return HookFastPathsInit();
  return v > 0;
}

// Callbacks waiting (tests and the statistics of the fast exit).
uint64_t PendingCallbacks();

}  // namespace norvi::gpu
