// Resolves: guest EDRAM surfaces copied into the host textures that stand
// for the guest textures they write (resolve destinations), depth resolves
// with their words companion, and the front buffer each present shows.
//
// Render thread, renderer state mutex held.
#pragma once

#include <cstdint>

#include "gpu/d3d/draw_call.h"
#include "gpu/draw_types.h"
#include "gpu/render/textures.h"

namespace norvi::gpu {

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
// Drops the resolves' own objects (device teardown).
void DropResolveObjectsLocked();
// Brings a depth resolve destination's words up to date before they are read.
void EnsureDepthWordsLocked(HostTexture& destination);


}  // namespace norvi::gpu
