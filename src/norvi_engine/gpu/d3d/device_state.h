// Device-state layer: applies the title's state calls to the guest device
// block the way the title's library would (bound objects, fetch constants,
// register words, dirty bits). No GPU work happens here.
//
// Threads: the calling title thread; no locks (one thread drives a device).
// A null device makes every operation a no-op.
#pragma once

#include <cstdint>

#include "device_block.h"

namespace norvi::gpu::native {

struct Rect {
  int32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;  // left, top, right, bottom
};

// Fixed addresses in the title's image.
constexpr uint32_t kFormatTableAddr = 0x82003430;  // 64 big-endian 16-bit entries

void SetTexture(Device d, uint32_t sampler, uint32_t texture);
void SetStreamSource(Device d, uint32_t stream, uint32_t buffer, uint32_t offset, uint32_t stride);
void SetIndices(Device d, uint32_t index_buffer);
void SetVertexDeclaration(Device d, uint32_t declaration);
void SetVertexShader(Device d, uint32_t shader);
void SetPixelShader(Device d, uint32_t shader);
void SetScissorRect(Device d, int32_t left, int32_t top, int32_t right, int32_t bottom);
void SetViewport(Device d, float x, float y, float w, float h, float zmin, float zmax);
void SetViewport(Device d, uint32_t viewport_record);
void SetSurfaceInfo(Device d, uint32_t surface);
void SetRenderTarget(Device d, uint32_t index, uint32_t surface);
void SetDepthStencilSurface(Device d, uint32_t surface);
void SetPredication(Device d, uint32_t value);
void SetShaderGPRAllocation(Device d, uint32_t flags, uint32_t a, uint32_t b);
void CleanupGprAllocationSetup(Device d);
void SetScreenExtentQueryMode(Device d, uint32_t mode);
void UnsetAll(Device d);
void ResetAllState(Device d);
void UpdateTilePredicated(Device d);
void Clear(Device d, uint32_t flags, const Rect* rect);
void ClearSurface(Device d, uint32_t flags, int32_t target, int32_t x0, int32_t y0, int32_t x1,
                  int32_t y1);
void Resolve(Device d, uint32_t flags, uint32_t dest, float depth, uint32_t stencil,
             uint32_t depth_surface);
void BeginExport(Device d, uint32_t slot, uint32_t resource, uint32_t kind);
void EndExport(Device d, uint32_t slot, uint32_t resource, uint32_t kind);
void InvalidateConstants(Device d);
void TagResourceFence(Device d, uint32_t resource, bool both);
bool TilingBoundSurfaces(Device d);

// Shared rules other units reuse.
bool TilingMatch(Device d);
void FenceTag(Device d, uint32_t resource);
// The viewport limits of a reference surface (render target 0, else the
// depth surface); false when neither is bound.
bool ViewportLimits(Device d, int32_t* xl, int32_t* yl);
// The high-precision format adjustment of a colour info word for a target
// whose blend state is `state`; returns the possibly changed word.
uint32_t AdjustHighPrecision(uint32_t color_info, uint32_t state);
// The 20-bit floating depth form of a clear depth.
uint32_t DepthToFloat20(float z);

}  // namespace norvi::gpu::native
