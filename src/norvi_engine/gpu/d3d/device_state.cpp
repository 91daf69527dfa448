/*
 * Applies the title's state calls to the device block: bindings are stored as given, the
 * hardware-form words are derived from them, and dirty bits record which of those words changed.
 * Binding a surface runs a chain from surface info to viewport to window scissor, each step
 * reading what the one before stored, so the order of the stores matters. Texture, stream and
 * index buffer changes stamp the outgoing resource with the fence counter. Clear, Resolve and the
 * export calls issue no drawing here; they update dirty marks, clear values and fence words. Tile
 * predication is worked out again when target 0, the depth surface or predication changes.
 */
#include "device_state.h"

#include <algorithm>
#include <cmath>

#include "records.h"

namespace norvi::gpu::native {

using guest::Memory;
namespace b = blk;

namespace {

// The format is the four bits 16 to 19 of a colour info word: 0x00050000 gives 5.
uint32_t FormatOfInfo(uint32_t info) { return (info >> 16) & 0xF; }

// Takes over a surface's info word and opens viewport and scissor to its full size. The caller
// must have stored the surface as target 0 or depth first, because SetViewport finds its limits
// through those bindings. With a 1280x720 surface and no tiling match, the 65535 extents come out
// as 1280 and 720.
void SurfaceInfoFrom(Device d, uint32_t surface) {
  const uint32_t info = Memory().Load32(surface + 24);
  const uint32_t m = (info >> 16) & 3;
  // Bits 16 and 17 select the sample setting: 0 gives 0, 1 gives 0x8001, and 2 or 3 gives 0xC003.
  d.SetW(b::kSurfaceMsaa, m == 0 ? 0u : (m == 1 ? 0x8001u : 0xC003u));
  d.SetW(b::kSurfaceInfo, info);
  d.OrDirty(2, Bit(57));
  d.OrDirty(4, Bit(36));
  d.SetW(b::kScissor + 0, 0);
  d.SetW(b::kScissor + 4, 0);
  d.SetW(b::kScissor + 8, 0xFFFF);
  d.SetW(b::kScissor + 12, 0xFFFF);
  SetViewport(d, 0.0f, 0.0f, 65535.0f, 65535.0f, 0.0f, 1.0f);
}

void ColorWriteMask(Device d, uint32_t i) {
  const bool bound = d.W(b::kRenderTargets + 4 * i) != 0;
  // An unbound target gets mask 0 while the title's own mask stays in kKeepColorWrite, so binding
  // a surface later brings it back. Target 1 with a kept mask of 0xF occupies bits 4 to 7.
  d.SetField(b::kColorMask, 4 * i, 4, bound ? (d.W(b::kKeepColorWrite + 4 * i) & 0xF) : 0);
  d.OrDirty(2, Bit(37));
}

// Fractions are cut toward zero and NaN becomes INT32_MIN, by the rules of SaturateToI32.
void ViewportInts(Device d, int32_t* vx, int32_t* vy, int32_t* vw, int32_t* vh) {
  *vx = SaturateToI32(d.F(b::kViewport + 0));
  *vy = SaturateToI32(d.F(b::kViewport + 4));
  *vw = SaturateToI32(d.F(b::kViewport + 8));
  *vh = SaturateToI32(d.F(b::kViewport + 12));
}

void TileMark(Device d) {
  d.OrDirty(4, Bit(36));
  d.OrDirty(2, Bit(3) | Bit(11) | Bit(56) | Bit(57));
  d.OrDirty(3, Bit(31));
}

}  // namespace

// Tells whether the bound surfaces belong to the active tiling. Bit 4 of kFlagA forces a match;
// without bit 5 there is none. Otherwise a bound surface must equal the tiling surface of its
// slot, and an empty slot is no mismatch, so a device with nothing bound matches.
bool TilingMatch(Device d) {
  const uint8_t a = d.B(b::kFlagA);
  if (a & 0x10) return true;
  if (!(a & 0x20)) return false;
  // The fifth pass reads kDepthSurface, which lies directly behind the four target words; the loop
  // depends on that layout.
  for (uint32_t i = 0; i < 5; ++i) {
    const uint32_t bound = d.W(b::kRenderTargets + 4 * i);  // 12616..12632
    if (bound != 0 && bound != d.W(b::kTilingSurfaces + 4 * i)) return false;
  }
  return true;
}

// Stamps a resource on its way out of a binding with the current counter at offset 8. A counter of
// 0 leaves the old stamp in place.
void FenceTag(Device d, uint32_t resource) {
  const uint32_t counter = d.W(b::kFenceCounter);
  // A header the title released while still bound is freed record-heap
  // memory now: its fence word is not written.
  if (resource != 0 && counter != 0 && !records::IsFreedBlock(resource)) Memory().Store32(resource + 8, counter);
}

// Recomputes bit 0 of kFlagA from the predication word, bits 2 and 3 of the same byte,
// kNoTilePredication and the surface bindings. It keeps no watch on these, so it has to run after
// a change to them.
void UpdateTilePredicated(Device d) {
  if (!d) return;
  const uint8_t a = d.B(b::kFlagA);
  bool on;
  if (d.W(b::kPredActive) != 0 || (a & 0x0C) != 0 || d.B(b::kNoTilePredication) != 0) {
    on = false;
  } else {
    on = TilingMatch(d);
  }
  d.SetFlag(b::kFlagA, 0, on);
}

void SetTexture(Device d, uint32_t s, uint32_t t) {
  if (!d || s >= 26) return;
  // Unbinding leaves the slot's fetch words as they were and clears the binding alone.
  if (t != 0) {
    const auto& m = Memory();
    const uint32_t x0 = m.Load32(t + 28), x1 = m.Load32(t + 32), x2 = m.Load32(t + 36),
                   x3 = m.Load32(t + 40), x4 = m.Load32(t + 44), x5 = m.Load32(t + 48);
    // The fetch words are merged, not replaced: bits 10 to 21 of word 0, bit 11 of word 1, bits 19
    // to 30 of word 3 and the low nine bits of word 5 keep the block's values.
    d.SetW(TexSlot(s, 0), (x0 & 0xFFC003FFu) | (d.W(TexSlot(s, 0)) & 0x003FFC00u));
    d.SetW(TexSlot(s, 1), (Physical(x1) & ~0x800u) | (d.W(TexSlot(s, 1)) & 0x800u));
    d.SetW(TexSlot(s, 2), x2);
    d.SetW(TexSlot(s, 3), (x3 & 0x8007FFFFu) | (d.W(TexSlot(s, 3)) & 0x7FF80000u));
    d.SetW(TexSlot(s, 5), (d.W(TexSlot(s, 5)) & 0x1FFu) | Physical(x5 & 0x1FFFFE00u));
    // The sampler's mip clamps are bytes; the fields are 4 bits wide.
    const uint32_t max_mip = std::max<uint32_t>((x4 >> 2) & 0xF, d.B(b::kSamplerMaxMip + s)) & 0xF;
    // The field at bit 2 takes the larger of texture and sampler value, the field at bit 6 the
    // smaller. With texture fields 1 and 8 and sampler bytes 3 and 13 the results are 3 and 8,
    // which contribute 0x20C to word 4.
    const uint32_t min_mip = std::min<uint32_t>((x4 >> 6) & 0xF, d.B(b::kSamplerMinMip + s)) & 0xF;
    d.SetW(TexSlot(s, 4), (d.W(TexSlot(s, 4)) & ~0x3FCu) | (max_mip << 2) | (min_mip << 6));
    // Slot 0 owns bit 31 and slot 25 bit 6.
    d.OrDirty(3, Bit(31 - s));
  }
  const uint32_t old = d.W(b::kTextures + 4 * s);
  d.SetW(b::kTextures + 4 * s, t);
  FenceTag(d, old);
}

void SetStreamSource(Device d, uint32_t i, uint32_t buf, uint32_t offset, uint32_t stride) {
  if (!d || i >= 16) return;
  if (buf != 0) {
    const auto& m = Memory();
    // Streams run downward through the fetch area: stream 0 is vertex fetch constant 95 at offset
    // 1912, stream 15 is constant 80 at 1792. The offset is added to the address and taken off the
    // second word, so the end of the range stays where it was.
    d.SetW(1912 - 8 * i, Physical(m.Load32(buf + 24) + offset));
    d.SetW(1916 - 8 * i, m.Load32(buf + 28) - offset);
    // Three vertex constants share the 24 bytes of one texture slot and so share its dirty bit.
    // Stream 0 gives 95 / 3 = 31 and bit 0; stream 3 gives 92 / 3 = 30 and bit 1.
    d.OrDirty(3, Bit(31 - (95 - i) / 3));
  }
  FenceTag(d, d.W(b::kStreams + 4 * i));
  d.SetW(b::kStreams + 4 * i, buf);
  // Strides are kept in words: 28 bytes are stored as 7. A nonzero stride that differs from the
  // declaration's marks the declaration dirty again, while 0 leaves it alone.
  const uint8_t words = static_cast<uint8_t>(stride / 4);
  d.SetB(b::kStreamStrides + i, words);
  if (words != 0 && words != d.B(b::kDeclStrides + i)) d.OrDirty(2, Bit(19));
}

void SetIndices(Device d, uint32_t ib) {
  if (!d) return;
  FenceTag(d, d.W(b::kIndexBuffer));
  d.SetW(b::kIndexBuffer, ib);
}

void SetVertexDeclaration(Device d, uint32_t decl) {
  if (!d) return;
  d.SetW(b::kVertexDecl, decl);
  d.OrDirty(2, Bit(19));
}

void SetVertexShader(Device d, uint32_t vs) {
  if (!d) return;
  d.SetW(b::kVertexShader, vs);
  d.SetFlag(b::kFlagC, 7, false);
}

void SetPixelShader(Device d, uint32_t ps) {
  if (!d) return;
  d.SetW(b::kPixelShader, ps);
}

// Stores the rectangle as given, then derives the window scissor from the viewport in the block.
// SetViewport calls this again with the stored rectangle, so either call brings the window scissor
// up to date.
void SetScissorRect(Device d, int32_t l, int32_t t, int32_t r, int32_t bo) {
  if (!d) return;
  d.SetW(b::kScissor + 0, static_cast<uint32_t>(l));
  d.SetW(b::kScissor + 4, static_cast<uint32_t>(t));
  d.SetW(b::kScissor + 8, static_cast<uint32_t>(r));
  d.SetW(b::kScissor + 12, static_cast<uint32_t>(bo));
  int32_t vx, vy, vw, vh;
  ViewportInts(d, &vx, &vy, &vw, &vh);
  int32_t x0 = vx, y0 = vy, x1 = WrapAdd(vx, vw), y1 = WrapAdd(vy, vh);
  // With the test off the rectangle is stored but does not narrow the result; it counts on a later
  // call made with the test on.
  if (d.W(b::kKeepScissorTest) != 0) {
    x0 = std::max(x0, l);
    y0 = std::max(y0, t);
    x1 = std::min(x1, r);
    y1 = std::min(y1, bo);
  }
  const auto ux0 = static_cast<uint32_t>(x0), uy0 = static_cast<uint32_t>(y0);
  const auto ux1 = static_cast<uint32_t>(x1), uy1 = static_cast<uint32_t>(y1);
  // Each corner packs x in the low half and y in the high half, 15 bits wide, and keeps bits 15
  // and 31 of the old word. A lower right corner of 1280, 720 adds 0x02D00500.
  d.SetW(b::kWindowScissorTL,
         (d.W(b::kWindowScissorTL) & 0x80008000u) | ((uy0 & 0x7FFF) << 16) | (ux0 & 0x7FFF));
  d.SetW(b::kWindowScissorBR,
         (d.W(b::kWindowScissorBR) & 0x80008000u) | ((uy1 & 0x7FFF) << 16) | (ux1 & 0x7FFF));
}

// Gives the extent viewports are clipped to, from target 0 or else the depth surface. On false the
// outputs are not written, so callers must test the result before they read them.
bool ViewportLimits(Device d, int32_t* xl, int32_t* yl) {
  uint32_t ref = d.W(b::kRenderTargets);
  if (ref == 0) ref = d.W(b::kDepthSurface);
  if (ref == 0) return false;
  if (TilingMatch(d)) {
    *xl = static_cast<int32_t>(d.W(b::kTilingExtentX));
    *yl = static_cast<int32_t>(d.W(b::kTilingExtentY));
  } else {
    // The size word holds width minus one from bit 18 and height minus one in bits 3 to 17:
    // 0x13FC1678 unpacks to 1280 by 720.
    const uint32_t s = Memory().Load32(ref + 36);
    *xl = static_cast<int32_t>((s >> 18) + 1);
    *yl = static_cast<int32_t>(((s >> 3) & 0x7FFF) + 1);
  }
  return true;
}

void SetViewport(Device d, float x, float y, float w, float h, float zmin, float zmax) {
  if (!d) return;
  int32_t xl, yl;
  // With neither target 0 nor a depth surface bound, the call changes nothing.
  if (!ViewportLimits(d, &xl, &yl)) return;
  const int32_t ix = SaturateToI32(x), iy = SaturateToI32(y);
  // Only the far edges are clipped. On a 1280-wide surface, x = 1000 with a width of 65535 ends at
  // 1280 and leaves a width of 280.
  const int32_t right = std::min(WrapAdd(ix, SaturateToI32(w)), xl);
  const int32_t bottom = std::min(WrapAdd(iy, SaturateToI32(h)), yl);
  int32_t pw = static_cast<int32_t>(static_cast<uint32_t>(right) - static_cast<uint32_t>(ix));
  int32_t ph = static_cast<int32_t>(static_cast<uint32_t>(bottom) - static_cast<uint32_t>(iy));
  // An origin past the limit gives a negative extent, such as 1280 - 1300 = -20; the viewport then
  // becomes empty in both directions.
  if (pw < 0 || ph < 0) pw = ph = 0;
  d.SetF(b::kViewportZ + 0, zmin);
  d.SetF(b::kViewportZ + 4, zmax);
  d.SetW(b::kViewportZ + 8, 0);
  d.SetF(b::kViewport + 0, x);
  d.SetF(b::kViewport + 4, y);
  d.SetF(b::kViewport + 8, static_cast<float>(pw));
  d.SetF(b::kViewport + 12, static_cast<float>(ph));
  // Runs after the viewport is stored, because SetScissorRect reads it back from the block.
  SetScissorRect(d, static_cast<int32_t>(d.W(b::kScissor + 0)), static_cast<int32_t>(d.W(b::kScissor + 4)),
                 static_cast<int32_t>(d.W(b::kScissor + 8)), static_cast<int32_t>(d.W(b::kScissor + 12)));
  // The transform is half the size as scale and the centre as offset. For 1280x720 at the origin,
  // x gets 640 and 640, and y gets -360 and 360; the negative scale turns the upward y axis into
  // downward window rows.
  const float hw = static_cast<float>(pw) / 2.0f, hh = static_cast<float>(ph) / 2.0f;
  d.SetF(b::kVportZScale, zmax - zmin);
  d.SetF(b::kVportZOffset, zmin);
  d.SetF(b::kVportXScale, hw);
  d.SetF(b::kVportXOffset, x + hw);
  d.SetF(b::kVportYScale, -hh);
  d.SetF(b::kVportYOffset, y + hh);
  d.OrDirty(2, 0x07E00000ull);
}

// The record is 24 bytes: x, y, width and height as unsigned integers, then the depth range as two
// floats.
void SetViewport(Device d, uint32_t record) {
  if (!d || record == 0) return;
  const auto& m = Memory();
  SetViewport(d, static_cast<float>(m.Load32(record)), static_cast<float>(m.Load32(record + 4)),
              static_cast<float>(m.Load32(record + 8)), static_cast<float>(m.Load32(record + 12)),
              m.LoadF32(record + 16), m.LoadF32(record + 20));
}

void SetSurfaceInfo(Device d, uint32_t surface) {
  if (!d || surface == 0) return;
  SurfaceInfoFrom(d, surface);
}

uint32_t AdjustHighPrecision(uint32_t info, uint32_t state) {
  uint32_t f = FormatOfInfo(info);
  if (f != 2 && f != 3 && f != 10 && f != 12) return info;
  const uint32_t hp = state != 0 ? 1u : 0u;
  // Bit 19 is the top bit of the format field and separates 10 and 12 from 2 and 3, so it shows
  // whether the info already has the wanted form. With state 1, 0x00020000 becomes 0x000A0000;
  // with state 0, 0x000C0000 becomes 0x00030000.
  if (((info >> 19) & 1u) == hp) return info;
  if (hp) {
    f = f == 2 ? 10 : (f == 3 ? 12 : f);
  } else {
    f = f == 10 ? 2 : (f == 12 ? 3 : f);
  }
  return (info & ~0x000F0000u) | (f << 16);
}

void SetRenderTarget(Device d, uint32_t i, uint32_t s) {
  if (!d || i >= 4) return;
  d.SetW(b::kRenderTargets + 4 * i, s);
  uint32_t f = 0;
  if (s != 0) {
    // Depth info sits at index 1, so targets 1 to 3 use indices 2 to 4. Target 1 therefore marks
    // bit 54, while bit 55 belongs to depth.
    const uint32_t k = i == 0 ? 0 : i + 1;
    const uint32_t info = AdjustHighPrecision(Memory().Load32(s + 28), d.W(b::kHighPrecision + 4 * i));
    d.SetW(b::kColorInfo0 + 4 * k, info);
    d.OrDirty(2, Bit(56 - k));
    f = FormatOfInfo(info);
  }
  if (i == 0) {
    d.SetFlag(b::kFlagD, 3, false);
    if (s != 0 && (f == 5 || f == 7 || f == 15)) {
      d.SetFlag(b::kFlagD, 3, true);
      d.OrDirty(2, Bit(20));
    }
    // Target 0 decides the surface info, and depth stands in when it is empty. With both empty the
    // previous info, viewport and scissor stay.
    if (s != 0) {
      SurfaceInfoFrom(d, s);
    } else if (const uint32_t depth = d.W(b::kDepthSurface); depth != 0) {
      SurfaceInfoFrom(d, depth);
    }
    UpdateTilePredicated(d);
  }
  ColorWriteMask(d, i);
}

void SetDepthStencilSurface(Device d, uint32_t s) {
  if (!d) return;
  d.SetW(b::kDepthSurface, s);
  if (s != 0) {
    const auto& m = Memory();
    // A bound target 0 keeps its say over surface info and viewport; the depth surface supplies
    // them only without one.
    if (d.W(b::kRenderTargets) == 0) SurfaceInfoFrom(d, s);
    d.SetW(b::kDepthInfo, m.Load32(s + 28));
    const uint32_t w32 = m.Load32(s + 32);
    d.SetW(b::kHiControl, w32);
    d.SetFlag(b::kFlagC, 5, (w32 & 1u) != 0);
    // Must come after SurfaceInfoFrom, which writes the whole word; this replaces the bits from 18
    // up.
    if (d.Flag(b::kFlagD, 5) && TilingMatch(d)) {
      d.SetW(b::kSurfaceInfo, (d.W(b::kSurfaceInfo) & 0x3FFFFu) | (d.W(b::kHiZBase) << 18));
    }
    UpdateTilePredicated(d);
    // The title's depth and stencil enables are kept apart from the hardware word. Unbinding
    // clears both bits below, and binding a surface restores them from the kept words.
    d.SetField(b::kDepthControl, 1, 1, d.W(b::kKeepZEnable) & 1u);
    d.SetField(b::kDepthControl, 0, 1, d.W(b::kKeepStencilEnable) & 1u);
    d.OrDirty(2, Bit(8) | Bit(11) | Bit(17) | Bit(55));
  } else {
    d.SetW(b::kHiControl, d.W(b::kHiControl) & ~0xFu);
    d.SetFlag(b::kFlagC, 5, false);
    UpdateTilePredicated(d);
    d.SetW(b::kDepthControl, d.W(b::kDepthControl) & ~3u);
    d.OrDirty(2, Bit(8) | Bit(11) | Bit(17));
  }
}

void SetPredication(Device d, uint32_t p) {
  if (!d) return;
  if (p != 0) {
    d.SetW(b::kPredValue, p);
    d.SetFlag(b::kFlagA, 0, false);
    d.SetW(b::kPredActive, 1);
  } else {
    // Cleared first, since UpdateTilePredicated keeps the tile flag off while this word is
    // nonzero.
    d.SetW(b::kPredActive, 0);
    UpdateTilePredicated(d);
    d.SetW(b::kPredValue, 0xFFFFFFFFu);
  }
  d.SetW(b::kWord12888, 0);
  d.SetW(b::kPredication0, p);
  d.SetW(b::kPredication1, 0);
}

void CleanupGprAllocationSetup(Device d) {
  if (!d) return;
  d.OrDirty(2, 0x000013A0001809E8ull);
  d.OrDirty(3, 0x0040000880000000ull);
  d.OrDirty(4, 0x0000000800080000ull);
}

void SetShaderGPRAllocation(Device d, uint32_t flags, uint32_t a, uint32_t bb) {
  if (!d) return;
  if (flags & 1u) {
    d.SetW(b::kGprAlloc, 0);
  } else {
    // Two zero counts select the default 0x00040400, which is 64 in each field. Counts of 96 and
    // 32 give 0x00060200. The mask clears exactly these two seven-bit fields, at bits 12 and 4.
    const uint32_t v = (a == 0 && bb == 0) ? 0x00040400u : (((bb & 0x7F) << 4) | ((a & 0x7F) << 12));
    d.SetW(b::kGprAlloc, (d.W(b::kGprAlloc) & 0xFFF8080Fu) | v);
  }
  CleanupGprAllocationSetup(d);
}

void SetScreenExtentQueryMode(Device d, uint32_t mode) {
  if (!d) return;
  d.SetField(b::kExtentQueryMode, 12, 2, mode & 3);
}

// Drops the title's bindings but leaves the default colour and depth surfaces bound where they
// are. The dropped textures, streams and index buffer are stamped with the fence counter.
void UnsetAll(Device d) {
  if (!d) return;
  for (uint32_t i = 0; i < 4; ++i) {
    if (d.W(b::kRenderTargets + 4 * i) != d.W(b::kDefaultColor)) SetRenderTarget(d, i, 0);
  }
  if (d.W(b::kDepthSurface) != d.W(b::kDefaultDepth)) SetDepthStencilSurface(d, 0);
  d.SetFlag(b::kFlagC, 7, false);
  d.SetW(b::kPixelShader, 0);
  d.SetW(b::kVertexShader, 0);
  d.SetW(b::kVertexDecl, 0);
  d.OrDirty(2, Bit(19));
  FenceTag(d, d.W(b::kIndexBuffer));
  d.SetW(b::kIndexBuffer, 0);
  for (uint32_t i = 0; i < 16; ++i) {
    FenceTag(d, d.W(b::kStreams + 4 * i));
    d.SetW(b::kStreams + 4 * i, 0);
    // An empty stream is recorded with a stride of one word, not 0, and a declaration that expects
    // another stride is marked dirty.
    d.SetB(b::kStreamStrides + i, 1);
    if (d.B(b::kDeclStrides + i) != 1) d.OrDirty(2, Bit(19));
  }
  for (uint32_t s = 0; s < 26; ++s) {
    const uint32_t old = d.W(b::kTextures + 4 * s);
    d.SetW(b::kTextures + 4 * s, 0);
    FenceTag(d, old);
  }
}

void ResetAllState(Device d) {
  if (!d) return;
  for (int k = 0; k < 5; ++k) d.SetDirty(k, ~uint64_t{0});
}

// Clips the requested rectangle against the viewport and, with the test on, the scissor. An empty
// result returns before a flag or dirty bit is touched.
void Clear(Device d, uint32_t flags, const Rect* rect) {
  if (!d) return;
  Rect r;
  if (rect != nullptr) {
    r = *rect;
  } else {
    int32_t xl, yl;
    if (!ViewportLimits(d, &xl, &yl)) return;
    r = Rect{0, 0, xl, yl};
  }
  // Without a depth surface the depth and stencil request, bits 4 to 7, is dropped; if nothing
  // else was asked for, the call ends here.
  if (d.W(b::kDepthSurface) == 0) flags &= 0xFFFFFF0Fu;
  if (flags == 0) return;
  int32_t vx, vy, vw, vh;
  ViewportInts(d, &vx, &vy, &vw, &vh);
  int32_t x0 = std::max(r.x1, vx), y0 = std::max(r.y1, vy);
  int32_t x1 = std::min(WrapAdd(vx, vw), r.x2), y1 = std::min(WrapAdd(vy, vh), r.y2);
  if (d.W(b::kKeepScissorTest) != 0) {
    x0 = std::max(x0, static_cast<int32_t>(d.W(b::kScissor + 0)));
    y0 = std::max(y0, static_cast<int32_t>(d.W(b::kScissor + 4)));
    x1 = std::min(x1, static_cast<int32_t>(d.W(b::kScissor + 8)));
    y1 = std::min(y1, static_cast<int32_t>(d.W(b::kScissor + 12)));
  }
  if (x1 <= x0 || y1 <= y0) return;
  d.SetFlag(b::kFlagD, 0, false);
  // Dirty words are rebuilt, not just added to: the mask decides which pending marks survive and a
  // fixed set is put in. Word 4 keeps bits 38 to 63, loses the rest and gains bit 19.
  d.SetDirty(4, (d.Dirty(4) & 0xFFFFFFC000000000ull) | 0x80000ull);
  d.SetDirty(3, (d.Dirty(3) & 0xFF800003FFFFFFFFull) | 0x0000000800000000ull);
  d.SetDirty(2, (d.Dirty(2) & 0xFC000000001E0000ull) |
                    ((flags & 0xF) ? 0x000013A0001806E0ull : 0x00001380001800E0ull));
  bool any = false;
  uint32_t pass = flags;
  for (int32_t i = 0; i < 4; ++i) {
    if ((flags & (1u << i)) && d.W(b::kRenderTargets + 4 * i) != 0) {
      ClearSurface(d, pass, i, x0, y0, x1, y1);
      // Depth and stencil go along with the first bound target only. Flags 0x33 with targets 0 and
      // 1 bound pass 0x33 for the first and 0x03 for the second.
      pass &= ~0xF0u;
      any = true;
    }
  }
  // A request without colour bits still needs one pass; target -1 makes ClearSurface skip the
  // format lookup.
  if (!(flags & 0xF) && !any) ClearSurface(d, pass, -1, x0, y0, x1, y1);
  d.SetFlag(b::kFlagB, 2, true);
  d.OrDirty(2, Bit(17));
}

void ClearSurface(Device d, uint32_t flags, int32_t target, int32_t x0, int32_t y0, int32_t x1,
                  int32_t y1) {
  if (!d) return;
  uint32_t f = 0;
  if (target >= 0 && target < 4) {
    const uint32_t s = d.W(b::kRenderTargets + 4 * static_cast<uint32_t>(target));
    if (s != 0) f = FormatOfInfo(Memory().Load32(s + 28));
  }
  if (flags & 0x20) d.OrDirty(2, Bit(28));
  if ((flags & 0x30) == 0 && f != 5 && f != 7 && f != 15) {
    const uint32_t info = d.W(b::kSurfaceInfo);
    // The smallest size that earns the extra marks depends on the sample bits of the surface info:
    // 80x16 for 0, 80x8 for 1, and 40x8 when bit 17 is set. The 64-bit differences cannot overflow
    // for extreme coordinates.
    const int64_t min_w = (info & Bit(17)) ? 40 : 80;
    const int64_t min_h = (info & 0x30000u) ? 8 : 16;
    if (int64_t{x1} - x0 >= min_w && int64_t{y1} - y0 >= min_h) d.OrDirty(2, Bit(8) | Bit(28) | Bit(55));
  }
  // Without a tiling match there are no tile rectangles to test, so one mark covers the whole
  // clear.
  if (!TilingMatch(d)) {
    TileMark(d);
    return;
  }
  uint32_t t = d.W(b::kPredValue);
  if (d.Flag(b::kFlagD, 5) && d.Flag(b::kFlagA, 6) && (t & 0x15555555u) != 0) {
    if (flags & 0xF0) TileMark(d);
    // The predication value holds two bits per tile. This clears the lower bit of the pairs for
    // tiles 0 to 14 and leaves the upper ones to decide.
    t &= 0xEAAAAAAAu;
  }
  // The tile area holds 15 rectangles; a larger count from the block is cut.
  const uint32_t count = std::min<uint32_t>(d.W(b::kTileCount), 15);
  for (uint32_t k = 0; k < count; ++k) {
    const int32_t tx = static_cast<int32_t>(d.W(b::kTileRects + 16 * k));
    const int32_t ty = static_cast<int32_t>(d.W(b::kTileRects + 16 * k + 4));
    const int32_t tr = static_cast<int32_t>(d.W(b::kTileRects + 16 * k + 8));
    const int32_t tb = static_cast<int32_t>(d.W(b::kTileRects + 16 * k + 12));
    // Rectangles are half-open, so a clear that ends at x = 640 does not touch a tile that starts
    // there. A tile also needs one of its two bits set: tile 3 looks at bits 6 and 7.
    const bool overlap = tx < x1 && x0 < tr && ty < y1 && y0 < tb;
    const bool live = 2 * k >= 32 || ((t >> (2 * k)) & 3u) != 0;
    if (overlap && live) TileMark(d);
  }
}

uint32_t DepthToFloat20(float z) {
  const uint32_t bits = morvex::util::FloatBits(z);
  if (bits & 0x80000000u) return 0;
  const uint32_t exponent = bits >> 23;
  // Adding 4 rounds before the three low bits are dropped. The result carries bits above the
  // 24-bit form which Resolve shifts or masks away: 1.0 gives 0x07F00000, of which 0xF00000
  // remains.
  if (exponent > 112) return ((bits & 0x7800000u) | (bits + 4)) >> 3;
  // Below the 20-bit form's normal range: shift the mantissa with its
  // implicit one down; shifts past the width give 0.
  const uint32_t mantissa = (bits & 0x7FFFFFu) | 0x800000u;
  // An exponent of 112 shifts by one, so 2^-15 becomes 0x400000 and, after rounding, 0x80000.
  // Larger shifts need the test below because shifting a 32-bit value by 32 or more is undefined.
  const uint32_t shift = 113 - exponent;
  const uint32_t denorm = shift >= 32 ? 0u : (mantissa >> shift);
  return (denorm + 4) >> 3;
}

namespace {
uint32_t SaturateUnit(float v, float scale, uint32_t max) {
  const float s = v * scale;
  if (!(s > 0.0f)) return 0;  // NaN and negatives
  // Tested before the cast, which is undefined for values the integer cannot hold. Values below
  // the limit are truncated: 0.5 with scale 2047 gives 1023.
  if (s >= static_cast<float>(max)) return max;
  return static_cast<uint32_t>(s);
}
}  // namespace

void Resolve(Device d, uint32_t flags, uint32_t dest, float z, uint32_t stencil,
             uint32_t depth_surface) {
  if (!d) return;
  const auto& m = Memory();
  // Flag 0x200 asks for a clear along with the resolve, so the clear words are prepared here. The
  // depth form comes from the given depth surface's format entry, or from bit 16 of the bound
  // depth info when none is given.
  if (flags & 0x200) {
    bool floating;
    if (depth_surface != 0) {
      const uint32_t idx = m.Load8(depth_surface + 11) & 0x3F;
      floating = ((m.Load16(kFormatTableAddr + 2 * idx) >> 8) & 0xF) != 0;
    } else {
      floating = (d.W(b::kDepthInfo) & Bit(16)) != 0;
    }
    uint32_t hi;
    if (floating) {
      const uint32_t depth = DepthToFloat20(z);
      // Depth 1.0 with stencil 0 packs to 0xF0000000, and the coarse depth taken from bits 13 to
      // 23 is 0x780.
      d.SetW(b::kClearDepthStencil, (depth << 8) | (stencil & 0xFF));
      hi = (depth >> 13) & 0x7FF;
    } else {
      d.SetW(b::kClearDepthStencil, (SaturateUnit(z, 16777215.0f, 0xFFFFFF) << 8) | stencil);
      hi = SaturateUnit(z, 2047.0f, 0xFFFFFFFFu);
    }
    const uint32_t hi_func = (d.W(b::kHiControl) >> 5) & 1u;
    // Offset 10562 is the third byte of the big-endian kHiControl word, which is its bits 8 to 15.
    // Bit 11 of the coarse word is set when bit 5 of kHiControl and the stencil match differ.
    const uint32_t eq = stencil == d.B(10562) ? 1u : 0u;
    hi = (hi & ~0x800u) | ((hi_func ^ eq) << 11);
    d.SetW(b::kClearDepthHi, hi);
  }
  d.SetFlag(b::kFlagC, 3, false);
  if (flags & 0x200) d.SetFlag(b::kFlagB, 2, true);
  d.SetFlag(b::kFlagD, 0, false);
  d.SetDirty(4, (d.Dirty(4) & 0xFFFFFFC000000000ull) | 0x80000ull);
  d.SetDirty(3, (d.Dirty(3) & 0xFF8000037FFFFFFFull) | 0x0000000880000000ull);
  uint64_t d2 = (d.Dirty(2) & 0xFC000000001E0000ull) | 0x00001380000989E8ull;
  if (flags & 0x200) d2 |= Bit(17);
  if (dest != 0 && (flags & 7) != 4 && (m.Load32(dest + 28) & 0xC) == 0xC) {
    // The same index mapping as in SetRenderTarget. Source 4 was excluded above, and sources 5 to
    // 7 map past 4 and fail the next test.
    const uint32_t k = (flags & 7) == 0 ? 0 : (flags & 7) + 1;
    if (k <= 4 && FormatOfInfo(d.W(b::kColorInfo0 + 4 * k)) == 1) d2 |= Bit(56 - k);
  }
  d.SetDirty(2, d2);
  d.SetW(b::kResolveWord10776, 0);
  d.SetW(b::kResolveWord10788, 0);
  if (dest != 0) {
    const uint32_t counter = d.W(b::kFenceCounter);
    m.Store32(dest + 8, counter);
    if (counter != 0) m.Store32(dest + 12, counter);
  }
}

void BeginExport(Device d, uint32_t slot, uint32_t r, uint32_t kind) {
  if (!d || r == 0 || slot > 51) return;
  const auto& m = Memory();
  // The low four bits of the resource's first word tell its kind and thereby where its address is
  // kept: kind 3 falls back to a second address word when the first is empty, and kind 1 drops the
  // two low bits.
  const uint32_t nibble = m.Load8(r + 3) & 0xF;
  uint32_t addr;
  if (nibble == 3) {
    addr = m.Load32(r + 32) & 0xFFFFF000u;
    if (addr == 0) addr = m.Load32(r + 48) & 0xFFFFF000u;
  } else if (nibble == 1) {
    addr = m.Load32(r + 24) & ~3u;
  } else {
    addr = m.Load32(r + 24);
  }
  d.SetW(b::kExportSlots + 4 * slot, Physical(addr));
  d.OrDirty(2, Bit(51 - slot));
  // The broader marks are needed only when no export is open yet. They are skipped if the last
  // EndExport left kExportFlag set, unless kind is 10.
  if (d.W(b::kExportCount) == 0 && (kind == 10 || d.W(b::kExportFlag) == 0)) {
    d.OrDirty(2, 0x0000038000080008ull);
  }
  d.SetW(b::kExportKind, kind & 3);
  d.SetW(b::kExportFlag, 0);
  d.SetW(b::kExportCount, d.W(b::kExportCount) + 1);
}

void EndExport(Device d, uint32_t slot, uint32_t r, uint32_t kind) {
  if (!d || slot > 51) return;
  d.SetW(b::kExportSlots + 4 * slot, 0);
  const uint32_t counter = d.W(b::kFenceCounter);
  if (r != 0 && counter != 0) {
    Memory().Store32(r + 8, counter);
    Memory().Store32(r + 12, counter);
  }
  // The count is lowered without a test, so a call must pair with an earlier BeginExport.
  const uint32_t n = d.W(b::kExportCount) - 1;
  d.SetW(b::kExportCount, n);
  // While other exports remain open, or for kind 1, the smaller set is marked. The last export to
  // close marks the wide set, except for kind 2, which marks nothing.
  if (kind == 1 || n != 0) {
    d.OrDirty(2, 0x0000038000080008ull);
  } else if (kind != 2) {
    d.OrDirty(2, 0x000013A0001809E8ull);
    d.OrDirty(3, 0x0040000800000000ull);
    d.OrDirty(4, 0x0000000800080000ull);
  }
  d.SetW(b::kExportFlag, (n == 0 && kind == 1) ? 1u : 0u);
}

void InvalidateConstants(Device d) {
  if (!d) return;
  d.SetFlag(b::kFlagD, 0, false);
  d.SetFlag(b::kFlagB, 2, false);
}

// Unlike FenceTag, this stores a counter of 0 too and does not look for freed headers, so r must
// be a live resource. With both set, the word at offset 12 gets the counter as well.
void TagResourceFence(Device d, uint32_t r, bool both) {
  if (!d || r == 0) return;
  const uint32_t counter = d.W(b::kFenceCounter);
  Memory().Store32(r + 8, counter);
  if (both) Memory().Store32(r + 12, counter);
}

bool TilingBoundSurfaces(Device d) { return d && TilingMatch(d); }

}  // namespace norvi::gpu::native
