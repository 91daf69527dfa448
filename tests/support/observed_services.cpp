// Test double of the draw translation's front buffer, frame upkeep, release and memory services: each reports to the observer a test set.
#include "draw_observer.h"
#include "gpu/render/surfaces.h"
#include "gpu/render/textures.h"

namespace norvi::gpu {
namespace {
void Observe(ServiceCall call, uint32_t address = 0) {
  const DrawObserver& o = DrawObserverForTesting();
  if (o.service) o.service(call, address);
}
}  // namespace

PresentImage FrontBufferImageLocked(uint32_t address) {
  Observe(ServiceCall::kFrontBufferImage, address);
  return PresentImage{};
}
bool FrontBufferWrittenLocked(uint32_t) { return false; }
void AdvanceTextureFrameLocked() { Observe(ServiceCall::kTextureFrame); }
void LatchResolutionScaleLocked() { Observe(ServiceCall::kLatchResolutionScale); }
void ReleaseHostSurfaceLocked(uint32_t address) { Observe(ServiceCall::kReleaseHostSurface, address); }
void ReleaseHostTextureLocked(uint32_t address) { Observe(ServiceCall::kReleaseHostTexture, address); }
// Not observed: what the hooks and the memory report also reach.
void NoteTextureUnlocked(uint32_t) {}
void SetTilingExtentLocked(uint32_t, uint32_t) {}
void SurfaceMemoryLocked(uint64_t& count, uint64_t& bytes) { count = bytes = 0; }
TextureMemory TextureMemoryLocked() { return {}; }
RenderScale ResolutionScale() { return 0; }
void DropSurfacesLocked() {}
void DropTexturesLocked() {}
HostTexture* FindHostTextureLocked(uint32_t) { return nullptr; }

}  // namespace norvi::gpu
