// Stand-in for the recompilation kit's latency notes: when the title swapped
// and when a frame reached the screen.
#pragma once

#include <cstdint>
#include <string>

namespace rex::latency {

// Steady-clock nanoseconds of the latest guest Swap / present; 0 before
// the first. Any thread.
void NoteGuestSwap();
void NotePresented();
int64_t LastGuestSwapNs();
int64_t LastPresentedNs();
// The GPU finished the frame of guest swap `swap` (the renderer's slot
// wait); the latest note and its swap number, 0 before the first.
void NoteGpuDone(uint64_t swap);
int64_t LastGpuDoneNs();
uint64_t LastGpuDoneSwap();
// One line on the latest frame's times (swap to GPU done, swap to
// present), empty before the first present.
std::string Report();

}  // namespace rex::latency
