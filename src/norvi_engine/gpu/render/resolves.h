// Resolves: guest EDRAM surfaces copied into the host textures that stand
// for the guest textures they write (resolve destinations), depth resolves
// with their words companion, and the front buffer each present shows.
//
// Render thread, renderer state mutex held.
#pragma once

#include <cstdint>
#include <memory>

#include "gpu/d3d/draw_call.h"
#include "gpu/draw_types.h"
#include "gpu/render/textures.h"

namespace norvi::gpu {

struct VideoState;

// Resolve flags: bits 0-2 the source (0-3 colour target, 4 depth), 0x100
// clear the colour afterwards, 0x200 clear depth and stencil afterwards.
inline constexpr uint32_t kResolveClearColor = 0x100;
inline constexpr uint32_t kResolveClearDepth = 0x200;

// Never 0: the same surface, unchanged, resolved with the same rectangle
// to the same place gives the same signature.
uint64_t ResolveSignature(const HostSurface* source, const ClearRect& rect, int32_t x, int32_t y, uint32_t level, uint32_t slice);
plume::RenderRect ScaleRect(const plume::RenderRect& rect, RenderScale scale);

// The destination for a guest texture object, made or kept; `fetch_bytes`
// (the header's 24 big-endian bytes) or, when null, the object's own header.
HostTexture* ResolveTarget(uint32_t address, plume::RenderFormat format, RenderScale scale, const uint8_t* fetch_bytes, bool no_extra_mips,
                           TextureFetch& out_fetch);
HostTexture* GetResolveTextureLocked(uint32_t address, plume::RenderFormat format, RenderScale scale, const uint8_t* fetch_bytes);
HostTexture* GetDepthResolveTextureLocked(uint32_t address, RenderScale scale, const uint8_t* fetch_bytes);
// Writes the float depth (and, with `words`, the guest's depth-stencil
// words) of the source rectangle into the destination at (x, y).
bool ResolveDepth(HostSurface* source, HostTexture* destination, const ClearRect& rect, int32_t x, int32_t y, bool words);
// An unsigned-integer texture in the shader-read layout for the entries of
// a depth resolve's stencil table; false when none can be made.
bool NullStencilLocked(plume::RenderTexture*& texture, plume::RenderTextureView*& view);
// A texture table of a draw's own: every entry but 0 holds `view` (the
// devices without partially bound tables need each one written).
void FillTable(VideoState& state, plume::RenderDescriptorSet* set, plume::RenderTexture* texture, plume::RenderTextureView* view);
// Drops the resolves' own objects (device teardown).
void DropResolveObjectsLocked();

// A one-level render target and its framebuffer, kept by format and size
// for the device's life; null when it cannot be made.
struct ScratchTarget {
  std::unique_ptr<plume::RenderTexture> texture;
  std::unique_ptr<plume::RenderFramebuffer> framebuffer;
  uint32_t width = 0, height = 0;
  uint32_t layout = 0;  // plume::RenderTextureLayout
};
ScratchTarget* GetScratchTarget(plume::RenderFormat format, uint32_t width, uint32_t height);
// Redraws the extra levels of a destination made above 1:1 over the
// region of level 0 (scaled texels) a resolve wrote.
void UpdateResolveMipsLocked(HostTexture* destination, const plume::RenderRect& rect);
void DropResolveMipObjectsLocked();
// Brings a depth resolve destination's words up to date before they are read.
void EnsureDepthWordsLocked(HostTexture& destination);


}  // namespace norvi::gpu
