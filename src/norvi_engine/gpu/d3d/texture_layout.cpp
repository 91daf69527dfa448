/*
 * Works out where a texture's bytes lie: sizes from plain dimensions before a header exists, and
 * pitches, sizes and addresses from the six fetch words of a header in guest memory. Both halves
 * share the format facts (bits per texel, block size, pitch unit) and the same mip rule: round to
 * powers of two, halve per level, align, then round up to 4096 bytes. FindTextureSize and
 * SubresourceLayout must stay in step, or a computed address would leave the storage that was
 * sized for it.
 */
#include "texture_layout.h"

#include <algorithm>

#include "../guest/guest_memory.h"

namespace norvi::gpu::native {

using guest::Memory;

uint32_t Clz32(uint32_t x) { return x == 0 ? 32u : static_cast<uint32_t>(__builtin_clz(x)); }
// Rounds up: 1 gives 0, 5 and 8 give 3. Zero wraps to all ones and gives 32, which Pow2 turns into
// 0 instead of making an undefined shift.
uint32_t CeilLog2(uint32_t x) { return 32u - Clz32(x - 1u); }
uint32_t BitCount(uint32_t x) { return 32u - Clz32(x); }
uint32_t Pow2(uint32_t e) { return e > 31 ? 0u : (1u << e); }

uint32_t BitsPerTexel(uint32_t format) {
  // Each table entry is two bytes and only the low one holds the bit count; the mask keeps the
  // index within 64 entries.
  return Memory().Load16(kFormatTable + 2 * (format & 0x3F)) & 0xFF;
}

void BlockSize(uint32_t format, uint32_t* bw, uint32_t* bh) {
  uint32_t w = 1, h = 1;
  switch (format) {
    case 11: case 12: case 40: w = 2; h = 1; break;
    case 18: case 19: case 20:
    case 49: case 51: case 52: case 53: case 58: case 59: case 60: case 61: w = 4; h = 4; break;
    case 39: case 44: w = 4; h = 1; break;
    default: break;
  }
  *bw = w;
  *bh = h;
}

// Pitch alignment counted in blocks. A linear row is padded to 256 bytes: a 32-bit texel takes 4
// bytes, so the unit is 64 blocks. Blocks under one byte, which would divide by zero, and blocks
// of 9 bytes or more use 32, as tiled textures do.
uint32_t RowUnit(bool tiled, uint32_t bw, uint32_t bh, uint32_t bpp) {
  if (tiled) return 32;
  const uint32_t e = bw * bpp * bh;
  if (e / 8 == 0 || e > 71) return 32;
  return 256 / (e / 8);
}

namespace {
struct FormatFacts {
  uint32_t bpp, bw, bh, f;
};
FormatFacts Facts(uint32_t format, bool tiled) {
  FormatFacts x{};
  x.bpp = BitsPerTexel(format);
  BlockSize(format, &x.bw, &x.bh);
  x.f = RowUnit(tiled, x.bw, x.bh, x.bpp);
  return x;
}
// Row alignment in texel rows: one block for dimension 0, 32 blocks otherwise, so 4x4 blocks align
// to 128 rows.
uint32_t RowCountUnit(const FormatFacts& x, uint32_t dimension) {
  return dimension == 0 ? x.bh : x.bh * 32;
}
}  // namespace

TextureSize FindTextureSize(uint32_t width, uint32_t height, uint32_t depth, uint32_t levels,
                            uint32_t format, uint32_t dim, bool tiled, bool packed,
                            uint32_t border, uint32_t pitch_bytes) {
  TextureSize r;
  const FormatFacts x = Facts(format, tiled);
  const uint32_t rcu = RowCountUnit(x, dim);
  const uint32_t b2 = 2 * border;
  const bool array = depth > 1 && dim == 1;
  const bool sliced = array || dim == 3;
  // Layers of an array or of dim 3 are laid out as separate slices and multiplied in at the end,
  // so the per-level depth starts at 1 for them.
  uint32_t d0 = sliced ? 1 : depth;
  // The exponent is taken without the border, then raised by it: width 130 with border 1 gives 1 +
  // 7 = 8, a 256-texel level.
  uint32_t lw = border + CeilLog2(width - b2);
  uint32_t lh = border + CeilLog2(height - b2);
  const uint32_t ld = dim == 2 ? border + CeilLog2(d0 - b2) : 0;
  const uint32_t pw = Pow2(lw), ph = Pow2(lh), pd = Pow2(ld);
  const uint32_t dz = dim == 2 ? d0 - b2 : 1;

  uint32_t W, H, D;
  // A packed texture with a side of 16 or less lies wholly in the mip tail, so its base is sized
  // by the rounded dimensions. SubresourceLayout makes the same test as all_tail.
  if (packed && (pw <= 16 || ph <= 16)) {
    W = pw;
    H = ph;
    D = pd;
  } else {
    W = width;
    H = height;
    D = d0;
    // A given pitch replaces the width, converted from bytes to texels.
    if (pitch_bytes != 0 && x.bpp != 0) W = pitch_bytes * 8 / x.bpp;
  }
  r.pitch = AlignUp(W, x.f * x.bw);
  const uint32_t rows = AlignUp(H, rcu);
  const uint32_t row_bytes = pitch_bytes != 0 ? pitch_bytes : r.pitch * x.bpp / 8;
  const uint32_t slices = dim == 2 ? AlignUp(D, 4) : D;

  uint32_t k;
  if (dim == 2) {
    k = AlignUp(rows * slices * row_bytes, 4096);
  } else if (tiled || sliced) {
    k = AlignUp(row_bytes * rows, 4096) * slices;
  } else if (dim == 1 && levels == 1 && border == 0 && !packed) {
    // A plain single-level 2D texture pads its rows to whole blocks only and skips the 4096-byte
    // rounding. At 100x100, linear, 32 bits, the pitch is 128 texels or 512 bytes, giving 51200
    // bytes; 32-row alignment would give 65536.
    r.base_size = row_bytes * AlignUp(height, x.bh);
    r.mip_size = 0;
    r.levels = 1;
    return r;
  } else {
    k = rows * slices * row_bytes;
  }
  if (levels == 1) {
    r.base_size = sliced ? k * depth : k;
    r.mip_size = 0;
    r.levels = 1;
    return r;
  }
  // Zero asks for the full chain: a longest side of 256 gives 9 levels, 256 down to 1.
  if (levels == 0) levels = BitCount(std::max({width - b2, height - b2, dz}));

  uint32_t mip = 0;
  for (uint32_t added = 0; added + 1 < levels; ++added) {
    // The first level with a side under 32 also holds all smaller ones, so counting stops after
    // it. A packed 256x256 texture adds 128, 64, 32 and 16, then breaks.
    if (packed && (lw < 5 || lh < 5)) break;
    lw = lw > 0 ? lw - 1 : 0;
    lh = lh > 0 ? lh - 1 : 0;
    if (d0 > 1) d0 /= 2;
    const uint32_t lrows = AlignUp(Pow2(lh), rcu);
    const uint32_t lrow_bytes = x.bpp * AlignUp(Pow2(lw), x.f * x.bw) / 8;
    const uint32_t lslices = dim == 2 ? AlignUp(d0, 4) : d0;
    mip += dim == 2 ? AlignUp(lrows * lrow_bytes * lslices, 4096)
                    : AlignUp(lrows * lrow_bytes, 4096) * lslices;
  }
  r.base_size = k;
  r.mip_size = mip;
  if (sliced) {
    r.base_size = k * depth;
    // Array mips reserve layers in fours while the base does not: 6 layers take 6 base slices but
    // 8 per mip level.
    r.mip_size = mip * (array ? AlignUp(depth, 4) : depth);
  }
  r.levels = levels;
  return r;
}

uint32_t GetMaxMipLevels(uint32_t width, uint32_t height, uint32_t depth, uint32_t border) {
  const uint32_t b2 = 2 * border;
  uint32_t dd = depth - b2;
  // The signed compare also catches a depth smaller than its border, which has wrapped below zero.
  if (static_cast<int32_t>(dd) < 2) dd = 1;
  return BitCount(std::max({width - b2, height - b2, dd}));
}

// Rounds the dimensions in place and returns the bytes of a single level. A null pointer counts as
// 0, which makes the returned size 0.
uint32_t AlignTextureDimensions(uint32_t* width, uint32_t* height, uint32_t* depth, uint32_t bpp,
                                uint32_t format, uint32_t dim, bool tiled) {
  uint32_t bw, bh;
  BlockSize(format, &bw, &bh);
  const uint32_t f = RowUnit(tiled, bw, bh, bpp);
  const uint32_t rcu = dim == 0 ? bh : bh * 32;
  const uint32_t w = AlignUp(width ? *width : 0, f * bw);
  const uint32_t h = AlignUp(height ? *height : 0, rcu);
  const uint32_t d0 = depth ? *depth : 0;
  const uint32_t d = dim == 2 ? AlignUp(d0, 4) : d0;
  const uint32_t slice = (w * bpp / 8) * h;
  const uint32_t size = dim == 2 ? AlignUp(slice * d, 4096) : AlignUp(slice, 4096) * d;
  if (width) *width = w;
  if (height) *height = h;
  if (depth) *depth = d;
  return size;
}

FetchWords ReadFetchWords(uint32_t texture) {
  FetchWords f;
  if (texture == 0) return f;
  for (uint32_t k = 0; k < 6; ++k) f.w[k] = Memory().Load32(texture + 0x1C + 4 * k);
  return f;
}

void DimensionsFromFetch(const FetchWords& f, uint32_t* width, uint32_t* height, uint32_t* depth) {
  const uint32_t size = f.w[2];
  // Sizes are stored less one and without the border, so a stored 127 means 128, or 130 with a
  // border.
  const uint32_t k = 1 + 2 * (f.w[3] >> 31);
  const uint32_t dim = (f.w[5] >> 9) & 3;
  if (dim == 2) {
    *width = (size & 0x7FF) + k;
    *height = ((size >> 11) & 0x7FF) + k;
    *depth = (size >> 22) + k;
  } else if (dim == 0) {
    *width = (size & 0xFFFFFF) + k;
    *height = 1;
    *depth = 1;
  } else {
    *width = (size & 0x1FFF) + k;
    *height = ((size >> 13) & 0x1FFF) + k;
    *depth = 1;
  }
}

void TextureDimensions(uint32_t texture, uint32_t* width, uint32_t* height, uint32_t* depth) {
  DimensionsFromFetch(ReadFetchWords(texture), width, height, depth);
}

MipTail MipTailOffset(uint32_t level, uint32_t width, uint32_t height, uint32_t depth,
                      uint32_t row_pitch, uint32_t slice_pitch, uint32_t format) {
  MipTail r;
  const uint32_t cw = Clz32(width - 1), ch = Clz32(height - 1);
  uint32_t x, y, z = 0;
  if (level <= 2) {
    // Tail levels 0 to 2 sit 16, 8 and 4 texels along the shorter axis, with a square using x.
    // Later levels move to the other axis, at the longer side halved once per level past 2: in a
    // 16x16 tail, level 3 is at y = 8.
    const uint32_t t = 16u >> level;
    if (cw < ch) {
      x = 0;
      y = t;
    } else {
      x = t;
      y = 0;
    }
  } else {
    const uint32_t e = (32u - std::min(cw, ch)) & 31u;
    const uint32_t shift = level - 2;
    const uint32_t t = shift > 31 ? 0u : ((1u << e) >> shift);
    if (cw < ch) {
      x = t;
      y = 0;
    } else {
      x = 0;
      y = t;
    }
    if (t <= 3) {
      const uint32_t el = CeilLog2(depth) - level;
      z = 4 * (el < 2 ? 1 : el);
    }
  }
  uint32_t bw, bh;
  BlockSize(format, &bw, &bh);
  const uint32_t bpp = BitsPerTexel(format);
  r.x = x >> CeilLog2(bw);
  r.y = y >> CeilLog2(bh);
  r.z = z;
  r.offset = z * slice_pitch + r.y * row_pitch + (r.x * bw * bpp) / 8;
  return r;
}

uint32_t ResourceType(uint32_t resource) {
  if (resource == 0) return 0;
  const auto& m = Memory();
  const uint32_t common = m.Load32(resource);
  const uint32_t t = common & 0xF;
  if (t == 4) {
    // Bit 30 marks a header that points to a parent at 0x18; the parent's dimension field then
    // decides between 16 and 4.
    if (!(common & (1u << 30))) return 4;
    const uint32_t parent = m.Load32(resource + 0x18);
    return ((m.Load32(parent + 0x30) >> 9) & 3) == 2 ? 16 : 4;
  }
  if (t == 3) {
    // Offset 0x30 is fetch word 5 and 0x20 below is word 1, the words ReadHeader takes the
    // dimension and the stacked bit from.
    const uint32_t w5 = m.Load32(resource + 0x30);
    switch ((w5 >> 9) & 3) {
      case 0: return 20;
      case 2: return 17;
      case 3: return 18;
      default: return (m.Load32(resource + 0x20) & (1u << 10)) ? 19 : 3;
    }
  }
  return t;
}

namespace {
struct HeaderFacts {
  FetchWords f;
  uint32_t format, dim, border, b2, w, h, d;
  bool tiled, packed, stacked;
  uint32_t levels_field;
  FormatFacts x;
  uint32_t rcu;
};
HeaderFacts ReadHeader(uint32_t texture) {
  HeaderFacts h{};
  h.f = ReadFetchWords(texture);
  h.format = h.f.w[1] & 0x3F;
  h.dim = (h.f.w[5] >> 9) & 3;
  h.border = h.f.w[3] >> 31;
  h.b2 = 2 * h.border;
  h.tiled = (h.f.w[0] >> 31) != 0;
  h.packed = ((h.f.w[5] >> 11) & 1) != 0;
  h.stacked = ((h.f.w[1] >> 10) & 1) != 0;
  h.levels_field = (h.f.w[4] >> 6) & 0xF;
  DimensionsFromFetch(h.f, &h.w, &h.h, &h.d);
  h.x = Facts(h.format, h.tiled);
  h.rcu = RowCountUnit(h.x, h.dim);
  return h;
}
// The field counts units of 32 texels. Shifting by 20 instead of 22 leaves it times 4, which is 32
// / 8, so multiplying by bits per texel gives bytes: a field of 8 at 32 bits gives 1024.
uint32_t HeaderRowPitch(const HeaderFacts& h) { return ((h.f.w[0] >> 20) & 0x7FC) * h.x.bpp; }
// Header form of the unrounded single-level case in FindTextureSize; a levels field of 0 means one
// level.
bool PlainSingleLevel2D(const HeaderFacts& h) {
  return !h.stacked && !h.tiled && !h.packed && h.dim == 1 && h.border == 0 && h.levels_field == 0;
}
uint32_t Shr(uint32_t v, uint32_t n) { return n > 31 ? 0u : v >> n; }
}  // namespace

LevelLayoutResult LevelLayout(uint32_t texture, uint32_t level) {
  LevelLayoutResult r;
  if (texture == 0) return r;
  const HeaderFacts h = ReadHeader(texture);
  const uint32_t type = ResourceType(texture);
  const uint32_t wp = h.w - h.b2, hp = h.h - h.b2;
  const uint32_t lw = h.border + CeilLog2(wp), lh = h.border + CeilLog2(hp);
  const uint32_t pw = Pow2(lw), ph = Pow2(lh);
  uint32_t used;
  if (type == 4) {
    r.width = h.w;
    r.height = h.h;
    r.depth = h.d;
    r.row_pitch = HeaderRowPitch(h);
    r.size = r.row_pitch * AlignUp(h.h, h.rcu);
    used = level;
  } else if (level == 0) {
    uint32_t hs = (h.packed && (pw <= 16 || ph <= 16)) ? ph : h.h;
    hs = AlignUp(hs, h.rcu);
    if (PlainSingleLevel2D(h)) hs = AlignUp(h.h, h.x.bh);
    r.width = h.w;
    r.height = h.h;
    r.depth = h.d;
    r.row_pitch = HeaderRowPitch(h);
    r.size = r.row_pitch * hs;
    used = 0;
  } else {
    r.width = std::max(Shr(wp, level), 1u) + h.b2;
    r.height = std::max(Shr(hp, level), 1u) + h.b2;
    r.depth = h.dim == 2 ? std::max(Shr(h.d - h.b2, level), 1u) + h.b2 : 1;
    uint32_t n = level;
    if (h.packed) {
      const uint32_t m = std::min(lw, lh);
      // Pitch and rows stop shrinking where the smaller side reaches 16, the level that holds the
      // tail. For 256x256, level 6 reports the pitch of level 4, though its width is still 4.
      n = std::min(n, m > 4 ? m - 4 : 0u);
    }
    r.row_pitch = h.x.bpp * AlignUp(std::max(Shr(pw, n), 1u), h.x.f * h.x.bw) / 8;
    r.size = r.row_pitch * AlignUp(std::max(Shr(ph, n), 1u), h.rcu);
    used = n;
  }
  const bool keep = h.dim == 2 || (!h.tiled && used <= 1 && (type == 3 || type == 20));
  if (!keep) r.size = AlignUp(r.size, 4096);
  return r;
}

SubresourceLayoutResult SubresourceLayout(uint32_t texture, uint32_t slice, uint32_t level) {
  SubresourceLayoutResult r;
  if (texture == 0) return r;
  const HeaderFacts h = ReadHeader(texture);
  const uint32_t wp = h.w - h.b2, hp = h.h - h.b2;
  uint32_t lw = h.border + CeilLog2(wp), lh = h.border + CeilLog2(hp);
  uint32_t ld = h.dim == 2 ? h.border + CeilLog2(h.d - h.b2) : 0;
  const uint32_t pw = Pow2(lw), ph = Pow2(lh);
  const bool all_tail = h.packed && (pw <= 16 || ph <= 16);
  // The base level and the mip chain have separate addresses, and the low 12 bits of both words
  // carry other fields. A texture wholly in the tail has every level under the base address.
  r.address = (level == 0 || all_tail) ? (h.f.w[1] & 0xFFFFF000u) : (h.f.w[5] & 0xFFFFF000u);
  uint32_t rows, depth_used;
  if (level == 0 && !all_tail) {
    rows = PlainSingleLevel2D(h) ? AlignUp(h.h, h.x.bh) : AlignUp(h.h, h.rcu);
    r.row_pitch = h.dim == 0 ? h.x.bpp * AlignUp(h.w, h.x.f * h.x.bw) / 8 : HeaderRowPitch(h);
    depth_used = h.dim == 2 ? AlignUp(h.d, 4) : h.d;
    r.tail_offset = 0;
    r.width = h.w;
    r.height = h.h;
    r.depth = h.d;
  } else {
    r.width = std::max(Shr(wp, level), 1u) + h.b2;
    r.height = std::max(Shr(hp, level), 1u) + h.b2;
    r.depth = h.dim == 2 ? std::max(Shr(h.d - h.b2, level), 1u) + h.b2 : 1;
    uint32_t per_level = 1;
    // The stack depth is the layer count in the size word (the reported
    // depth of a 2D texture is 1).
    if (h.stacked && h.dim == 1) per_level = AlignUp(((h.f.w[2] >> 26) & 0x3F) + 1, 4);
    if (h.dim == 3) per_level = ((h.f.w[2] >> 26) & 0x3F) + 1;
    uint32_t d0 = h.dim == 2 ? Pow2(ld) : 1;
    // The level the walk stands on. The mip address begins at level 1, so the sizes are halved
    // once before the loop.
    uint32_t cur = all_tail ? 0 : 1;
    if (!all_tail) {
      lw = lw > 0 ? lw - 1 : 0;
      lh = lh > 0 ? lh - 1 : 0;
      ld = ld > 0 ? ld - 1 : 0;
      if (d0 > 1) d0 /= 2;
    }
    // Walk the chain to the requested level, stopping early in the tail.
    for (;;) {
      const uint32_t lrows = AlignUp(Pow2(lh), h.rcu);
      const uint32_t lrow_bytes = h.x.bpp * AlignUp(Pow2(lw), h.x.f * h.x.bw) / 8;
      const uint32_t lslices = h.dim == 2 ? AlignUp(d0, 4) : d0;
      rows = lrows;
      r.row_pitch = lrow_bytes;
      depth_used = lslices;
      // Tested before the level check, since a tail level needs its offset inside the shared
      // storage. For level 6 of a packed 256x256 texture the walk adds levels 1 to 3, stops at 4
      // and asks for tail index 2.
      if (h.packed && (lw < 5 || lh < 5)) {
        const MipTail t = MipTailOffset(level - cur, Pow2(lw), Pow2(lh), Pow2(ld), lrow_bytes,
                                        lrows * lrow_bytes, h.format);
        r.tail_offset = t.offset;
        r.address += t.offset;
        break;
      }
      if (cur >= level) break;
      const uint32_t size = h.dim == 2 ? AlignUp(lrows * lrow_bytes * lslices, 4096)
                                       : AlignUp(lrows * lrow_bytes, 4096) * lslices;
      r.address += size * per_level;
      lw = lw > 0 ? lw - 1 : 0;
      lh = lh > 0 ? lh - 1 : 0;
      ld = ld > 0 ? ld - 1 : 0;
      if (d0 > 1) d0 /= 2;
      ++cur;
    }
  }
  const uint32_t slice_bytes = r.row_pitch * rows;
  r.address += AlignUp(slice_bytes, 4096) * slice;
  r.slice_size = h.dim == 2 ? slice_bytes : AlignUp(slice_bytes, 4096);
  // A volume is rounded to 4096 bytes once over all its slices; other kinds round every slice.
  r.level_size = h.dim == 2 ? AlignUp(slice_bytes * depth_used, 4096)
                            : AlignUp(slice_bytes, 4096) * depth_used;
  return r;
}

uint32_t HeaderFormat(uint32_t texture) {
  const FetchWords f = ReadFetchWords(texture);
  // Packs, from the low bit up, 8 bits of word 1, the tiled bit at 8, 8 bits of word 0 at 9 and 13
  // bits of word 3 at 17; bits 30 and 31 stay clear.
  return (f.w[1] & 0xFF) | ((f.w[0] >> 31) << 8) | (((f.w[0] >> 2) & 0xFF) << 9) |
         ((f.w[3] & 0x1FFF) << 17);
}

}  // namespace norvi::gpu::native
