// The guest vertical-blank thread "Norvi VBlank": with the Direct3D-level
// renderer active nothing else raises the title's vertical-blank
// interrupt, so this thread calls the title's handler at the guest video
// mode's refresh rate.
//
// Threads: Start and Stop from the application's set-up and shutdown
// steps; the thread itself runs the handler. Count from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace morvex::norvi_vblank {

constexpr uint32_t kVblankHandler = 0x820A4C08;
constexpr uint32_t kVblankHandlerBytes = 276;
// Digest of the handler in the title's own image: a build constant. The
// value here is a placeholder until it is taken from the title's image.
extern uint64_t kVblankHandlerHash;

// The keys of this unit (latched where the thread starts).
struct VblankKeys {
  bool sleep_exact = true;   // morvex_vblank_sleep_exact
  bool display_sync = true;  // morvex_vblank_display_sync
};
VblankKeys& Keys();
// Copies the registered keys into Keys() (the program's key unit).
void LatchKeys();

// Kit services the thread needs; installed by the application. A table
// rather than direct kit calls: the pacing tests and the jitter benchmark
// run the real thread against their own refresh rate and interrupt sink,
// which the kit's runtime cannot be told to give.
struct VblankServices {
  // Refresh rate of the guest video mode in hertz.
  float (*refresh_rate)() = nullptr;
  bool (*vblank_per_swap)() = nullptr;
  bool (*wait_swap_for_vblank)(const bool* run) = nullptr;
  // Runs the guest handler at `address` with `arg` in r3 as an interrupt
  // on the calling guest-visible host thread.
  void (*execute_interrupt)(uint32_t address, uint32_t arg) = nullptr;
  // Whether presentation reports present timing (never, here).
  bool (*present_wait_on)() = nullptr;
};
void SetServices(const VblankServices& services);

void Start();
void Stop();
uint64_t Count();
// Raises one interrupt (the handler check runs once per run).
void Vblank();

// FNV-1a, 64-bit, with the published offset basis and prime.
uint64_t Fnv1a64(const uint8_t* data, size_t size);

// The timer's pacing, apart from the thread so it can be driven by a test
// clock: call Step with the current time; it raises the vertical blanks
// due and answers how long to sleep.
class VblankPacer {
 public:
  using Clock = std::chrono::steady_clock;
  VblankPacer(double rate_hz, bool sleep_exact, Clock::time_point now);
  // Rates below 1 Hz count as 1 Hz.
  static double SafeRate(double rate_hz);
  std::chrono::microseconds Step(Clock::time_point now, const std::function<void()>& raise);
  std::chrono::nanoseconds period() const { return period_; }

 private:
  std::chrono::nanoseconds period_;
  bool sleep_exact_;
  Clock::time_point next_;
};

// Resets the once-per-run handler check (tests).
void ResetForTesting();

}  // namespace morvex::norvi_vblank

extern "C" void RexSwitchPerfCount(void* unused);
extern "C" void RexSwitchPerfHitch();
