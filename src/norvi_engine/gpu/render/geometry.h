// Geometry of one draw: the host index data, the vertex range the streams
// must supply and what to draw, made from the guest primitive and indices.
//
// Render thread, renderer state mutex held (the working index lists are
// the file's own). Index data goes into the frame's upload ring; the
// Geometry points into it and is valid until that ring is rewound.
#pragma once

#include <cstdint>
#include <vector>

#include "gpu/d3d/draw_call.h"

namespace plume {
class RenderBuffer;
}

namespace norvi::gpu::guest {
class GuestMemory;
}

namespace norvi::gpu {

class UploadRing;
class StreamCache;

// plume's numbers of the two index formats.
inline constexpr uint32_t kIndexFormatR32 = 35;
inline constexpr uint32_t kIndexFormatR16 = 46;

// Guest primitive types.
inline constexpr uint32_t kPrimPointList = 1;
inline constexpr uint32_t kPrimTriangleFan = 5;
inline constexpr uint32_t kPrimRectangleList = 8;
inline constexpr uint32_t kPrimQuadList = 13;
inline constexpr uint32_t kPrimTrianglePatch = 17;
inline constexpr uint32_t kPrimQuadPatch = 18;

// Limits a draw must keep to be drawn.
inline constexpr uint32_t kMaxDrawVertices = 0x200000;  // also patches and the index span
inline constexpr uint32_t kMaxDrawIndices = 0x400000;
// Largest span (maximum - minimum) that still fits 16-bit host indices.
inline constexpr uint32_t kMaxSpan16 = 0xFFFE;

struct Geometry {
  uint8_t indexed = 0;
  uint32_t index_count = 0;
  plume::RenderBuffer* index_buffer = nullptr;
  uint64_t index_offset = 0;
  uint32_t index_bytes = 0;
  uint32_t index_format = 0;  // kIndexFormatR32 or kIndexFormatR16
  uint32_t vertex_count = 0;  // not indexed; vertices per patch when tessellated
  int32_t first_vertex = 0;   // added to every host index
  uint32_t vertex_range = 0;  // guest vertices from first_vertex on
  uint32_t patch_count = 1;
  uint8_t tessellated = 0;
};

// Quad lists (a b c d -> a b c, a c d; a partial quad dropped) and triangle
// fans (first, k - 1, k) become triangle lists in place; other primitives
// are left alone. A fan of fewer than three indices becomes empty.
void ExpandIndices(uint32_t primitive, std::vector<uint32_t>& indices);

// Appends `count` guest indices to `out` as host values. The endian mode
// applies to whole 32-bit words at the guest's 4-byte alignment: `words`
// is the host address of the word holding the first index, and for 16-bit
// indices `second_half` says the first index is the half at the higher
// address. The caller has checked that every word touched is readable:
// ceil(((second_half ? 1 : 0) + count) x size / 4) words.
void ReadGuestIndices(const uint8_t* words, bool second_half, uint32_t count, bool is32, uint32_t endian, std::vector<uint32_t>& out);

// Index data in host memory, as a draw names it.
struct IndexSource {
  const uint8_t* first = nullptr;  // host address of the first index used
  uint32_t count = 0;
  bool is32 = false;
  uint32_t endian = 0;
};

// Rebases the list on its minimum, chooses 16-bit host indices for a span
// up to kMaxSpan16 and uploads them; fills the index and vertex-range
// fields. False for a span of kMaxDrawVertices or more, an empty list, or a
// failed allocation.
// `host` (optional) receives where the host indices were written.
bool UploadIndexList(UploadRing& ring, const std::vector<uint32_t>& indices, int32_t base_vertex, Geometry& g, uint8_t** host = nullptr);

// A draw without guest indices: triangle fans and quad lists get a host
// index list, everything else draws `count` vertices.
bool PrepareVertices(UploadRing& ring, const DrawCall& call, Geometry& g);

// Converts, expands and uploads guest indices. With a cache (guest index
// buffers; inline indices have none) a list seen unchanged on three frames
// gets a copy there, which later draws take while it is proven unchanged.
bool PrepareIndices(UploadRing& ring, const DrawCall& call, const IndexSource& source, Geometry& g, StreamCache* cache = nullptr);

// Tessellated patch draws: the grid factor from the levels and, in
// adaptive mode, from the per-edge factors (host values; empty when there
// are none). `tess` receives {kind, grid factor, base vertex}.
struct TessellationLevels {
  float max_level = 0;
  float min_level = 0;
  bool adaptive = false;
  const std::vector<uint32_t>* edge_factors = nullptr;  // float bits
};
bool PrepareTessellationGrid(const DrawCall& call, const TessellationLevels& levels, Geometry& g, uint32_t* tess);

// A draw's geometry from its captured device image: the bound index
// buffer object (device byte 12612) or the draw's inline indices, every
// guest range read through `memory`. False: the draw is left out.
bool PrepareGeometry(const uint8_t* image, const DrawCall& call, Geometry& g, UploadRing& ring, StreamCache* cache,
                     const guest::GuestMemory& memory);
// Patch draws (types 17 and 18): levels from the image, per-edge factors
// from the index buffer in adaptive mode.
bool PrepareTessellation(const uint8_t* image, const DrawCall& call, Geometry& g, uint32_t* tess, const guest::GuestMemory& memory);

// The renderer's: the frame's upload ring, the stream cache and the
// process's guest memory.
bool PrepareGeometryLocked(const uint8_t* image, const DrawCall& call, Geometry& g);
bool PrepareTessellationLocked(const uint8_t* image, const DrawCall& call, Geometry& g, uint32_t* tess);

}  // namespace norvi::gpu
