// Presentation: the present sequence shared by game frames and overlay-only frames, and swap-chain rebuilds.
//
// PresentFrame runs where the Swap's present task runs (the render thread,
// or the title's thread while none runs); PresentOverlayOnly on the UI
// thread, which only tries the state mutex. Both hold the state mutex for
// the whole sequence.
#pragma once

#include <cstdint>

#include "gpu/backend/video_state.h"
#include "gpu/draw_types.h"

namespace norvi::gpu {

// What Video::Present, Video::PresentOverlayOnly and Video::PresentCount
// do; those forward here once the state header declares them.
namespace presentation {

// Presents a game frame; null: black with the overlay.
void PresentFrame(const PresentImage* image);
// Presents the overlay, over the last game frame where there is one.
void PresentOverlayOnly();
// Game presents so far (acquire order).
uint64_t PresentCount();

// Present timing this renderer does not report.
inline bool PresentWaitOn() { return false; }
inline int64_t WaitPresentShown(uint64_t, uint64_t, int64_t* out) {
  (void)out;
  return -1;
}
inline int64_t PresentDone(uint64_t) { return -1; }
// Takes the present-wait lock exclusively and lets it go: a rebuild in
// progress has then finished.
void EndPresentWaitsNow();

// The sequence itself (state mutex held); tests call it directly.
void PresentLocked(VideoState& state, const PresentImage* image);
void RebuildSwapChain(VideoState& state);

// The vertical-sync value the swap chain was last switched to.
bool AppliedVsyncForTesting();
void ResetForTesting();

}  // namespace presentation
}  // namespace norvi::gpu
