// Host surfaces: the render scale, the host render targets that stand for
// the guest's EDRAM surface objects, and the framebuffers made of them.
//
// Render thread only; every function whose name ends in Locked needs the
// renderer state mutex. Surfaces are owned by the surface table; callers
// keep plain pointers only as long as the surface epoch is unchanged.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plume/plume_render_interface.h"

namespace norvi::gpu {

// Index 0..7 into the scale table: host sizes are guest sizes times
// numerator / denominator.
using RenderScale = uint32_t;
inline constexpr uint32_t kRenderScaleCount = 8;
inline constexpr uint32_t kScaleNumerators[kRenderScaleCount] = {1, 2, 3, 2, 3, 4, 6, 4};
inline constexpr uint32_t kScaleDenominators[kRenderScaleCount] = {1, 3, 2, 1, 1, 1, 1, 3};

inline double ScaleFactor(RenderScale scale) {
  scale &= 7;
  return static_cast<double>(kScaleNumerators[scale]) / kScaleDenominators[scale];
}
// round(size x factor); below 2 gives 1, so no size scales to 0.
inline uint32_t ScaleSize(uint32_t size, RenderScale scale) {
  const double v = std::round(static_cast<double>(size) * ScaleFactor(scale));
  return v < 2.0 ? 1u : static_cast<uint32_t>(v);
}
// round(coordinate x factor), no minimum (rectangle edges).
inline int32_t ScaleCoord(int32_t coordinate, RenderScale scale) {
  return static_cast<int32_t>(std::round(static_cast<double>(coordinate) * ScaleFactor(scale)));
}
// "480p" 1, "1080p" 2, "1440p" 3, "4K" 4, anything else 0 (exact, case-sensitive).
RenderScale ParseResolution(const std::string& text);

struct HostSurface {
  uint32_t address = 0;  // the object that created it
  uint32_t size_word = 0, info_word = 0, format_word = 0;  // host order
  int32_t width = 0, height = 0;  // guest pixels, never shrinking
  RenderScale scale = 0;
  bool depth = false;
  uint32_t host_format = 0;  // plume::RenderFormat
  uint32_t samples = 1;
  std::unique_ptr<plume::RenderTexture> texture;
  uint32_t layout = 0;  // plume::RenderTextureLayout
  uint64_t generation = 0;
  uint64_t write_count = 0;
  std::unique_ptr<plume::RenderTextureView> sample_view;
  uint32_t sample_slot = ~0u;
  std::unique_ptr<plume::RenderTextureView> stencil_view;
  uint32_t stencil_slot = ~0u;
  int32_t hand_overs = 0;
  bool stencil_written = false;
  bool failure_logged = false;  // a failed creation is logged once per surface
  uint32_t labels[3] = {~0u, ~0u, ~0u};

  uint32_t ScaledWidth() const { return ScaleSize(static_cast<uint32_t>(width), scale); }
  uint32_t ScaledHeight() const { return ScaleSize(static_cast<uint32_t>(height), scale); }
  HostSurface() = default;
  HostSurface(const HostSurface&) = delete;
  HostSurface& operator=(const HostSurface&) = delete;
};

// Latches `norvi_resolution` (and the picture options); once per presented
// frame, and before the first surface lookup.
void LatchResolutionScaleLocked();
// The latched scale (any thread; the memory report reads it).
RenderScale ResolutionScale();
uint64_t SurfaceEpochLocked();
uint64_t FramebufferEpochLocked();
// The predicated-tiling extent; a change advances the surface epoch.
struct TilingExtent {
  uint32_t width = 0, height = 0;
};
void SetTilingExtentLocked(uint32_t width, uint32_t height);
TilingExtent TilingExtentLocked();

// The host surface of a guest surface object, made or grown as needed;
// null for address 0, a description past 2^32, or a failed creation.
HostSurface* GetHostSurfaceLocked(uint32_t object_address);
HostSurface* FindHostSurfaceLocked(uint32_t object_address);
// Other colour surfaces with a texture at the same EDRAM base, pitch,
// multisampling and scale (another format).
void ColorAliasesLocked(const HostSurface* surface, std::vector<HostSurface*>& out);
void TransitionSurfaceLocked(HostSurface* surface, plume::RenderTextureLayout layout);
HostSurface* SurfaceByGenerationLocked(uint64_t generation);
// Bindless slots of a whole-texture view and of a stencil-only view; ~0u when
// none can be made.
uint32_t SurfaceSampleSlotLocked(HostSurface* surface);
uint32_t SurfaceStencilSlotLocked(HostSurface* surface);
// The title destroyed the surface object.
void ReleaseHostSurfaceLocked(uint32_t object_address);
void SurfaceMemoryLocked(uint64_t& count, uint64_t& bytes);
// Serial numbers shared by host surfaces and depth images.
uint64_t NextSurfaceGeneration();

// The framebuffer of these targets, made once and kept until one of them is
// retired; null when the device refuses it. Only leading colour surfaces
// with a texture become attachments.
plume::RenderFramebuffer* GetFramebufferLocked(HostSurface* const* colours, uint32_t count, HostSurface* depth);
// Attachments of a framebuffer this unit made (0 for others).
uint32_t FramebufferColorCountLocked(const plume::RenderFramebuffer* framebuffer);

// Drops every surface and framebuffer, and forgets what is bound (device
// teardown).
void DropSurfacesLocked();

}  // namespace norvi::gpu
