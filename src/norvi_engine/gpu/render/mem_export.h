// Memory export: shaders that write straight to guest memory. Each exporting
// draw gets a region of the open frame slot's export buffer standing for the
// guest ranges it writes; the regions are copied to the slot's readback
// buffer after the draw and into guest memory once the slot's fence has
// passed. Until then later draws read exported data from the GPU: vertex
// streams converted by the stream-convert pass, fetch data copied from the
// export buffer.
//
// What the draw path calls, in this order, for one draw:
//   1. GatherMemExportStreams for the vertex shader's entry, then the pixel
//      shader's (the same `streams` and `count`).
//   2. While MemExportsPendingLocked(): WaitForMemExportsLocked, which
//      waits for (and writes back) the pending exports the draw's inputs
//      would read from guest memory. FindMemExportWaitLocked is its test.
//   3. After the geometry: ConvertExportedStreamsLocked, whose GpuStreams
//      go to BindStreams; false drops the draw.
//   4. UploadVertexFetchData asks FetchFromExportWindow for each fetch.
//   5. With streams: PrepareMemExportLocked (false: draw without exports,
//      count 0, shared bytes 976..1039 zeroed). Then MemExportBufferLocked
//      (state, 256) for shared byte 960 (null drops the draw).
//   6. After the draw is recorded: FinishMemExportLocked.
// The submission path calls detail::CompleteMemExportsLocked (declared in
// draw_translation.h) for a slot whose fence has passed.
//
// Render thread, renderer state mutex held, for everything here.
#pragma once

#include <cstdint>
#include <memory>

#include "gpu/d3d/draw_call.h"
#include "gpu/render/draw_constants.h"
#include "gpu/render/geometry.h"
#include "gpu/render/vertex_streams.h"
#include "plume/plume_render_interface.h"

struct ShaderCacheEntry;

namespace norvi::gpu {

struct VideoState;
struct VertexDeclarationRecord;

// One guest range a draw exports to (host order).
struct MemExportStream {
  uint32_t address = 0;  // guest physical
  uint32_t length = 0;   // bytes
  uint32_t format = 0;   // bits 8-13 of the constant's format word
  uint32_t endian = 0;   // bits 0-2
  uint32_t number_format = 0;  // bits 16-18
};
static_assert(sizeof(MemExportStream) == 20);
inline constexpr uint32_t kMaxMemExportStreams = 4;

// An exported range waiting for its slot's fence.
struct PendingExport {
  uint32_t address = 0;
  uint32_t length = 0;
  uint64_t offset = 0;  // in the slot's export (and readback) buffer
};
static_assert(sizeof(PendingExport) == 16);

// A vertex stream a draw reads from a pending export, as the stream-convert
// pass converts it. Element words: 0 = guest offset in words (bits 0-15) |
// host offset in words << 16; 1 = the pass's StreamFormat.
struct ExportedStream {
  uint32_t slot = 0;
  uint64_t offset = 0;  // of the stream's first byte in that slot's export buffer
  uint32_t guest_stride = 0;
  uint32_t host_stride = 0;
  uint32_t count = 0;  // vertices the fetch constant holds
  uint32_t elements = 0;
  uint32_t words[8][2] = {};
};

// Why a draw waits for pending exports (kReadNames gives the log's names).
enum class ExportRead : uint32_t { kNone, kVertexStream, kVertexFetch, kIndices, kTexture, kCapacity };
inline constexpr const char* kReadNames[6] = {"none", "vertex stream", "vertex fetch", "indices", "texture", "capacity"};
struct ExportWait {
  ExportRead reason = ExportRead::kNone;
  uint32_t slots = 0;  // bit 0 slot 0, bit 1 slot 1
};

// Bytes of one exported element of guest format `format`: formats of 1 x 1
// blocks with 32, 64 or 128 bits; 0 for every other.
uint32_t MemExportElementBytes(uint32_t format);

// Appends the export streams of `entry`'s export constants (read as
// `constants` sees them) to out[count..], at most kMaxMemExportStreams in
// all; a stream equal to one already held is skipped.
void GatherMemExportStreams(const ShaderCacheEntry* entry, const FloatConstants& constants, MemExportStream* out, uint32_t& count);

// Whether either slot holds pending exports (one comparison per draw).
bool MemExportsPendingLocked();
// Bit s: [address, address + length) overlaps a pending export of slot s.
// Virtual addresses count by their physical address.
uint32_t PendingExportSlots(uint32_t address, uint32_t length);
// True when one pending export holds the whole range: its slot and the
// range's offset in that slot's export buffer. The open slot's newest
// overlapping export decides, else the other slot's.
bool FindExportWindow(uint32_t address, uint32_t length, uint32_t& slot, uint64_t& offset);
// FindExportWindow for the data of vertex fetch constant `fetch_index`
// (0..95) of the device image; never for fetch 95 of an inline-vertex
// draw (`inline_call`, or null).
bool FetchFromExportWindow(const uint8_t* image, const DrawCall* inline_call, uint32_t fetch_index, uint32_t& slot, uint64_t& offset);

// Stream `slot` of the draw when it can be read converted from a pending
// export: the stream-convert pipeline exists, the layout uses the stream,
// it is not an inline-vertex stream, its stride is a multiple of 4 up to
// 1,020, its elements are word copies (8in32) at 4-aligned offsets inside
// the stride, and one pending export holds its whole range.
bool FindExportedStream(VideoState& state, const uint8_t* image, const DrawCall& call, const ShaderRecord& vs,
                        const uint32_t* fetch_strides, const VertexDeclarationRecord& declaration, uint32_t slot,
                        ExportedStream& out);
// Converts every such stream of the draw into the open slot's
// exported-streams buffer and fills `streams`; false only when that buffer
// cannot be made.
bool ConvertExportedStreamsLocked(VideoState& state, const uint8_t* image, const DrawCall& call, const ShaderRecord& vs,
                                  const uint32_t* fetch_strides, const VertexDeclarationRecord& declaration, const Geometry& geometry,
                                  GpuStreams& streams);

// Gives each stream a region of the open slot's export buffer (offsets[i]),
// seeded with the guest bytes and, where older exports overlap, with their
// latest results; fills shared bytes 976 + 16i. False when a buffer cannot
// grow or the upload ring fails.
bool PrepareMemExportLocked(VideoState& state, const MemExportStream* streams, uint32_t count, SharedConstants& shared,
                            uint32_t* offsets);
// The open slot's export buffer, grown to at least `bytes`; null on failure.
plume::RenderBuffer* MemExportBufferLocked(VideoState& state, uint64_t bytes);
// After the draw: copies the regions to the readback buffer and makes them
// pending exports of the open slot.
void FinishMemExportLocked(VideoState& state, const MemExportStream* streams, uint32_t count, const uint32_t* offsets);

// The first of the draw's inputs (vertex streams, vertex fetches, indices,
// textures, export capacity) that would read guest memory a pending export
// is still to write, and the slots holding it.
ExportWait FindMemExportWaitLocked(VideoState& state, const uint8_t* image, const DrawCall& call, const ShaderRecord& vs,
                                   const ShaderRecord* ps, const VertexDeclarationRecord& declaration, const uint32_t* fetch_strides,
                                   const MemExportStream* streams, uint32_t count);
// Until FindMemExportWaitLocked finds nothing: logs the wait (first 8 of
// the run), waits for each slot it names (submitting the open list for the
// open slot) and writes that slot's exports back.
void WaitForMemExportsLocked(VideoState& state, const uint8_t* image, const DrawCall& call, const ShaderRecord& vs,
                             const ShaderRecord* ps, const VertexDeclarationRecord& declaration, const uint32_t* fetch_strides,
                             const MemExportStream* streams, uint32_t count);

// Grows `buffer` to at least `needed` bytes (4 MiB or twice the old size,
// doubled until it fits), retiring the old one; false (capacity 0) when the
// new buffer cannot be made.
bool EnsureBuffer(std::unique_ptr<plume::RenderBuffer>& buffer, uint64_t& capacity, uint64_t needed, const plume::RenderBufferDesc& desc,
                  const char* name);

}  // namespace norvi::gpu
