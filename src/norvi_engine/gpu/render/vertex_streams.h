// Vertex streams of a draw: where each stream's guest data lies, and the
// binding of its converted vertices (a cached copy, this flush's
// conversion, or a new one queued for the flush) on the command list.
//
// Render thread, renderer state mutex held.
#pragma once

#include <cstdint>

#include "gpu/d3d/draw_call.h"
#include "gpu/d3d/host_vertex_layout.h"
#include "gpu/render/geometry.h"
#include "plume/plume_render_interface.h"

namespace norvi::gpu {

namespace guest {
class GuestMemory;
}
struct ShaderRecord;
class StreamCache;
class UploadRing;

struct StreamSource {
  const uint8_t* pointer = nullptr;  // first byte; null without data
  uint32_t stride = 0;
  uint32_t endian = 0;
  uint32_t count = 0;  // vertices available
  uint32_t address = 0;
};

// Streams the GPU already holds converted (exported by an earlier draw);
// size 0: not exported.
struct GpuStreams {
  plume::RenderBuffer* buffer[16] = {};
  uint64_t offset[16] = {};
  uint32_t size[16] = {};
};

// Stream `slot` as the draw and its device image name it; guest ranges
// through `memory`, clamped to what is backed.
StreamSource GetStreamSource(const uint8_t* image, const DrawCall& call, const ShaderRecord& vs, const uint32_t* fetch_strides, uint32_t slot,
                             const guest::GuestMemory& memory);

struct VertexDeclarationRecord;
struct SharedConstants;

// Streams the vertex shader fetches itself (its inputs read by computed
// index): for each, the fetch constant, element offset and stride in words
// and the element type go into the shared words at 1056 + 16i. Answers bit
// 31 - s for each stream s described.
uint32_t DescribeBoundFetches(const uint8_t* image, const DrawCall& call, const ShaderRecord& vs, const VertexDeclarationRecord& declaration,
                              const uint32_t* fetch_strides, SharedConstants& shared);

// What BindStreams works with besides the draw.
struct StreamBinding {
  plume::RenderCommandList* list = nullptr;
  UploadRing* ring = nullptr;
  StreamCache* cache = nullptr;
  const guest::GuestMemory* memory = nullptr;
  bool stream_mask = true;  // walk the layout's used streams only
};

// Binds every stream the layout uses, then the zero stream; false when an
// upload-ring allocation (or the zero stream) fails.
bool BindStreams(const StreamBinding& b, const uint8_t* image, const DrawCall& call, const ShaderRecord& vs, const uint32_t* fetch_strides,
                 const HostVertexLayout& layout, uint64_t layout_hash, const Geometry& geometry, const GpuStreams& exported);

}  // namespace norvi::gpu
