// Draw capture and queued draws: the device block copied whole or as changed chunks, rebuilt on the render side.
//
// Game threads capture; the chain mutex is held from a chain draw's capture
// until it is queued, so queue order is capture order. The render-side
// image and masks are touched only by the render thread inside locked items.
//
// Device image layout (12,888 bytes, guest byte order):
//   0-15     vertex- and pixel-shader constant dirty masks (big-endian, MSB = group 0)
//   0-39     the dirty words every draw capture clears in the live block
//   1920     vertex-shader float constants, 64 groups of 64 bytes
//   6016     pixel-shader float constants, 64 groups of 64 bytes
//   rest     74 chunks: chunk c at 64c (c < 30) or 64c + 8192 (c >= 30); 64 bytes, chunk 73 24 bytes
// Delta record: u64 chunk bitmap words 0 and 1, u64 VS and PS group masks
// (host order), then the present chunks, VS groups and PS groups in order.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "gpu/draw_types.h"

namespace norvi::gpu {

inline constexpr uint32_t kChunkCount = 74;
inline constexpr uint32_t kVsConstantsOffset = 1920;
inline constexpr uint32_t kPsConstantsOffset = 6016;
inline constexpr uint32_t kDeltaRecordMax = 32 + 4696 + 8192;  // 12,920

struct ChunkTable {
  uint32_t count;
  uint8_t chunks[128];
};
extern const ChunkTable kDeltaReadChunks;  // 18-41, 56-73: what the render side reads
extern const ChunkTable kDeltaAllChunks;   // 0-73

inline constexpr uint32_t ChunkOffset(uint32_t c) { return c < 30 ? 64 * c : 64 * c + 8192; }
inline constexpr uint32_t ChunkSize(uint32_t c) { return c == 73 ? 24 : 64; }

// One draw's, clear's or resolve's capture. The record and its byte arrays
// (image, vertex bytes, index bytes, verify copy, in that order) are one
// allocation sized when the capture is taken, so a delta costs one small
// allocation and no per-array bookkeeping. Owned by the queued closure; a
// size of 0 means the array is empty.
struct alignas(16) DrawCapture {
  uint8_t kind = 0;  // 0 whole copy outside the chain, 1 whole copy starting a chain, 2 delta
  uint8_t has_rect = 0, has_colour = 0, has_fetch = 0;
  uint32_t image_bytes = 0;  // 12,888 for whole copies, else the delta record's length
  uint32_t vertex_bytes = 0, index_bytes = 0, verify_bytes = 0;
  uint64_t sequence = 0;
  DrawCall call;
  uint32_t flags = 0;
  ClearRect rect;
  float colour[4] = {};
  float depth = 0.0f;
  uint32_t stencil = 0;
  uint32_t dest_texture = 0, dest_level = 0, dest_slice = 0;
  int32_t dest_x = 0, dest_y = 0;
  uint8_t fetch[24] = {};

  uint8_t* image() { return reinterpret_cast<uint8_t*>(this + 1); }
  uint8_t* vertices() { return image() + image_bytes; }
  uint8_t* indices() { return vertices() + vertex_bytes; }
  uint8_t* verify() { return indices() + index_bytes; }
};
static_assert(std::is_trivially_copyable_v<DrawCapture> && sizeof(DrawCapture) % 16 == 0, "the arrays follow the record");

void QueueDraw(uint32_t device, const DrawCall& call, uint32_t vertex_bytes, uint32_t index_bytes);
void QueueDeferredDraw(uint32_t device, const DrawCall& call, const uint8_t* vertex_source, uint32_t byte_count);
void FlushDeferredVertices(uint32_t device);
void QueueClear(uint32_t device, uint32_t flags, const ClearRect* rect, const float* colour, float depth, uint32_t stencil);
void QueueResolve(uint32_t device, uint32_t flags, const ClearRect* rect, uint32_t dest_texture, int32_t x, int32_t y, uint32_t level,
                  uint32_t slice, const float* colour, float depth, uint32_t stencil);
void SnapshotDeltasNewFrame();
void ForgetSnapshotDeltas();
std::string SnapshotDeltaReport();

// The verify counters (draws compared, draws that differ) without taking them.
void SnapshotVerifyCounts(uint64_t* compared, uint64_t* differ);

}  // namespace norvi::gpu
