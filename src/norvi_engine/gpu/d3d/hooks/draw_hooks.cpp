// Draw, clear and resolve hooks: one guest call becomes one DrawCall (or
// clear, resolve) for the render queue, or for the recorder while the
// device records a guest command buffer. The clear and resolve effects on
// the device block always run, so the title sees its own state.
#include "draw_hooks.h"

#include <cmath>
#include <mutex>
#include <unordered_map>

#include "command_recording.h"
#include "device_state.h"
#include "hook_adapter.h"
#include "latch.h"
#include "records.h"
#include "render_queue_ops.h"

namespace norvi::gpu {

namespace {

using guest::Memory;
using hooks::HostToGuest;

// Builds a DrawCall from each guest draw and sends it through Submit, which prefers the recorder
// over the render queue; ClearShared and ResolveShared make the same choice and then update the
// native device state as well. User-pointer draws carry host pointers into guest memory along with
// checked byte counts. BeginVertices works differently: it hands the title a scratch block to fill
// after the call returns, so its draw goes out as a deferred one whose vertices are read later. It
// also saves the ring write word that EndIndexedVertices puts back.
constexpr uint32_t kScratchBytes = 0x400000;

std::mutex g_vertices_scratch_mutex;
// Holds one block for each device address, made on first use and handed out again by later
// BeginVertices calls. The vertices of one draw are thus overwritten when the title fills the
// block for the next. Access needs the mutex above.
std::unordered_map<uint32_t, uint32_t> g_vertices_scratch;  // device -> scratch block

// Takes draws whose vertex data is already complete. The byte counts cover user-pointer data only
// and are 0 for draws from bound buffers. When the device is not recording and no queue function
// is installed, the draw is dropped silently.
void Submit(uint32_t device, const DrawCall& draw, uint32_t vbytes, uint32_t ibytes) {
  if (IsRecordingCommandBuffer(device)) {
    RecordDraw(device, draw, vbytes, ibytes);
  } else if (QueueOps().queue_draw) {
    QueueOps().queue_draw(device, draw, vbytes, ibytes);
  }
}

void D3DDevice_DrawVertices_hook(uint32_t device, uint32_t primitive, uint32_t start, uint32_t count) {
  // The gate is tested before Submit, so with the gate closed the draw is not recorded either.
  if (!RendererGate()) return;
  DrawCall d;
  d.primitive = primitive;
  d.start_vertex = start;
  d.count = count;
  Submit(device, d, 0, 0);
}

// Common body of the plain and tessellated indexed draws, which differ only in the flag. The base
// vertex stays signed, so it may be negative.
void DrawIndexed(uint32_t device, uint32_t primitive, int32_t base_vertex, uint32_t start_index,
                 uint32_t count, bool tessellated) {
  if (!RendererGate()) return;
  DrawCall d;
  d.primitive = primitive;
  d.indexed = 1;
  d.base_vertex = base_vertex;
  d.start_index = start_index;
  d.count = count;
  d.tessellated = tessellated ? 1 : 0;
  Submit(device, d, 0, 0);
}

void D3DDevice_DrawIndexedVertices_hook(uint32_t device, uint32_t primitive, int32_t base_vertex,
                                        uint32_t start_index, uint32_t count) {
  DrawIndexed(device, primitive, base_vertex, start_index, count, false);
}

void D3DDevice_DrawIndexedTessellatedVertices_hook(uint32_t device, uint32_t primitive,
                                                   int32_t base_vertex, uint32_t start_index,
                                                   uint32_t count) {
  DrawIndexed(device, primitive, base_vertex, start_index, count, true);
}

void D3DDevice_DrawVerticesUP_hook(uint32_t device, uint32_t primitive, uint32_t count,
                                   uint32_t data, uint32_t stride) {
  if (!RendererGate() || data == 0) return;
  uint32_t vbytes;
  // A draw whose stride times count passes 32 bits is dropped whole, not cut short. 100 vertices
  // of 36 bytes give 3600.
  if (!UserPointerBytes(stride, count, &vbytes)) return;
  // Translates the full span, not just its first byte, because the host pointer is used for all of
  // vbytes.
  const uint8_t* host = Memory().Translate(data, vbytes);
  if (host == nullptr) return;
  DrawCall d;
  d.primitive = primitive;
  d.count = count;
  d.up_vertices = host;
  d.up_stride = stride;
  d.up_vertex_count = count;
  Submit(device, d, vbytes, 0);
}

void D3DDevice_DrawIndexedVerticesUP_hook(uint32_t device, uint32_t primitive, uint32_t min_index,
                                          uint32_t vertex_count, uint32_t index_count,
                                          uint32_t index_data, uint32_t index_format,
                                          uint32_t vertex_data, uint32_t stride) {
  if (!RendererGate() || vertex_data == 0 || index_data == 0) return;
  // Bit 2 of the format selects the index width: set means 4-byte indices, clear means 2-byte
  // ones.
  const bool index32 = (index_format & 4) != 0;
  // Vertex count plus the minimum index can pass 32 bits; the sum is taken
  // in 64 bits with the product.
  uint32_t vbytes, ibytes;
  // The vertex span starts at vertex 0 of the user data, not at min_index, since the indices count
  // from there. With min_index 10, 20 vertices and stride 16 it is 30 * 16 = 480 bytes; 60 short
  // indices take 120.
  if (!UserPointerBytes64(uint64_t{stride}, uint64_t{min_index} + vertex_count, &vbytes) ||
      !UserPointerBytes64(index32 ? 4 : 2, index_count, &ibytes)) {
    return;
  }
  const uint8_t* vhost = Memory().Translate(vertex_data, vbytes);
  const uint8_t* ihost = Memory().Translate(index_data, ibytes);
  if (vhost == nullptr || ihost == nullptr) return;
  DrawCall d;
  d.primitive = primitive;
  d.indexed = 1;
  d.count = index_count;
  d.up_indices = ihost;
  d.index32 = index32 ? 1 : 0;
  d.up_vertices = vhost;
  d.up_stride = stride;
  // Counts the skipped leading vertices too, to agree with vbytes. For a non-zero stride the limit
  // checked above already keeps this sum within 32 bits.
  d.up_vertex_count = min_index + vertex_count;
  Submit(device, d, vbytes, ibytes);
}

uint32_t D3DDevice_BeginVertices_hook(uint32_t device, uint32_t primitive, uint32_t count,
                                      uint32_t stride) {
  const uint64_t size = uint64_t{count} * stride;
  // The product is taken in 64 bits so that a huge request cannot wrap to a small one. An empty
  // request or one above 4 MiB returns 0; 262144 vertices of 16 bytes just fit.
  if (size < 1 || size > kScratchBytes) return 0;
  // Device 0 has no block to save the ring word in.
  if (const native::Device dev = native::DeviceAt(device)) {
    dev.SetW(native::blk::kSavedRingWrite, dev.W(native::blk::kRingWrite));
  }
  uint32_t block;
  {
    std::lock_guard lock(g_vertices_scratch_mutex);
    uint32_t& entry = g_vertices_scratch[device];
    // The block is always allocated at full size, so a later, larger request can reuse it. A
    // failed allocation leaves the entry at 0, and the next call tries again.
    if (entry == 0) entry = records::AllocPhysicalBlock(kScratchBytes);
    block = entry;
  }
  if (block == 0) return 0;
  const uint8_t* host = Memory().Translate(block, kScratchBytes);
  if (host == nullptr) return 0;
  DrawCall d;
  d.primitive = primitive;
  d.count = count;
  d.up_vertices = host;
  d.up_stride = stride;
  d.up_vertex_count = count;
  const auto bytes = static_cast<uint32_t>(size);
  // The title has not written its vertices yet, so the draw cannot go through Submit: the deferred
  // form is given the host address and byte count to read from later. Recording is tested before
  // the gate here, so a recording device does not need the gate open.
  if (IsRecordingCommandBuffer(device)) {
    RecordDeferredDraw(device, d, host, bytes);
  } else if (RendererGate()) {
    if (QueueOps().queue_deferred_draw) QueueOps().queue_deferred_draw(device, d, host, bytes);
  } else {
    // Nothing is queued for this call, but the title is about to write to the same block again, so
    // deferred vertices queued earlier are flushed first.
    FlushQueuedDeferredVertices(device);
  }
  // Returned even when no draw was queued, so the title still has memory to write its vertices to.
  return block;
}

// The shader and export hooks go straight to the native routines, with no gate or recording test
// at this level.
void D3DDevice_SetVertexShader_hook(uint32_t device, uint32_t shader) {
  native::SetVertexShader(native::DeviceAt(device), shader);
}
void D3DDevice_SetPixelShader_hook(uint32_t device, uint32_t shader) {
  native::SetPixelShader(native::DeviceAt(device), shader);
}
void D3DDevice_BeginExport_hook(uint32_t device, uint32_t a, uint32_t b, uint32_t c) {
  native::BeginExport(native::DeviceAt(device), a, b, c);
}
void D3DDevice_EndExport_hook(uint32_t device, uint32_t a, uint32_t b, uint32_t c) {
  native::EndExport(native::DeviceAt(device), a, b, c);
}
void D3DDevice_EndIndexedVertices_hook(uint32_t device) {
  if (const native::Device dev = native::DeviceAt(device)) {
    // Puts back the ring write word saved by BeginVertices, which undoes any advance made in
    // between.
    dev.SetW(native::blk::kRingWrite, dev.W(native::blk::kSavedRingWrite));
  }
}

// ---- clears and resolves ----

bool ReadRect(uint32_t address, ClearRect* out) {
  // All 16 bytes must be mapped before any are read, so on failure the output is left untouched
  // and must not be used.
  const uint8_t* p = Memory().Translate(address, 16);
  if (p == nullptr) return false;
  out->x1 = morvex::util::LoadBE32(p);
  out->y1 = morvex::util::LoadBE32(p + 4);
  out->x2 = morvex::util::LoadBE32(p + 8);
  out->y2 = morvex::util::LoadBE32(p + 12);
  return true;
}

void ReadColor(uint32_t address, float* out) {
  for (int i = 0; i < 4; ++i) out[i] = Memory().LoadF32(address + 4 * i);
}

void D3DDevice_ClearF_hook(uint32_t device, uint32_t flags, uint32_t rect_addr, uint32_t color_addr,
                           double depth, uint32_t stencil) {
  ClearRect rect;
  // A zero address and an unreadable one both end as a null rectangle, which means a clear without
  // bounds.
  const bool has_rect = rect_addr != 0 && ReadRect(rect_addr, &rect);
  // Without a colour address the clear uses zero in all four channels.
  float color[4] = {0, 0, 0, 0};
  if (color_addr != 0) ReadColor(color_addr, color);
  ClearShared(device, flags, has_rect ? &rect : nullptr, color, static_cast<float>(depth), stencil,
              false);
}

void D3DDevice_Clear_hook(uint32_t device, uint32_t rect_count, uint32_t rects, uint32_t flags,
                          uint32_t argb, double depth, uint32_t stencil) {
  float color[4];
  ArgbToColor(argb, color);
  const float z = static_cast<float>(depth);
  // Without a list there is a single unbounded clear, and rect_count is ignored. With a list, a
  // count of 0 clears nothing.
  if (rects == 0) {
    ClearShared(device, flags, nullptr, color, z, stencil, false);
    return;
  }
  for (uint32_t i = 0; i < rect_count; ++i) {
    ClearRect rect;
    // Rectangles are 16 bytes apart, so number 2 is at rects + 32. An unreadable one ends the
    // loop, but the clears made before it stay in effect.
    if (!ReadRect(rects + 16 * i, &rect)) return;
    ClearShared(device, flags, &rect, color, z, stencil, false);
  }
}

void D3DDevice_Resolve_hook(uint32_t device, uint32_t flags, uint32_t rect_addr, uint32_t dest,
                            uint32_t point_addr, uint32_t level, uint32_t slice,
                            uint32_t color_addr, double depth, uint32_t stencil,
                            uint32_t params) {
  ClearRect rect;
  const bool has_rect = rect_addr != 0 && ReadRect(rect_addr, &rect);
  // Without a destination point the resolve is placed at 0, 0.
  uint32_t x = 0, y = 0;
  if (point_addr != 0) {
    x = Memory().Load32(point_addr);
    y = Memory().Load32(point_addr + 4);
  }
  ResolveShared(device, flags, has_rect ? &rect : nullptr, dest, x, y, level, slice, color_addr,
                static_cast<float>(depth), stencil, params);
}

}  // namespace

// Drops the map entries without releasing the blocks, so the next BeginVertices on a device
// allocates a new one.
void ResetVerticesScratchForTesting() {
  std::lock_guard lock(g_vertices_scratch_mutex);
  g_vertices_scratch.clear();
}

bool UserPointerBytes(uint32_t stride, uint32_t count, uint32_t* bytes) {
  return UserPointerBytes64(stride, count, bytes);
}

bool UserPointerBytes64(uint64_t a, uint64_t b, uint32_t* bytes) {
  // Both factors fit in 33 bits, so the product fits in 64.
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  // A product of exactly 0xFFFFFFFF still passes. On failure the output is not written.
  if (p > kMaxUserPointerBytes) return false;
  *bytes = static_cast<uint32_t>(p);
  return true;
}

void ArgbToColor(uint32_t argb, float* rgba) {
  // Reorders to red, green, blue, alpha: 0x80FF4020 gives 0xFF, 0x40, 0x20, 0x80.
  const uint32_t bytes[4] = {(argb >> 16) & 0xFF, (argb >> 8) & 0xFF, argb & 0xFF, argb >> 24};
  for (int i = 0; i < 4; ++i) {
    // Placing the byte in the lowest mantissa bits of 1.0 makes f = 1 + b / 2^23. Scaling by about
    // 2^23 / 255 and subtracting the same constant leaves b / 255, with no integer conversion or
    // division.
    const float f = morvex::util::BitsFloat(0x3F800000u | bytes[i]);
    // The fused form rounds once, after the subtraction. A separate product near 32896 would first
    // round to steps of 1/256, about the size of one colour step. Byte 0 gives exactly 0 and byte
    // 255 gives exactly 1.
    rgba[i] = std::fma(32896.50390625f, f, -32896.50390625f);
  }
}

void ClearShared(uint32_t device, uint32_t flags, const ClearRect* rect, const float* color,
                 float depth, uint32_t stencil, bool whole_target) {
  const ClearRect* queued = whole_target ? nullptr : rect;
  // Queueing or recording comes before the native clear, and neither outcome stops the native
  // clear from running.
  if (IsRecordingCommandBuffer(device)) {
    RecordClear(device, flags, queued, color, depth, stencil);
  } else if (RendererGate() && QueueOps().queue_clear) {
    QueueOps().queue_clear(device, flags, queued, color, depth, stencil);
  }
  native::Rect r;
  if (rect != nullptr) {
    // The corners are reinterpreted as signed, so 0xFFFFFFFF reaches the native clear as -1.
    r = native::Rect{static_cast<int32_t>(rect->x1), static_cast<int32_t>(rect->y1),
                     static_cast<int32_t>(rect->x2), static_cast<int32_t>(rect->y2)};
  }
  native::Clear(native::DeviceAt(device), flags, rect != nullptr ? &r : nullptr);
}

void ResolveShared(uint32_t device, uint32_t flags, const ClearRect* rect, uint32_t dest,
                   uint32_t x, uint32_t y, uint32_t level, uint32_t slice, uint32_t color_addr,
                   float depth, uint32_t stencil, uint32_t params) {
  float color[4];
  // Stays null when no colour is given, so the receiver can tell that from black. When set, it
  // points into this stack frame and is valid only until the function returns.
  const float* c = nullptr;
  if (color_addr != 0) {
    ReadColor(color_addr, color);
    c = color;
  }
  if (IsRecordingCommandBuffer(device)) {
    RecordResolve(device, flags, rect, dest, x, y, level, slice, c, depth, stencil);
  } else if (RendererGate() && QueueOps().queue_resolve) {
    QueueOps().queue_resolve(device, flags, rect, dest, x, y, level, slice, c, depth, stencil);
  }
  // Runs whether or not the resolve was queued. Only this call receives params, while the
  // rectangle, point, level, slice and colour go only to the queue or recorder.
  native::Resolve(native::DeviceAt(device), flags, dest, depth, stencil, params);
}

}  // namespace norvi::gpu

// Exported entries.
using norvi::gpu::hooks::HostToGuest;
namespace ng = norvi::gpu;
NORVI_ENTRY(D3DDevice_DrawVertices, HostToGuest<&ng::D3DDevice_DrawVertices_hook>)
NORVI_ENTRY(D3DDevice_DrawIndexedVertices, HostToGuest<&ng::D3DDevice_DrawIndexedVertices_hook>)
NORVI_ENTRY(D3DDevice_DrawIndexedTessellatedVertices,
            HostToGuest<&ng::D3DDevice_DrawIndexedTessellatedVertices_hook>)
NORVI_ENTRY(D3DDevice_DrawVerticesUP, HostToGuest<&ng::D3DDevice_DrawVerticesUP_hook>)
NORVI_ENTRY(D3DDevice_DrawIndexedVerticesUP, HostToGuest<&ng::D3DDevice_DrawIndexedVerticesUP_hook>)
NORVI_ENTRY(D3DDevice_BeginVertices, HostToGuest<&ng::D3DDevice_BeginVertices_hook>)
NORVI_ENTRY(D3DDevice_SetVertexShader, HostToGuest<&ng::D3DDevice_SetVertexShader_hook>)
NORVI_ENTRY(D3DDevice_SetPixelShader, HostToGuest<&ng::D3DDevice_SetPixelShader_hook>)
NORVI_ENTRY(D3DDevice_BeginExport, HostToGuest<&ng::D3DDevice_BeginExport_hook>)
NORVI_ENTRY(D3DDevice_EndExport, HostToGuest<&ng::D3DDevice_EndExport_hook>)
NORVI_ENTRY(D3DDevice_EndIndexedVertices, HostToGuest<&ng::D3DDevice_EndIndexedVertices_hook>)
NORVI_ENTRY(D3DDevice_ClearF, HostToGuest<&ng::D3DDevice_ClearF_hook>)
NORVI_ENTRY(D3DDevice_Clear, HostToGuest<&ng::D3DDevice_Clear_hook>)
NORVI_ENTRY(D3DDevice_Resolve, HostToGuest<&ng::D3DDevice_Resolve_hook>)
