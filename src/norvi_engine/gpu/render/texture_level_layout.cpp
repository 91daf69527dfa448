/*
 * Turns the six fetch words into the place of each texture level in guest memory, and block
 * coordinates into byte offsets within tiled surfaces. Decode reduces the words to size exponents,
 * block size and alignments. GetTextureLevelLayout takes level 0 from the real size and pitch, and
 * finds other levels by walking the chain and summing sizes until it meets the level or the packed
 * tail. GetTextureDataSizes builds byte totals on that, and TextureGuestExtent remembers them.
 * Layout pitch and rows are in texels, while the tiling functions take blocks.
 */
#include "gpu/render/texture_level_layout.h"

#include <algorithm>

#include "gpu/guest/guest_memory.h"
#include "util/byte_order.h"

namespace norvi::gpu {

namespace {

constexpr uint8_t kBitsPerPixel[64] = {
    1,  1,  8,  16, 16, 16, 32, 32, 8,  8,  16, 16, 16, 32, 32, 16, 32, 32, 4,  8,  8,  64,
    32, 32, 16, 32, 64, 16, 32, 64, 16, 32, 64, 32, 64, 128, 32, 64, 128, 8, 16, 16, 32, 8,
    8,  16, 16, 16, 32, 8,  32, 4,  8,  8,  32, 32, 32, 96, 4,  4,  4,  4,  32, 32,
};

// Applied to a stored size minus one, this gives the exponent of the next power of two: 640 is
// stored as 639, has bit length 10 and so pads to 1024. Zero is handled apart because
// __builtin_clz(0) is undefined.
uint32_t BitLength(uint32_t v) { return v == 0 ? 0u : 32u - static_cast<uint32_t>(__builtin_clz(v)); }
uint32_t Log2(uint32_t power_of_two) { return BitLength(power_of_two) - 1; }
// Works for multiples that are not powers of two, but the multiple must not be 0.
uint32_t RoundUp(uint32_t v, uint32_t multiple) { return (v + multiple - 1) / multiple * multiple; }
// Shifting a 32-bit value by 32 or more is undefined, so large exponents give 0.
uint32_t Pow2(uint32_t e) { return e > 31 ? 0u : 1u << e; }
// Stops at 0, so a short side stays one texel while the longer ones keep halving.
uint32_t Dec(uint32_t v) { return v > 0 ? v - 1 : 0; }

// Virtual to physical for a header's address word (its page; the low 12
// bits are flags and stay).
uint32_t HeaderAddressToPhysical(uint32_t word) {
  // A word with page 0 holds no address and passes through untranslated.
  if (word <= 4095) return word;
  const uint32_t address = norvi::gpu::guest::PhysicalAddress(word) & 0x3FFFF000u;
  return address | (word & 0xFFFu);
}

// Everything the level walk needs, decoded once.
struct Shape {
  uint32_t dim, width, height, depth;
  // Exponents of the sides padded to powers of two; an axis the dimension lacks stays 0, which is
  // one texel.
  uint32_t lw, lh, ld;
  uint32_t bw, bh, bpp;
  uint32_t row_align;     // A, in blocks
  uint32_t rows_align;    // 32 x bh, or bh for 1D
  uint32_t layers;        // L: slices per level of an array or cube
  bool tail_from_base;
};

Shape Decode(const TextureFetch& f) {
  Shape s{};
  s.dim = f.Dimension();
  f.Size(s.width, s.height, s.depth);
  // A border can push a side past its power of two, so the exponent grows by one: 64 texels become
  // 66 and pad to 128.
  const uint32_t border = f.Border() ? 1 : 0;
  const uint32_t w2 = f.w[2];
  if (s.dim == 2) {
    s.lw = border + BitLength(w2 & 0x7FF);
    s.lh = border + BitLength((w2 >> 11) & 0x7FF);
    s.ld = border + BitLength(w2 >> 22);
  } else if (s.dim == 0) {
    s.lw = border + BitLength(w2 & 0xFFFFFF);
  } else {
    s.lw = border + BitLength(w2 & 0x1FFF);
    s.lh = border + BitLength((w2 >> 13) & 0x1FFF);
  }
  const uint32_t format = f.Format();
  FormatBlockSize(format, s.bw, s.bh);
  s.bpp = FormatBitsPerPixel(format);
  const uint32_t block_bits = s.bw * s.bh * s.bpp;
  // Blocks under one byte would make the other branch divide by zero, and those of 9 bytes or more
  // also align to 32 blocks. In the other branch a 4-byte block gives 64 blocks.
  if (f.Tiled() || block_bits / 8 == 0 || block_bits > 71) {
    s.row_align = 32;
  } else {
    s.row_align = 256 / (block_bits / 8);  // untiled rows of 1-8 byte blocks are 256-byte multiples
  }
  s.rows_align = s.dim == 0 ? s.bh : 32 * s.bh;
  const uint32_t depth_field = w2 >> 26;
  if (f.Stacked()) {
    // Stacked layers are padded to groups of four, so 6 layers take the room of 8.
    s.layers = RoundUp(depth_field + 1, 4);
  } else if (s.dim == 3) {
    s.layers = depth_field + 1;
  } else {
    s.layers = 1;
  }
  // An exponent of 4 is 16 texels: when the shorter side is no larger, level 0 itself already lies
  // in the tail.
  s.tail_from_base = f.PackedMips() && std::min(s.lw, s.lh) <= 4;
  return s;
}

}  // namespace

TextureFetch TextureFetch::FromGuest(const d3d::TextureFetchConstant& constant) {
  TextureFetch f;
  for (int i = 0; i < 6; ++i) f.w[i] = morvex::util::LoadBE32(constant.bytes + 4 * i);
  return f;
}

TextureFetch TextureFetch::FromHeader(const d3d::TextureFetchConstant& constant) {
  TextureFetch f = FromGuest(constant);
  f.w[1] = HeaderAddressToPhysical(f.w[1]);
  f.w[5] = HeaderAddressToPhysical(f.w[5]);
  return f;
}

void TextureFetch::Size(uint32_t& width, uint32_t& height, uint32_t& depth) const {
  // Sizes are stored minus one, and a border adds a texel at both ends, hence 3. Layer counts get
  // no border, but the depth of a volume does.
  const uint32_t b = Border() ? 3 : 1;
  const uint32_t w2 = w[2];
  switch (Dimension()) {
    case 2:
      width = (w2 & 0x7FF) + b;
      height = ((w2 >> 11) & 0x7FF) + b;
      depth = (w2 >> 22) + b;
      break;
    case 0:
      width = (w2 & 0xFFFFFF) + b;
      height = 1;
      depth = 1;
      break;
    default:
      width = (w2 & 0x1FFF) + b;
      height = ((w2 >> 13) & 0x1FFF) + b;
      depth = (w2 >> 26) + 1;
      break;
  }
}

// Bits are per texel, not per block: format 18 has 4 bits over 4 x 4 texels, so a block is 8
// bytes. The mask keeps the index inside the table.
uint32_t FormatBitsPerPixel(uint32_t format) { return kBitsPerPixel[format & 63]; }

void FormatBlockSize(uint32_t format, uint32_t& width, uint32_t& height) {
  switch (format) {
    case 18: case 19: case 20: case 49: case 51: case 52: case 53: case 58: case 59: case 60: case 61:
      width = 4;
      height = 4;
      break;
    case 11: case 12: case 40:
      width = 2;
      height = 1;
      break;
    case 39: case 44:
      width = 4;
      height = 1;
      break;
    default:
      width = 1;
      height = 1;
      break;
  }
}

TextureLevelLayout GetTextureLevelLayout(const TextureFetch& fetch, uint32_t level) {
  const Shape s = Decode(fetch);
  TextureLevelLayout r;
  // When the tail starts at level 0, the smaller levels share the base page and the mip page is
  // not used.
  r.page = (level == 0 || s.tail_from_base) ? fetch.BasePage() : fetch.MipPage();
  if (level == 0 && !s.tail_from_base) {
    r.rows = RoundUp(s.height, s.rows_align);
    r.depth = s.dim == 2 ? RoundUp(s.depth, 4) : 1;
    r.pitch = s.dim == 0 ? RoundUp(s.width, s.row_align * s.bw) : fetch.Pitch32() * 32;
    // A plain linear 2D image is stored with its rows only block-aligned.
    if (!fetch.Tiled() && s.dim == 1 && !fetch.Stacked() && !fetch.PackedMips() && !fetch.Border() &&
        fetch.MaxMip() == 0) {
      r.rows = RoundUp(s.height, s.bh);
    }
    r.slice_size = RoundUp(r.pitch * s.bpp / 8 * r.rows, 4096);
    return r;
  }
  // Walk the chain from its first level; each step halves first.
  uint32_t lw = s.lw, lh = s.lh, ld = s.ld;
  uint32_t i = 1;
  // Raising the exponents cancels the first halving, so the walk starts at level 0 with its own
  // size.
  if (s.tail_from_base) {
    ++lw, ++lh, ++ld;
    i = 0;
  }
  uint32_t sum = 0;
  for (;; ++i) {
    lw = Dec(lw), lh = Dec(lh), ld = Dec(ld);
    const uint32_t pitch = RoundUp(Pow2(lw), s.row_align * s.bw);
    const uint32_t rows = RoundUp(Pow2(lh), s.rows_align);
    const uint32_t depth = s.dim == 2 ? RoundUp(Pow2(ld), 4) : 1;
    const uint32_t slice_bytes = pitch * s.bpp / 8 * rows;
    // A volume level is padded to 4096 bytes as a whole, other levels slice by slice.
    const uint32_t level_bytes =
        s.dim == 2 ? RoundUp(slice_bytes * depth, 4096) : RoundUp(slice_bytes, 4096) * Pow2(ld);
    const bool tail = fetch.PackedMips() && std::min(lw, lh) <= 4;
    if (!tail && i < level) {
      // All layers of a level lie together before the next level starts, so the offset leads to
      // the level's first layer.
      sum += level_bytes * s.layers;
      continue;
    }
    r.pitch = pitch;
    r.rows = rows;
    r.depth = depth;
    r.offset = sum;
    r.slice_size = RoundUp(slice_bytes, 4096);
    if (tail) {
      // The mip tail: every smaller level sits inside this one's block.
      const uint32_t k = level - i;
      uint32_t x, y;
      const bool wider = lw > lh;
      if (k <= 2) {
        x = wider ? 0 : 16u >> k;
        y = wider ? 16u >> k : 0;
      } else {
        const uint32_t shift = k - 2;
        const uint32_t m = shift > 31 ? 0u : Pow2(std::max(lw, lh)) >> shift;
        x = wider ? m : 0;
        y = wider ? 0 : m;
        // The subtraction is signed because k can exceed ld, which would wrap in unsigned
        // arithmetic.
        if (m <= 3) r.z = static_cast<uint32_t>(std::max<int64_t>(1, int64_t{ld} - int64_t{k}) * 4);
      }
      // Tail positions are worked out in texels and returned in blocks: 8 texels are 2 blocks of
      // width 4.
      r.x = x >> Log2(s.bw);
      r.y = y >> Log2(s.bh);
      r.packed = true;
    }
    return r;
  }
}

void GetTextureDataSizes(const TextureFetch& fetch, uint32_t& base_bytes, uint32_t& mip_bytes) {
  const Shape s = Decode(fetch);
  const TextureLevelLayout l0 = GetTextureLevelLayout(fetch, 0);
  const uint32_t l0_bytes = l0.pitch * s.bpp / 8 * l0.rows * (s.dim == 2 ? l0.depth : 1);
  mip_bytes = 0;
  if (s.tail_from_base) {
    base_bytes = RoundUp(l0_bytes, 4096) * s.layers;
    return;
  }
  // The base range counts the real layers, while the mip range below uses the count padded to
  // four.
  uint32_t copies = 1;
  if (s.dim == 3) {
    copies = (fetch.w[2] >> 26) + 1;
  } else if (fetch.Stacked()) {
    copies = s.dim == 2 ? (fetch.w[2] >> 22) + (fetch.Border() ? 3 : 1) : (fetch.w[2] >> 26) + 1;
  }
  base_bytes = RoundUp(l0_bytes, 4096) * copies;
  const uint32_t max_mip = fetch.MaxMip();
  // Offsets grow along the chain, so each pass overwrites the total with the end of its level. The
  // tail ends the loop because it already holds the smaller levels.
  for (uint32_t i = 1; max_mip != 0; ++i) {
    const TextureLevelLayout l = GetTextureLevelLayout(fetch, i);
    const uint32_t bytes = s.bpp * l.pitch / 8 * l.rows * (s.dim == 2 ? l.depth : 1);
    mip_bytes = l.offset + RoundUp(bytes, 4096) * s.layers;
    if (l.packed || i >= max_mip) break;
  }
}

void TextureGuestExtent(const TextureFetch& fetch, uint32_t pages[2], uint32_t bytes[2]) {
  struct Entry {
    uint32_t w[6];
    uint32_t pages[2], bytes[2];
    bool valid;
  };
  static Entry memo[256];
  constexpr uint32_t K = 0x9E3779B1u;
  uint32_t h = fetch.w[0] * K;
  for (int i = 1; i < 6; ++i) h = (fetch.w[i] ^ h) * K;
  // One entry per hash value, replaced on collision. The full comparison of the six words means a
  // collision costs a recomputation, never a wrong extent.
  Entry& e = memo[h >> 24];
  if (!e.valid || !std::equal(e.w, e.w + 6, fetch.w)) {
    uint32_t base = 0, mip = 0;
    GetTextureDataSizes(fetch, base, mip);
    std::copy(fetch.w, fetch.w + 6, e.w);
    e.pages[0] = fetch.BasePage();
    e.bytes[0] = base;
    e.pages[1] = mip != 0 ? fetch.MipPage() : 0;
    e.bytes[1] = mip;
    e.valid = true;
  }
  pages[0] = e.pages[0], pages[1] = e.pages[1];
  bytes[0] = e.bytes[0], bytes[1] = e.bytes[1];
}

// The 32 x 32-block macro tile layout. Inside a macro tile, 8 x 2-block
// micro rows are interleaved with bank and pipe bits taken from x and y:
//   micro  = (x & 7) + ((y & 14) << 2), in bytes (<< b)
//   offset = macro + ((micro & ~15) << 1) + (micro & 15) + ((y & 1) << 4)
// then bits 6-8 of the offset move up by 2 to make room for the pipe bits
// (((y & 8) >> 2) + (x >> 3)) & 3 at bits 6-7, and y bit 4 lands at bit 11.
uint32_t TiledOffset2D(uint32_t x, uint32_t y, uint32_t pitch, uint32_t b) {
  // x = 9, y = 3, pitch 64, b = 2: macro is 0, micro is (1 + 8) << 2 = 36 and offset is 64 + 4 +
  // 16 = 84. The result is 256 from bit 6 moved up, 64 from the pipe bits and 20 from the low
  // bits, 340 in all.
  const uint32_t p = (pitch + 31) & ~31u;
  const uint32_t macro = ((x >> 5) + (y >> 5) * (p >> 5)) << (b + 7);
  const uint32_t micro = ((x & 7) + ((y & 14) << 2)) << b;
  const uint32_t offset = macro + ((micro & ~15u) << 1) + (micro & 15) + ((y & 1) << 4);
  return ((offset & ~511u) << 3) + ((y & 16) << 7) + ((offset & 448) << 2) +
         (((((y & 8) >> 2) + (x >> 3)) & 3) << 6) + (offset & 63);
}

// Volumes: macro tiles of 32 x 16 blocks x 4 slices, the slice pair and y
// bit 3 choosing the bank (bit 11).
uint32_t TiledOffset3D(uint32_t x, uint32_t y, uint32_t z, uint32_t pitch, uint32_t height, uint32_t b) {
  const uint32_t p = (pitch + 31) & ~31u;
  // The padded height sets how many macro rows a group of four slices takes. With pitch and height
  // 32 and b = 2, block (0, 0, 4) has outer = 2, offset = 2048 and o = 1, which gives 2048 + 16384
  // + 128 = 18560.
  const uint32_t hh = (height + 31) & ~31u;
  const uint32_t outer = ((y >> 4) + (z >> 2) * (hh >> 4)) * (p >> 5);
  const uint32_t micro = ((x & 7) + ((y & 6) << 2)) << b;
  const uint32_t offset = (((x >> 5) + outer) << (b + 8)) + ((micro & ~15u) << 1) + (micro & 15) +
                          ((z & 3) << (b + 6)) + ((y & 1) << 4);
  const uint32_t o = ((z >> 2) + (y >> 3)) & 1;
  return (o << 11) + ((offset & ~511u) << 3) + ((offset & 448) << 2) + ((((x >> 3) + 2 * o) & 3) << 6) +
         (offset & 63);
}

}  // namespace norvi::gpu
