// The present's operations of Video, over the presentation, scan-out and capture code.
#include "gpu/backend/present.h"
#include "gpu/backend/scanout.h"
#include "gpu/backend/video_state.h"

namespace norvi::gpu {

// Forwards each call unchanged to the presentation code or, for the gamma ramp, to the scan-out
// code; no state is kept and no lock is taken here.
void Video::Present(const PresentImage* image) { presentation::PresentFrame(image); }
void Video::PresentOverlayOnly() { presentation::PresentOverlayOnly(); }
uint64_t Video::PresentCount() { return presentation::PresentCount(); }
// The gpu:: qualifier is needed: an unqualified name would find this member first and call itself
// without end.
void Video::NoteGameGamma(const uint8_t* ramp) { gpu::NoteGameGamma(ramp); }
bool Video::PresentWaitOn() { return presentation::PresentWaitOn(); }
int64_t Video::WaitPresentShown(uint64_t a, uint64_t b, int64_t* out) { return presentation::WaitPresentShown(a, b, out); }
int64_t Video::PresentDone(uint64_t value) { return presentation::PresentDone(value); }

}  // namespace norvi::gpu
