// Stand-in for the recompilation kit's latency notes.
#include "rex/latency.h"

#include <atomic>
#include <chrono>

namespace rex::latency {
namespace {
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

}  // namespace rex::latency
