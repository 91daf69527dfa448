// Predicated tiling and the whole-frame present.
#include <algorithm>
#include <cstring>

#include "command_recording.h"
#include "device_state.h"
#include "draw_hooks.h"
#include "fences.h"
#include "hook_adapter.h"
#include "latch.h"
#include "render_queue_ops.h"
#include "state_handlers.h"
#include "swap.h"

namespace norvi::gpu {
namespace {

namespace n = native;
namespace b = native::blk;
using guest::Memory;

// A guest address, passed on as it is; both tiling hooks load their viewport from it.
constexpr uint32_t kViewportRecord = 0x820031D0;
constexpr uint32_t kMaxTiles = 15;  // the block's tile area

// Words 0 to 5 hold the viewport and 6 to 9 the scissor, kept as raw bits so that the floats come
// back unchanged.
struct SavedView {
  uint32_t words[10];
};
SavedView SaveView(n::Device d) {
  SavedView v;
  for (uint32_t i = 0; i < 6; ++i) v.words[i] = d.W(b::kViewport + 4 * i);
  for (uint32_t i = 0; i < 4; ++i) v.words[6 + i] = d.W(b::kScissor + 4 * i);
  return v;
}
void RestoreView(n::Device d, const SavedView& v) {
  // Restoring goes through the setters instead of writing the block directly, so their other work
  // on the device state happens too.
  n::SetViewport(d, morvex::util::BitsFloat(v.words[0]), morvex::util::BitsFloat(v.words[1]), morvex::util::BitsFloat(v.words[2]),
                 morvex::util::BitsFloat(v.words[3]), morvex::util::BitsFloat(v.words[4]), morvex::util::BitsFloat(v.words[5]));
  n::SetScissorRect(d, static_cast<int32_t>(v.words[6]), static_cast<int32_t>(v.words[7]),
                    static_cast<int32_t>(v.words[8]), static_cast<int32_t>(v.words[9]));
}
// The callback is optional, and without it the tile list is dropped. EndTiling passes an empty
// list to close the one BeginTiling queued.
void QueueTiles(const ClearRect* rects, uint32_t count, uint32_t w, uint32_t h) {
  if (QueueOps().queue_tiles) QueueOps().queue_tiles(rects, count, w, h);
}
void ReadColor(uint32_t address, float* out) {
  for (int i = 0; i < 4; ++i) out[i] = address ? Memory().LoadF32(address + 4 * i) : 0.0f;
}

void D3DDevice_BeginTiling_hook(uint32_t device, uint32_t, uint32_t count, uint32_t rects, uint32_t color) {
  const n::Device d = n::DeviceAt(device);
  if (!d) return;
  // More tiles than the block holds are cut to its 15-tile area.
  ClearRect tiles[kMaxTiles];
  uint32_t nt = 0;
  if (rects != 0) {
    for (uint32_t i = 0; i < count && nt < kMaxTiles; ++i) {
      const uint32_t a = rects + 16 * i;
      // The tiles read before the address wrapped are kept.
      if (a < rects) break;  // wrapped to 0
      tiles[nt++] = {Memory().Load32(a), Memory().Load32(a + 4), Memory().Load32(a + 8), Memory().Load32(a + 12)};
    }
  }
  uint32_t ex = 0, ey = 0;
  for (uint32_t i = 0; i < nt; ++i) {
    ex = std::max(ex, tiles[i].x2);
    ey = std::max(ey, tiles[i].y2);
  }
  // Vertices deferred so far are flushed before the new tile list is queued, so they stay ahead of
  // it. While recording, neither step happens, but the block is still filled in below.
  if (!IsRecordingCommandBuffer(device)) {
    FlushQueuedDeferredVertices(device);
    QueueTiles(tiles, nt, ex, ey);
  }
  d.SetW(b::kTileCount, nt);
  uint32_t tw = 0, th = 0;
  for (uint32_t i = 0; i < nt; ++i) {
    d.SetW(b::kTileRects + 16 * i, tiles[i].x1);
    d.SetW(b::kTileRects + 16 * i + 4, tiles[i].y1);
    d.SetW(b::kTileRects + 16 * i + 8, tiles[i].x2);
    d.SetW(b::kTileRects + 16 * i + 12, tiles[i].y2);
    // Tile origins are rounded down to a multiple of 32 and sizes are measured from there: a tile
    // from 300 to 620 starts at 288 and is 332 wide. tw and th end up as the largest such width
    // and height.
    d.SetW(b::kTileWords + 8 * i, tiles[i].x1 & ~31u);
    d.SetW(b::kTileWords + 8 * i + 4, tiles[i].y1 & ~31u);
    tw = std::max(tw, tiles[i].x2 - (tiles[i].x1 & ~31u));
    th = std::max(th, tiles[i].y2 - (tiles[i].y1 & ~31u));
  }
  d.SetW(0x342C, ex);
  d.SetW(0x3430, ey);
  d.SetW(0x3434, 0);
  // Unless bit 0x20 is set, one rectangle at the origin, large enough for the biggest tile, is
  // cleared. The view is opened wide for this and then put back.
  if (!(d.B(b::kFlagD) & 0x20)) {
    const SavedView saved = SaveView(d);
    n::SetViewport(d, kViewportRecord);
    n::SetScissorRect(d, 0, 0, 0xFFFF, 0xFFFF);
    float c[4];
    ReadColor(color, c);
    const ClearRect r{0, 0, tw, th};
    ClearShared(device, 0x3F, &r, c, 0.0f, 0, true);
    RestoreView(d, saved);
  }
  if (color != 0) {
    // The colour is copied as raw guest bytes, because EndTiling passes device + 0x3440 on as a
    // guest address. The eight bytes zeroed after it are the depth float and the word used with
    // it.
    if (const uint8_t* src = Memory().Translate(color, 16)) std::memcpy(d.host + 0x3440, src, 16);
  } else {
    std::memset(d.host + 0x3440, 0, 16);
  }
  std::memset(d.host + 0x3450, 0, 8);
  const uint32_t rt0 = d.W(b::kRenderTargets);
  // EndTiling takes the surface size from this word; the depth surface stands in when there is no
  // colour target 0.
  d.SetW(0x3264, rt0 != 0 ? rt0 : d.W(b::kDepthSurface));
  for (uint32_t i = 0; i < 5; ++i) d.SetW(b::kTilingSurfaces + 4 * i, d.W(b::kRenderTargets + 4 * i));
  d.SetFlag(b::kFlagA, 5, true);
  d.SetW(0x325C, 0);
  d.SetW(0x3260, 2);
  n::UpdateTilePredicated(d);
  d.SetW(b::kPredValue, 0xFFFFFFFFu);
  d.SetW(b::kWord12888, 0);
  d.SetW(b::kPredication0, 0);
  d.SetW(b::kPredication1, 0);
  n::KickOff(device);
  n::SetViewport(d, kViewportRecord);
  n::ResetAllState(d);
}

uint32_t D3DDevice_EndTiling_hook(uint32_t device, uint32_t, uint32_t, uint32_t dest, uint32_t color) {
  const n::Device d = n::DeviceAt(device);
  if (!d) return 0;
  // The count is clamped again because it is read back from the block, and the tile area ends
  // after 15 entries.
  const uint32_t nt = std::min(d.W(b::kTileCount), kMaxTiles);
  if (dest != 0 && nt != 0) {
    const uint32_t surface = d.W(0x3264);
    const uint32_t size = surface ? Memory().Load32(surface + 0x24) : 0;
    // Width minus one is stored from bit 18 up and height minus one in bits 3 to 17. Fields of
    // 1279 and 719 therefore give 1280 by 720.
    const uint32_t sw = surface ? (size >> 18) + 1 : 1, sh = surface ? ((size >> 3) & 0x7FFF) + 1 : 1;
    for (uint32_t i = 1; i <= nt; ++i) {
      const uint32_t k = i - 1;
      ClearRect r{d.W(b::kTileRects + 16 * k), d.W(b::kTileRects + 16 * k + 4), d.W(b::kTileRects + 16 * k + 8),
                  d.W(b::kTileRects + 16 * k + 12)};
      // A tile that ends exactly at the surface edge is extended to a multiple of 8, so 1366
      // becomes 1368. Inner edges stay as they are, since growing them would overlap the next
      // tile.
      if (r.x2 == sw) r.x2 = (r.x2 + 7) & ~7u;
      if (r.y2 == sh) r.y2 = (r.y2 + 7) & ~7u;
      // Each tile owns two predication bits: the third gets 0x30 and the fifteenth 0x30000000,
      // which still fits in the word.
      n::SetPredication(d, 3u << (2 * k));
      n::SetRenderState(d, 97, (d.B(b::kFlagD) & 0x20) ? 0 : 2);
      const uint32_t px = d.W(b::kTileWords + 8 * k), py = d.W(b::kTileWords + 8 * k + 4);
      // Resolves before the last pass the values saved by BeginTiling; the last passes the
      // caller's colour with 1.0 and 0.
      if (i < nt) {
        ResolveShared(device, 0x300, &r, dest, px, py, 0, 0, device + 0x3440, d.F(0x3450), d.W(0x3454), 0);
      } else {
        ResolveShared(device, 0x300, &r, dest, px, py, 0, 0, color, 1.0f, 0, 0);
      }
    }
  }
  n::SetPredication(d, 0);
  n::SetRenderState(d, 97, 2);
  if (d.W(b::kTileCount) != 1) {
    n::SetPredication(d, 0x80000000u);
    n::SetPredication(d, 0);
  }
  n::KickOff(device);
  // Bit 0x20 is dropped here, so skipping the clear lasts for one tiling pass only.
  d.SetB(b::kFlagD, d.B(b::kFlagD) & ~0x30);
  d.SetFlag(b::kFlagA, 5, false);
  d.SetW(0x3264, 0);
  d.SetW(0x325C, 0);
  n::UpdateTilePredicated(d);
  d.SetW(b::kPredValue, 0xFFFFFFFFu);
  d.SetW(b::kWord12888, 0);
  d.SetW(b::kPredication0, 0);
  d.SetW(b::kPredication1, 0);
  // The flag is kept in a local because it is cleared at once but tested again below. On overflow
  // the ring is rewound instead of fenced, the state is reset and the caller gets E_OUTOFMEMORY.
  const bool overflow = d.Flag(b::kFlagB, 5);
  if (overflow) {
    d.SetFlag(b::kFlagB, 5, false);
    n::RewindRing(d);
  } else {
    n::SetFence(device);
  }
  n::SetViewport(d, kViewportRecord);
  if (!IsRecordingCommandBuffer(device)) QueueTiles(nullptr, 0, 0, 0);
  if (overflow) {
    n::ResetAllState(d);
    return 0x8007000E;
  }
  return 0;
}

void D3DDevice_Present_hook(uint32_t device) {
  const n::Device d = n::DeviceAt(device);
  if (!d) return;
  FlushQueuedDeferredVertices(device);
  // The view is saved before render target 0 is replaced and restored only after the kick-off.
  const SavedView saved = SaveView(d);
  n::SetRenderTarget(d, 0, d.W(b::kDefaultColor));
  n::SetPredication(d, 0);
  d.SetFlag(b::kFlagB, 4, true);
  // Without a front buffer the resolve is skipped, but the swap still takes place.
  if (const uint32_t fb = d.W(b::kFrontBuffer); fb != 0) {
    ResolveShared(device, 0, nullptr, fb, 0, 0, 0, 0, 0, 1.0f, 0, 0);
  }
  n::KickOff(device);
  RestoreView(d, saved);
  n::Swap(device, d.W(b::kFrontBuffer), device + 0x3618);
}

}  // namespace
}  // namespace norvi::gpu

using norvi::gpu::hooks::HostToGuest;
namespace ng = norvi::gpu;
NORVI_ENTRY(D3DDevice_BeginTiling, HostToGuest<&ng::D3DDevice_BeginTiling_hook>)
NORVI_ENTRY(D3DDevice_EndTiling, HostToGuest<&ng::D3DDevice_EndTiling_hook>)
NORVI_ENTRY(D3DDevice_Present, HostToGuest<&ng::D3DDevice_Present_hook>)
