// Display synchronisation: on another platform a thread that releases the
// title's frames on the display's own refresh. This renderer reports no
// present timing, so every operation here answers that nothing is known
// and the vertical-blank timer paces the title.
//
// Threads: any; nothing is kept.
#pragma once

#include <cstdint>
#include <string>

namespace quelm::display_sync {

// The display the window is on; 0 (the only one known).
uint32_t DefaultWindowDisplay();
// Would start the thread; does nothing.
void Start();
// The next release time for a frame; stores false into `known` and answers 0.
uint64_t NextRelease(uint64_t now_ns, uint64_t period_ns, uint64_t swap, bool* known);
void NoteRelease(uint64_t swap, bool on_time);
// The present task notes each presented swap; nothing is kept.
void NotePresented(uint64_t swap);
// The statistics report's "[display]" text; empty here.
std::string Report();

}  // namespace quelm::display_sync
