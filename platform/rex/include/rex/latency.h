// Stand-in for the recompilation kit's latency notes: when the title swapped
// and when a frame reached the screen.
#pragma once

#include <cstdint>

namespace rex::latency {

// Steady-clock nanoseconds of the latest guest Swap / present; 0 before
// the first. Any thread.
void NoteGuestSwap();
void NotePresented();
int64_t LastGuestSwapNs();
int64_t LastPresentedNs();

}  // namespace rex::latency
