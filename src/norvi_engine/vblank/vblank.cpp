/*
 * Raises the title's vertical-blank interrupt from a host thread, paced by a timer or by the
 * title's swaps. Start launches ThreadBody, which calls Vblank; that passes the handler and device
 * to the execute_interrupt service once a device exists and the handler's code has the expected
 * hash. Keys and services are read by the thread without a lock, so they must be set before Start.
 * Stop clears the run flag and joins the thread.
 */
#include "vblank.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <rex/logging.h>

#include "fences.h"
#include "guest_memory.h"

namespace morvex::norvi_vblank {

uint64_t kVblankHandlerHash = 0x91DA091FE4A863C3ull;  // the test title's handler

namespace {

std::atomic<bool> g_run{false};
// Serialises Start and Stop. ThreadBody never takes it, so Stop can join while holding it.
std::mutex g_thread_mutex;
std::thread g_thread;  // stand-in for the kit's guest-visible host thread
std::atomic<uint64_t> g_count{0};
VblankServices g_services;
VblankKeys g_keys;

std::mutex g_check_mutex;
int g_handler_ok = -1;  // -1 not checked yet

// Hashes the handler once and keeps the verdict, so the warning is logged once too. An address
// that can't be translated counts as a mismatch.
bool HandlerMatches() {
  std::lock_guard lock(g_check_mutex);
  if (g_handler_ok < 0) {
    const uint8_t* code = norvi::gpu::guest::Memory().Translate(kVblankHandler, kVblankHandlerBytes);
    const uint64_t found = code ? Fnv1a64(code, kVblankHandlerBytes) : 0;
    g_handler_ok = code != nullptr && found == kVblankHandlerHash ? 1 : 0;
    if (!g_handler_ok) {
      REX_WARN(rex::LogCore(),
               "[norvi] vblank: Direct3D's vblank handler at {:08X} differs (hash {:016X}, written for "
               "{:016X}): no guest vblank",
               kVblankHandler, found, kVblankHandlerHash);
    }
  }
  return g_handler_ok == 1;
}

void ThreadBody() {
  using Clock = VblankPacer::Clock;
  const double rate = VblankPacer::SafeRate(g_services.refresh_rate ? g_services.refresh_rate() : 60.0);
  const auto period = std::chrono::nanoseconds(static_cast<int64_t>(1e9 / rate));
  const bool per_swap = g_services.vblank_per_swap && g_services.vblank_per_swap();
  if (g_keys.display_sync && !per_swap) {
    // Waits for present timing, which this renderer never reports; the
    // vertical blanks go on meanwhile and the timer takes over after 10 s.
    const auto begin = Clock::now();
    auto next = begin + period;
    while (!(g_services.present_wait_on && g_services.present_wait_on())) {
      // Leaves only this wait: after a stop request the main loop below sees the cleared flag and
      // ends the thread.
      if (!g_run.load(std::memory_order_acquire) || Clock::now() - begin >= std::chrono::seconds(10)) break;
      if (Clock::now() >= next) {
        Vblank();
        next += period;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
  REX_INFO(rex::LogCore(), "[norvi] vblank: a {:.2f} Hz timer{}", rate,
           per_swap ? " (vblank_per_swap: one per Swap)" : "");
  VblankPacer pacer(rate, g_keys.sleep_exact, Clock::now());
  const bool* run_flag = reinterpret_cast<const bool*>(&g_run);
  while (g_run.load(std::memory_order_acquire)) {
    if (per_swap) {
      // A false answer raises nothing and goes back to test the run flag.
      if (g_services.wait_swap_for_vblank && g_services.wait_swap_for_vblank(run_flag)) Vblank();
      continue;
    }
    const auto sleep = pacer.Step(Clock::now(), [] { Vblank(); });
    std::this_thread::sleep_for(sleep);
  }
}

}  // namespace

VblankKeys& Keys() { return g_keys; }
void SetServices(const VblankServices& services) { g_services = services; }

uint64_t Fnv1a64(const uint8_t* data, size_t size) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (size_t i = 0; i < size; ++i) {
    h ^= data[i];
    h *= 0x100000001B3ull;
  }
  return h;
}

// Keeps the period's divisor at 1 or more; NaN fails the comparison and also becomes 1.
double VblankPacer::SafeRate(double rate_hz) { return rate_hz >= 1.0 ? rate_hz : 1.0; }

VblankPacer::VblankPacer(double rate_hz, bool sleep_exact, Clock::time_point now)
    : period_(static_cast<int64_t>(1e9 / SafeRate(rate_hz))), sleep_exact_(sleep_exact), next_(now + period_) {}

std::chrono::microseconds VblankPacer::Step(Clock::time_point now, const std::function<void()>& raise) {
  // Vertical blanks missed by more than a quarter second are dropped; the
  // ones missed by less are raised back to back.
  if (now - next_ > std::chrono::milliseconds(250)) next_ = now;
  // At 60 Hz and 50 ms late, this raises four times (0, 16.7, 33.3 and 50 ms after the due time).
  // After a drop, next_ equals now, so one is still raised.
  while (now >= next_) {
    raise();
    // Advancing from the due time, not from now, keeps late wake-ups from adding drift.
    next_ += period_;
  }
  if (!sleep_exact_) return std::chrono::microseconds(1000);
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(next_ - now);
  if (left < std::chrono::microseconds(200)) return std::chrono::microseconds(200);
  return std::min(left, std::chrono::microseconds(50000));
}

void Vblank() {
  const uint32_t device = norvi::gpu::native::GlobalDevice();
  // Tested before the handler check, so no verdict is cached while there is no device.
  if (device == 0 || g_services.execute_interrupt == nullptr) return;
  if (!HandlerMatches()) return;
  g_services.execute_interrupt(kVblankHandler, device);
  g_count.fetch_add(1, std::memory_order_relaxed);
}

void Start() {
  std::lock_guard lock(g_thread_mutex);
  if (g_run.load(std::memory_order_acquire)) return;
  // Set before the thread exists; otherwise ThreadBody could see false and exit at once.
  g_run.store(true, std::memory_order_release);
  g_thread = std::thread(ThreadBody);
}

void Stop() {
  std::lock_guard lock(g_thread_mutex);
  if (!g_run.exchange(false)) return;
  // Joined under the lock, so a concurrent Start can't assign over a joinable std::thread, which
  // would terminate the process.
  if (g_thread.joinable()) g_thread.join();
}

uint64_t Count() { return g_count.load(std::memory_order_relaxed); }

void ResetForTesting() {
  std::lock_guard lock(g_check_mutex);
  g_handler_ok = -1;
}

}  // namespace morvex::norvi_vblank

extern "C" __attribute__((visibility("default"))) void RexSwitchPerfCount(void*) {}
extern "C" __attribute__((visibility("default"))) void RexSwitchPerfHitch() {}
