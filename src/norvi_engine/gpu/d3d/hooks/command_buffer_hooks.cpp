// Guest command-buffer hooks: begin and end a recording, run a buffer.
#include <algorithm>
#include <cstring>

#include "command_recording.h"
#include "device_state.h"
#include "fences.h"
#include "hook_adapter.h"
#include "latch.h"
#include "callbacks.h"
#include "records.h"
#include "render_queue_ops.h"

namespace norvi::gpu {
namespace {

namespace n = native;
namespace b = native::blk;
using guest::Memory;

constexpr uint32_t kOutOfMemory = 0x8007000E;

void SetModeBit(uint32_t cb, unsigned bit, bool on) {
  const uint32_t w = Memory().Load32(cb + 108);
  Memory().Store32(cb + 108, on ? (w | (1u << bit)) : (w & ~(1u << bit)));
}

// Prepares the device block and the buffer header, and calls BeginRecording last, once both are
// set up. The unnamed fifth parameter is ignored but keeps tiles and tile_count in their argument
// positions.
uint32_t D3DDevice_BeginCommandBuffer_hook(uint32_t device, uint32_t cb, uint32_t flags, uint32_t masks,
                                           uint32_t, uint32_t tiles, uint32_t tile_count) {
  FlushQueuedDeferredVertices(device);
  const n::Device d = n::DeviceAt(device);
  if (!d || cb == 0) return 0;
  const auto& m = Memory();
  m.Store32(cb + 108, (m.Load32(cb + 108) & ~0xFu) | 2u);
  // A fence left in the header is waited on before the buffer is reused. This has to come before
  // the recording starts, because a kick during a recording does not advance the fence.
  if (const uint32_t fence = m.Load32(cb + 8); fence != 0) {
    n::BlockOnFence(n::GlobalDevice(), fence);
    m.Store32(cb + 8, 0);
  }
  d.SetW(b::kRecordingCmdBuffer, cb);
  m.Store32(cb + 108, m.Load32(cb + 108) & ~0x70u);
  for (uint32_t off = 112; off < 136; off += 4) m.Store32(cb + off, 0);
  m.Store32(cb + 144, 0);
  d.SetW(15136, 8);
  // End reads this bit: clear means the recording is open, set makes End return kOutOfMemory.
  d.SetFlag(b::kFlagB, 5, false);
  d.SetW(15124, 0);
  d.SetW(15120, m.Load32(cb + 168));
  std::memset(d.host + 13728, 0, 24);
  n::RewindRing(d);
  // Stores two copies of ten mask words, zeros when masks is null. Read as five 64-bit values, the
  // copy at cb + 24 supplies the dirty bits at the end.
  for (uint32_t k = 0; k < 10; ++k) {
    const uint32_t v = masks ? m.Load32(masks + 4 * k) : 0;
    m.Store32(cb + 24 + 4 * k, v);
    m.Store32(cb + 64 + 4 * k, v);
  }
  d.SetW(b::kCmdBufferMode, (flags & 8u) ? 0xFFFFFFFFu : 0x00400000u);
  m.Store32(cb + 120, 0);
  // All six option bits are cleared first so that none survives from an earlier recording; 11, 12
  // and 17 are set further down when the flags ask for them.
  for (unsigned bit : {7u, 10u, 11u, 12u, 15u, 17u}) SetModeBit(cb, bit, false);
  SetModeBit(cb, 7, flags & 0x10u);
  SetModeBit(cb, 10, flags & 0x08u);
  SetModeBit(cb, 15, flags & 0x20u);
  morvex::util::StoreBE64(d.host + b::kFlagWord40, 0);
  d.SetB(b::kFlagD, d.B(b::kFlagD) & ~0x30);
  d.SetB(b::kFlagA, d.B(b::kFlagA) & ~0x78);
  if (flags & 3u) {
    // If both low flags are given, 2 wins.
    if (flags & 2u) {
      SetModeBit(cb, 11, true);
      d.SetFlag(b::kFlagA, 3, true);
    } else {
      SetModeBit(cb, 12, true);
    }
    d.SetB(b::kFlagA, d.B(b::kFlagA) | 0x30);
    // The block holds 15 tiles.
    const uint32_t nt = std::min<uint32_t>(tiles ? tile_count : 0, 15);
    d.SetW(b::kTileCount, nt);
    uint32_t ex = 0, ey = 0;
    for (uint32_t k = 0; k < nt; ++k) {
      for (uint32_t w = 0; w < 4; ++w) d.SetW(b::kTileRects + 16 * k + 4 * w, m.Load32(tiles + 16 * k + 4 * w));
      // Left and top are rounded down to multiples of 32, so 100 becomes 96; the rectangle copied
      // above stays exact.
      d.SetW(b::kTileWords + 8 * k, m.Load32(tiles + 16 * k) & ~31u);
      d.SetW(b::kTileWords + 8 * k + 4, m.Load32(tiles + 16 * k + 4) & ~31u);
      ex = std::max(ex, m.Load32(tiles + 16 * k + 8));
      ey = std::max(ey, m.Load32(tiles + 16 * k + 12));
    }
    d.SetW(b::kTilingExtentX, ex);
    d.SetW(b::kTilingExtentY, ey);
    d.SetW(13364, 0);
    d.SetW(12896, 2);
    if (flags & 0x40u) {
      d.SetB(b::kFlagD, d.B(b::kFlagD) | ((flags & 0x80u) ? 0x30 : 0x20));
      const uint32_t ms = (d.W(b::kSurfaceInfo) >> 16) & 3;
      const uint32_t tw = ms <= 1 ? 32 : 16, tw_shift = ms <= 1 ? 5 : 4;
      const uint32_t row_shift = ms == 0 ? 4 : 3, granule = ms <= 1 ? 80 : 40;
      const uint32_t pitch = (ex + tw - 1) / tw * tw;
      // Each base is a column plus a row times the cells per row. With ms 0 and an extent of 1280
      // the pitch is 1280, or 40 cells of 32, so a rectangle at (0, 256) starts at 0 + 16 * 40 =
      // 640.
      for (uint32_t k = 0; k < nt; ++k) {
        d.SetW(13288 + 4 * k, (d.W(b::kTileRects + 16 * k) >> tw_shift) +
                                  (d.W(b::kTileRects + 16 * k + 4) >> row_shift) * (pitch / tw));
      }
      d.SetW(b::kHiZBase, pitch);
      // The low 18 bits, which include the ms field read above, stay; the pitch replaces those
      // above them.
      d.SetW(b::kSurfaceInfo, (d.W(b::kSurfaceInfo) & 0x3FFFFu) | (pitch << 18));
      d.OrDirty(2, n::Bit(8));
      // Rounds up to whole granules: with a granule of 80, an extent of 1300 gives 1360.
      d.SetW(13352, (ex + granule - 1) / granule * granule);
      uint64_t w40 = morvex::util::LoadBE64(d.host + b::kFlagWord40);
      const bool clear = !(d.B(b::kFlagD) & 0x20) && ((d.W(b::kBlendState) >> 17) & 7) == 2;
      w40 = clear ? (w40 & ~n::Bit(8)) : (w40 | n::Bit(8));
      morvex::util::StoreBE64(d.host + b::kFlagWord40, w40);
      SetModeBit(cb, 17, true);
    }
  }
  if (flags & 4u) {
    d.SetFlag(b::kFlagA, 6, true);
    d.SetW(12880, (d.W(b::kDepthControl) >> 4) & 7);
    if (d.B(b::kFlagD) & 0x20) {
      uint64_t w40 = morvex::util::LoadBE64(d.host + b::kFlagWord40) | n::Bit(37);
      if (d.W(13352) != (d.W(b::kSurfaceInfo) & 0x3FFF)) w40 |= n::Bit(57);
      morvex::util::StoreBE64(d.host + b::kFlagWord40, w40);
    }
  }
  d.SetW(b::kPredActive, 0);
  n::UpdateTilePredicated(d);
  d.SetW(b::kPredValue, 0xFFFFFFFFu);
  d.SetW(b::kWord12888, 0);
  d.SetW(b::kPredication0, 0);
  d.SetW(b::kPredication1, 0);
  std::memset(d.host + b::kFetch, 0, 768);
  // Bits set in the caller's masks end up clear and the others dirty, so null masks mark
  // everything dirty.
  for (int k = 0; k < 5; ++k) d.SetDirty(k, ~morvex::util::LoadBE64(m.Translate(cb + 24 + 8 * k, 8)));
  BeginRecording(device, cb);
  return 0;
}

uint32_t D3DDevice_EndCommandBuffer_hook(uint32_t device) {
  FlushQueuedDeferredVertices(device);
  const n::Device d = n::DeviceAt(device);
  if (!d) return 0;
  const bool was_open = !d.Flag(b::kFlagB, 5);
  const uint32_t cb = d.W(b::kRecordingCmdBuffer);
  const auto& m = Memory();
  if (cb != 0) {
    const uint32_t mode = m.Load32(cb + 108);
    // Bit 15, set by Begin from flag 0x20, drops the pending dirty bits before UnsetAll runs.
    if (mode & (1u << 15)) {
      for (int k = 0; k < 5; ++k) d.SetDirty(k, 0);
    }
    n::UnsetAll(d);
    if (mode & (1u << 12)) m.Store32(cb + 120, 0);
    d.SetW(b::kRecordingCmdBuffer, 0);
    // Must be read before RewindRing below moves the write pointer back to the start.
    const uint32_t p = d.W(b::kRingWrite) + 4;
    m.Store32(cb + 136, p);
    m.Store32(cb + 140, d.W(b::kRingEnd));
    m.Store32(cb + 144, n::Physical(p) | 0xC0000000u);
    m.Store32(cb + 108, (m.Load32(cb + 108) & ~0xFu) | (was_open ? 1u : 7u));
  } else {
    n::UnsetAll(d);
    d.SetW(b::kRecordingCmdBuffer, 0);
  }
  n::RewindRing(d);
  // With the bit set again, a second End without a Begin returns kOutOfMemory.
  d.SetFlag(b::kFlagB, 5, true);
  return was_open ? 0u : kOutOfMemory;
}

void D3DDevice_RunCommandBuffer_hook(uint32_t device, uint32_t cb) {
  if (cb == 0) return;
  // Inside a recording the run is itself recorded; otherwise it is queued, after the ready
  // callbacks have run.
  if (IsRecordingCommandBuffer(device)) {
    RecordRun(device, cb);
  } else {
    RunReadyCallbacks();
    QueueRunCommandBuffer(device, cb);
  }
}

}  // namespace
}  // namespace norvi::gpu

using norvi::gpu::hooks::HostToGuest;
namespace ng = norvi::gpu;
NORVI_ENTRY(D3DDevice_BeginCommandBuffer, HostToGuest<&ng::D3DDevice_BeginCommandBuffer_hook>)
NORVI_ENTRY(D3DDevice_EndCommandBuffer, HostToGuest<&ng::D3DDevice_EndCommandBuffer_hook>)
NORVI_ENTRY(D3DDevice_RunCommandBuffer, HostToGuest<&ng::D3DDevice_RunCommandBuffer_hook>)
