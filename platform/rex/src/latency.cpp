// Stand-in for the recompilation kit's latency notes.
#include "rex/latency.h"

#include <atomic>
#include <chrono>

#include <fmt/format.h>

namespace rex::latency {
namespace {
// Keeps the steady-clock times of the latest guest swap, present and GPU completion in atomics, so
// threads can note and read them without a lock. Zero means that the event has not been noted yet.
// Report reads the three times and words the differences as text.
std::atomic<int64_t> g_swap{0};
std::atomic<int64_t> g_present{0};
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

void NoteGuestSwap() { g_swap.store(Now(), std::memory_order_release); }
void NotePresented() { g_present.store(Now(), std::memory_order_release); }
int64_t LastGuestSwapNs() { return g_swap.load(std::memory_order_acquire); }
int64_t LastPresentedNs() { return g_present.load(std::memory_order_acquire); }

namespace {
std::atomic<int64_t> g_gpu_done{0};
std::atomic<uint64_t> g_gpu_done_swap{0};
}  // namespace
void NoteGpuDone(uint64_t swap) {
  // The swap number goes in before the release store of the time. A reader that calls
  // LastGpuDoneNs first therefore sees this swap number or a newer one.
  g_gpu_done_swap.store(swap, std::memory_order_relaxed);
  g_gpu_done.store(Now(), std::memory_order_release);
}
int64_t LastGpuDoneNs() { return g_gpu_done.load(std::memory_order_acquire); }
uint64_t LastGpuDoneSwap() { return g_gpu_done_swap.load(std::memory_order_relaxed); }

}  // namespace rex::latency

namespace rex::latency {

std::string Report() {
  const int64_t swap = LastGuestSwapNs(), present = LastPresentedNs(), gpu = LastGpuDoneNs();
  if (present == 0 || swap == 0) return {};
  // Nanoseconds become milliseconds: a swap at 5000000 and a present at 21600000 give 16.6 ms.
  std::string out = fmt::format("presented {:.1f} ms after the last guest swap", static_cast<double>(present - swap) / 1e6);
  if (gpu != 0) out += fmt::format(", GPU done {:.1f} ms after it", static_cast<double>(gpu - swap) / 1e6);
  return out;
}

}  // namespace rex::latency
