// What the translated shaders read besides their streams: the float
// constants each stage uses, the viewport transform, depth range and
// scissor, and the shared per-draw block they are carried in.
//
// Render thread, renderer state mutex held. Uploads go into the frame's
// upload ring and stay valid until that ring is rewound.
#pragma once

#include <cstdint>

#include "gpu/draw_types.h"
#include "gpu/render/upload_ring.h"

struct ShaderCacheEntry;

namespace norvi::gpu::guest {
class GuestMemory;
}

namespace norvi::gpu {

// Device image offsets of the two stages' float constants (256 x 16 bytes,
// big-endian).
inline constexpr uint32_t kVertexConstants = 1920;
inline constexpr uint32_t kPixelConstants = 6016;
// A whole constant block plus the 16 zero bytes a read of c256 finds.
inline constexpr uint32_t kConstantWindow = UploadRing::kFloatConstantWindow;
inline constexpr uint32_t kSharedConstantBytes = UploadRing::kSharedConstantWindow;

// The shared per-draw words (1,360 bytes; the byte offsets are the
// translated shaders' contract).
struct SharedConstants {
  uint8_t bytes[kSharedConstantBytes];
};
static_assert(sizeof(SharedConstants) == 1360);

// Where one stage's float constants come from.
struct FloatConstants {
  const uint8_t* image = nullptr;
  const ReplayConstants* replay = nullptr;  // null outside replays and chains
  uint64_t from_image = ~0ull;              // bit 63 - g: group g from `image`
  uint32_t base = kVertexConstants;
  uint64_t* changed = nullptr;  // groups changed since the previous draw
  uint64_t source = 0;          // identity of the constants' source
};

// One stage's last upload, kept across draws.
struct ConstantUpload {
  UploadRing::Allocation last;
  const UploadRing* ring = nullptr;  // the ring `last` lies in
  uint64_t ring_serial = 0;          // and its rewind count then
  uint32_t mask[8] = {};             // registers uploaded (literals cleared)
  uint8_t shadow[4096] = {};         // the uploaded constants, big-endian
  uint64_t source = 0;
  const ShaderCacheEntry* entry = nullptr;
  bool valid = false;
};

// Groups of four constants a register mask uses (group g = bit 63 - g),
// the mask widened to whole groups, and the bytes to upload: up to the
// last used group, kConstantWindow when group 63 is used, 16 for none.
struct GroupSummary {
  uint64_t groups = 0;
  uint32_t widened[8] = {};
  uint32_t bytes = 16;
};
GroupSummary SummarizeRegisters(const uint32_t* mask);

// The stage's constants as the shader reads them (words byte-swapped,
// literals written over), reusing the last upload when nothing it holds
// changed. Empty when the ring fails.
UploadRing::Allocation UploadFloatConstants(UploadRing& ring, const FloatConstants& constants, const uint32_t* register_mask,
                                            ConstantUpload& upload, const ShaderCacheEntry* entry);

// The data of the vertex fetch constants the shaders read by address (bit j
// of `fetch_mask`: constant 64 + j), at 16-byte steps after 16 zero bytes.
// Fills the shared words 560 (the base address the shaders add the offsets
// to), 576 + 4k for constant k (offset | endian) and 972 (the bytes
// readable from the base). Without exported fetches the data lies in the
// ring: guest bytes are copied at the next flush, inline vertices (constant
// 95) at once; a fetch of bytes already copied this flush in the same chunk
// reads that copy, and the draw's base is then the chunk's start (its size
// reaching the end of the draw's own data), else the data's own start. With a fetch whose
// data a pending export holds, the data is assembled on the GPU in the open
// slot's fetch-data buffer from the export buffers and a ring staging copy,
// recorded on the open list. `dump` logs each fetch ("[fetchdump]", the
// first 48 of the run). Empty (null buffer) when the ring or the buffer
// fails.
UploadRing::Allocation UploadVertexFetchData(UploadRing& ring, const uint8_t* image, const DrawCall& call, uint32_t fetch_mask,
                                             SharedConstants& shared, const guest::GuestMemory& memory, bool dump = false);

// The vertex shader hash quelm_norvi_diag_stream_dump_vs names (hex, read
// once; 0 for none): its draws log their streams and fetch data.
uint64_t DumpedVertexShaderHash();

// The viewport of a draw as the targets see it.
struct ViewportTargets {
  uint32_t width = 0, height = 0;              // first target, guest pixels
  uint32_t guest_width = 0, guest_height = 0;  // its object's size
  uint32_t scale_num = 1, scale_den = 1;       // render scale
};

struct ViewportResult {
  float x = 0, y = 0, width = 0, height = 0;  // scaled
  float min_depth = 0, max_depth = 1;
  int32_t scissor_left = 0, scissor_top = 0, scissor_right = 0, scissor_bottom = 0;  // scaled
  uint32_t width_unscaled = 0, height_unscaled = 0;
  uint8_t pass_through = 0;
  float x_scale = 1, y_scale = 1;
  float x_offset = 0, y_offset = 0;
  float tile_x = 0, tile_y = 0;
  bool operator==(const ViewportResult& o) const;
};
static_assert(sizeof(ViewportResult) == 76);

// Tiles are those of SetTilesLocked, predication the replay's; the
// half-pixel offset is the latched switch's.
ViewportResult ComputeViewport(const uint8_t* image, const ViewportTargets& targets);

}  // namespace norvi::gpu
