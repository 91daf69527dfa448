// Reading texture levels: the run-copy untiler against a block-by-block
// reader written here, over random textures in a small guest physical
// store, and the end of physical memory reading as zero.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "gpu/guest/guest_memory.h"
#include "gpu/render/texel_conversion.h"
#include "gpu/render/texture_read.h"

namespace norvi::gpu {
namespace {

// Reference: one block at a time, the byte orders spelled out, then the
// row conversion (its own tests cover it).
void RefSwapRow(uint32_t mode, uint8_t* row, size_t n) {
  // Only the low two bits select a byte order; mode 0 leaves the row as it is.
  mode &= 3;
  // The bound admits whole units only, so trailing bytes that do not fill a 2- or 4-byte unit stay
  // unswapped. With mode 2 and n = 6, bytes 0-3 are reversed and bytes 4-5 keep their place.
  for (size_t i = 0; mode != 0 && i + (mode == 1 ? 1 : 3) < n; i += mode == 1 ? 2 : 4) {
    uint8_t b[4];
    std::memcpy(b, row + i, mode == 1 ? 2 : 4);
    if (mode == 1) {
      row[i] = b[1], row[i + 1] = b[0];
    } else if (mode == 2) {
      row[i] = b[3], row[i + 1] = b[2], row[i + 2] = b[1], row[i + 3] = b[0];
    } else {
      // The halves trade places and each keeps its own byte order: 0 1 2 3 becomes 2 3 0 1.
      row[i] = b[2], row[i + 1] = b[3], row[i + 2] = b[0], row[i + 3] = b[1];
    }
  }
}

// Gathers each row of blocks into a scratch row one byte at a time, then swaps and converts the
// row as a whole. `across`, `rows` and the pitch in `l` count blocks; `row_pitch` and
// `slice_pitch` are bytes in `dst`.
void RefReadLevel(const TextureFormatInfo& info, const TextureFetch& fetch, const LevelSource& l, uint32_t across,
                  uint32_t rows, uint32_t depth, uint8_t* dst, uint32_t row_pitch, uint32_t slice_pitch) {
  const uint32_t bpb = info.guest_bytes;
  // The tiled offset functions take the block size as an exponent: 8 bytes gives 3.
  uint32_t log2 = 0;
  while ((1u << log2) < bpb) ++log2;
  std::vector<uint8_t> row(size_t{across} * bpb);
  for (uint32_t s = 0; s < depth; ++s) {
    for (uint32_t r = 0; r < rows; ++r) {
      for (uint32_t t = 0; t < across; ++t) {
        uint64_t offset;
        if (!fetch.Tiled()) {
          // Computed in 64 bits so that the product of pitch, rows and slices cannot wrap. With
          // 4-byte blocks, pitch 64 and no x, y or z offset, block 2 of row 1 in slice 0 is at 4 *
          // (64 + 2) = 264.
          offset = uint64_t{bpb} * (uint64_t{l.pitch} * ((uint64_t{s} + l.z) * l.rows + l.y + r) + l.x + t);
        } else if (fetch.Dimension() == 2) {
          offset = TiledOffset3D(l.x + t, l.y + r, s + l.z, l.pitch, l.rows, log2);
        } else {
          // The slice `s` plays no part here: the caller passes depth 1 for anything but a volume,
          // and picks the layer through the LevelSource.
          offset = TiledOffset2D(l.x + t, l.y + r, l.pitch, log2);
        }
        for (uint32_t k = 0; k < bpb; ++k) {
          // The limit is tested per byte, so a block straddling the end keeps its leading bytes
          // and gets zeros for the rest.
          row[size_t{t} * bpb + k] = offset + k < l.source.size ? l.source.data[offset + k] : 0;
        }
      }
      // The swap must see the gathered row, not single blocks: with 1-byte texels a 32-bit swap
      // moves bytes between four neighbouring texels.
      RefSwapRow(fetch.Endian(), row.data(), row.size());
      uint8_t* out = dst + size_t{slice_pitch} * s + size_t{row_pitch} * r;
      if (info.conversion == kTexelCopy) {
        std::memcpy(out, row.data(), row.size());
      } else if (info.block_decoded) {
        // One row of blocks decodes to `info.block` rows of texels, so the pitch of a texel row is
        // that fraction of `row_pitch`.
        DecodeBlockRow(info.conversion, row.data(), out, across, row_pitch / info.block);
      } else {
        ConvertTexels(info.conversion, row.data(), out, across);
      }
    }
  }
}

// The length of a full mip chain for a largest side of `v`: 300 gives 9 levels. Zero is handled
// apart because __builtin_clz(0) is undefined.
uint32_t BitLength(uint32_t v) { return v == 0 ? 0 : 32 - __builtin_clz(v); }

struct Physical {
  explicit Physical(uint32_t size, uint32_t seed) : bytes(size) {
    std::mt19937 rng(seed);
    for (uint8_t& b : bytes) b = uint8_t(rng());
  }
  // The view is given a pointer into `bytes`, so this object must outlive it and the vector must
  // not be resized meanwhile.
  guest::GuestMemory View() { return guest::GuestMemory(nullptr, 0, bytes.data(), uint32_t(bytes.size())); }
  std::vector<uint8_t> bytes;
};

// Reads every level and layer of `fetch` both ways, sized as the upload
// sizes them.
void ExpectSameLevels(const guest::GuestMemory& memory, const TextureFetch& fetch, const std::string& what) {
  const TextureFormatInfo info = GetTextureFormatInfo(fetch.Format(), false);
  ASSERT_NE(0u, info.format) << what;
  uint32_t width, height, depth;
  fetch.Size(width, height, depth);
  const bool volume = fetch.Dimension() == 2;
  const uint32_t layers = volume ? 1 : depth;
  // Depth lengthens the chain only for volumes, since layers do not shrink. The fetch may name
  // more levels than the size allows, hence the minimum.
  const uint32_t levels = std::min(BitLength(std::max({width, height, volume ? depth : 1u})), fetch.MaxMip() + 1);
  for (uint32_t level = 0; level < levels; ++level) {
    const uint32_t across = (std::max(1u, width >> level) + info.block - 1) / info.block;
    const uint32_t rows = (std::max(1u, height >> level) + info.block - 1) / info.block;
    const uint32_t level_depth = volume ? std::max(1u, depth >> level) : 1;
    // For decoded blocks the alignment is scaled by the block height, so that `row_pitch /
    // info.block` is still a multiple of 256.
    const uint32_t align = info.block_decoded ? 256 * info.block : 256;
    const uint32_t row_pitch = (across * info.host_bytes + align - 1) / align * align;
    const uint32_t slice_pitch = row_pitch * rows;
    // Three layers at most are compared, but LevelSourceFor still gets the full count.
    for (uint32_t layer = 0; layer < std::min(layers, 3u); ++layer) {
      const LevelSource source = LevelSourceFor(memory, fetch, level, layer, layers);
      // Both buffers start with the same filler, and the comparison covers the row padding too, so
      // a stray write there by one reader shows up.
      std::vector<uint8_t> got(size_t{slice_pitch} * level_depth, 0x5C), want(got.size(), 0x5C);
      ReadLevel(info, fetch, source, across, rows, level_depth, got.data(), row_pitch, slice_pitch);
      RefReadLevel(info, fetch, source, across, rows, level_depth, want.data(), row_pitch, slice_pitch);
      ASSERT_EQ(0, std::memcmp(want.data(), got.data(), got.size()))
          << what << " level " << level << " layer " << layer;
    }
  }
}

TEST(ReadLevel, RunCopyEqualsBlockByBlockOnRandomTextures) {
  Physical phys(8u << 20, 1);
  const guest::GuestMemory memory = phys.View();
  const uint32_t formats[] = {2, 3, 4, 6, 7, 10, 15, 16, 17, 18, 19, 20, 22, 23, 24, 25, 26, 31, 32, 36, 37, 38, 49, 59, 60};
  std::mt19937 rng(21);
  for (int iteration = 0; iteration < 400; ++iteration) {
    TextureFetch f;
    const uint32_t format = formats[rng() % std::size(formats)];
    const uint32_t dim = rng() % 8 == 0 ? 2 : (rng() % 6 == 0 ? 3 : 1);
    const bool tiled = rng() % 4 != 0;
    const uint32_t w = 1 + rng() % 300, h = 1 + rng() % 200;
    const uint32_t d = dim == 2 ? 1 + rng() % 12 : (dim == 3 ? 6 : 1 + (rng() % 3 == 0 ? rng() % 5 : 0));
    const bool stacked = dim == 1 && d > 1;
    // In units of 32 texels, sometimes one more than needed, so rows can have unused space: width
    // 300 gives 320 or 352.
    const uint32_t pitch32 = (w + 31) / 32 + rng() % 2;
    f.w[0] = 2 | pitch32 << 22 | (tiled ? 1u << 31 : 0);
    // Base pages 0-511 start in the first 2 MiB; the mip pages in w[5], 512-1023, start in the
    // next 2 MiB.
    f.w[1] = format | (rng() % 4) << 6 | (stacked ? 1u << 10 : 0) | (rng() % 512) << 12;
    if (dim == 2) {
      f.w[2] = (w - 1) | (h - 1) << 11 | (d - 1) << 22;
    } else {
      f.w[2] = (w - 1) | (h - 1) << 13 | (d - 1) << 26;
    }
    f.w[4] = (rng() % 10) << 6;
    f.w[5] = dim << 9 | (rng() % 2) << 11 | (512 + rng() % 512) << 12;
    ExpectSameLevels(memory, f, "iteration " + std::to_string(iteration) + " format " + std::to_string(format) +
                                    " dim " + std::to_string(dim) + " " + std::to_string(w) + "x" +
                                    std::to_string(h) + "x" + std::to_string(d) + (tiled ? " tiled" : " linear"));
  }
}

TEST(ReadLevel, DataPastTheEndOfPhysicalMemoryReadsAsZero) {
  // 64 KiB of physical memory; a linear 256 x 64 8-bit texture at the last
  // page: rows 0-15 exist, rows 16-63 lie past the end.
  Physical phys(64 << 10, 2);
  const guest::GuestMemory memory = phys.View();
  TextureFetch f;
  f.w[0] = 2 | (256 / 32) << 22;
  f.w[1] = 2 | 15u << 12;  // format 8, page 15
  f.w[2] = 255 | 63u << 13;
  f.w[5] = 1u << 9;
  const TextureFormatInfo info = GetTextureFormatInfo(2, false);
  const LevelSource s = LevelSourceFor(memory, f, 0, 0, 1);
  // Page 15 starts at 61440, which leaves 4096 of the 65536 bytes: 16 rows of 256.
  EXPECT_EQ(4096u, s.source.size);
  // The nonzero filler shows that the zeros are written by ReadLevel and not left over.
  std::vector<uint8_t> out(256 * 64, 0x11);
  ReadLevel(info, f, s, 256, 64, 1, out.data(), 256, 256 * 64);
  EXPECT_EQ(0, std::memcmp(phys.bytes.data() + 15 * 4096, out.data(), 4096));
  for (size_t i = 4096; i < out.size(); ++i) ASSERT_EQ(0, out[i]) << i;

  // Tiled: macro tiles past the end read as zero; those inside are copied.
  f.w[0] |= 1u << 31;
  // A macro tile is 32 x 32 texels of 4 bytes, so the 128-texel row spans four tiles and only the
  // first two, columns 0-63, have data.
  f.w[1] = 6 | 14u << 12;  // 8_8_8_8 at page 14: 8 KiB left, two 4 KiB macro tiles
  f.w[2] = 127 | 31u << 13;
  std::vector<uint8_t> tiled(128 * 4 * 32, 0x11), want(tiled.size(), 0x11);
  const TextureFormatInfo info4 = GetTextureFormatInfo(6, false);
  const LevelSource t = LevelSourceFor(memory, f, 0, 0, 1);
  ReadLevel(info4, f, t, 128, 32, 1, tiled.data(), 512, 512 * 32);
  RefReadLevel(info4, f, t, 128, 32, 1, want.data(), 512, 512 * 32);
  EXPECT_EQ(0, std::memcmp(want.data(), tiled.data(), tiled.size()));
  // Blocks 64-127 of each row lie in the third and fourth tiles: zero.
  for (uint32_t r = 0; r < 32; ++r) {
    for (uint32_t b = 64 * 4; b < 128 * 4; ++b) ASSERT_EQ(0, tiled[r * 512 + b]) << r << " " << b;
  }
  // A span that starts past the end is empty: the whole level is zero.
  f.w[1] = 6 | 16u << 12;
  // Page 16 starts at 65536, exactly the size of the memory.
  const LevelSource none = LevelSourceFor(memory, f, 0, 0, 1);
  EXPECT_EQ(0u, none.source.size);
  std::vector<uint8_t> zero(tiled.size(), 0x11);
  ReadLevel(info4, f, none, 128, 32, 1, zero.data(), 512, 512 * 32);
  for (uint8_t b : zero) ASSERT_EQ(0, b);
}

}  // namespace
}  // namespace norvi::gpu
