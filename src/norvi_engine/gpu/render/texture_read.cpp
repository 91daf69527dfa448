#include "gpu/render/texture_read.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "gpu/render/texel_conversion.h"

namespace norvi::gpu {

namespace {

uint32_t Log2(uint32_t power_of_two) { return 31u - static_cast<uint32_t>(__builtin_clz(power_of_two)); }

// Copies [offset, offset + n) of the span; what lies past its end is zero.
inline void CopyChecked(const guest::GuestSpan& span, uint64_t offset, uint8_t* out, uint32_t n) {
  const uint64_t size = span.size;
  const uint64_t have = offset >= size ? 0 : std::min<uint64_t>(n, size - offset);
  if (have != 0) std::memcpy(out, span.data + offset, have);
  if (have < n) std::memset(out + have, 0, n - have);
}

// One past the last byte any block of rows [0, y_end) x [0, x_end) of a
// tiled 2D surface can touch: whole 32 x 32-block macro tiles.
uint64_t TiledExtent(uint32_t x_end, uint32_t y_end, uint32_t pitch, uint32_t log2_bpb) {
  const uint64_t tiles_across = ((uint64_t{pitch} + 31) >> 5);
  const uint64_t last = (uint64_t{y_end - 1} >> 5) * tiles_across + ((x_end - 1) >> 5);
  // 1- and 2-byte blocks: 4 or 2 tiles share one 4 KiB page, interleaved.
  if (log2_bpb < 2) return ((last >> (2 - log2_bpb)) + 1) << 12;
  return (last + 1) << (10 + log2_bpb);
}

// Offsets of the runs inside a macro tile, relative to the tile's first
// block in the same row: they depend only on y & 31 (micro tile and pipe
// bits), not on the pitch or the tile.
template <uint32_t kLog2>
struct RunTable {
  static constexpr uint32_t kRun = kLog2 <= 1 ? 8 : 16 >> kLog2;
  uint32_t offset[32][32 / kRun];
};

template <uint32_t kLog2>
const RunTable<kLog2>& Runs() {
  static const RunTable<kLog2> table = [] {
    RunTable<kLog2> t{};
    for (uint32_t y = 0; y < 32; ++y) {
      const uint32_t origin = TiledOffset2D(0, y, 32, kLog2);
      for (uint32_t j = 0; j < 32 / RunTable<kLog2>::kRun; ++j) {
        t.offset[y][j] = TiledOffset2D(j * RunTable<kLog2>::kRun, y, 32, kLog2) - origin;
      }
    }
    return t;
  }();
  return table;
}

// Block rows [r0, r1) of one macro tile row, tile by tile, so that each
// 32 x 32-block tile is read while it is in cache; row i goes to
// out + i * stride. Unchecked, the level must lie inside the span;
// checked, what lies past its end reads as zero. A block's offset is the
// row's offset at x = 0, plus the tile's step from tile 0 (the same for
// every row of the band), plus the run's place in the tile; sums are
// modulo 2^32, as the pipe bits add modulo 4.
// The endian modes on 64 bits: 1 swaps the bytes of each 16-bit unit,
// 2 reverses each 32-bit word, 3 exchanges its 16-bit halves.
template <uint32_t kMode>
inline uint64_t Swap64(uint64_t v) {
  if constexpr (kMode == 1) {
    return ((v & 0x00FF00FF00FF00FFull) << 8) | ((v >> 8) & 0x00FF00FF00FF00FFull);
  } else if constexpr (kMode == 2) {
    v = ((v & 0x00FF00FF00FF00FFull) << 8) | ((v >> 8) & 0x00FF00FF00FF00FFull);
    return ((v & 0x0000FFFF0000FFFFull) << 16) | ((v >> 16) & 0x0000FFFF0000FFFFull);
  } else if constexpr (kMode == 3) {
    return ((v & 0x0000FFFF0000FFFFull) << 16) | ((v >> 16) & 0x0000FFFF0000FFFFull);
  } else {
    return v;
  }
}

// One whole run (8 or 16 bytes), swapped on the way.
template <uint32_t kMode, uint32_t kBytes>
inline void CopyRun(uint8_t* d, const uint8_t* s) {
  if constexpr (kMode == 0) {
    std::memcpy(d, s, kBytes);
  } else {
    uint64_t v[kBytes / 8];
    std::memcpy(v, s, kBytes);
    for (uint64_t& w : v) w = Swap64<kMode>(w);
    std::memcpy(d, v, kBytes);
  }
}

// Swaps `n` bytes in place, whole blocks of at least one unit each.
template <uint32_t kMode>
inline void SwapInPlace(uint8_t* p, uint32_t n) {
  if constexpr (kMode != 0) {
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      w = Swap64<kMode>(w);
      std::memcpy(p + i, &w, 8);
    }
    if (i < n) SwapEndian(kMode, p + i, p + i, n - i);
  }
}

template <uint32_t kLog2, bool kChecked, uint32_t kMode>
void UntileBand(const LevelSource& l, uint32_t r0, uint32_t r1, uint32_t blocks, uint8_t* out, size_t stride) {
  constexpr uint32_t kBpb = 1u << kLog2;
  constexpr uint32_t kRun = RunTable<kLog2>::kRun;
  constexpr uint32_t kRunBytes = kRun * kBpb;
  const RunTable<kLog2>& runs = Runs<kLog2>();
  // Locals: the stores below may alias anything, the source's fields too.
  const uint8_t* const data = l.source.data;
  const uint32_t x0 = l.x, y0 = l.y + r0, pitch = l.pitch;
  const uint32_t rows = r1 - r0;
  uint32_t row_origin[32];
  for (uint32_t i = 0; i < rows; ++i) row_origin[i] = TiledOffset2D(0, y0 + i, pitch, kLog2);
  const uint32_t band_origin = TiledOffset2D(0, y0 & ~31u, pitch, kLog2);
  const uint32_t x_end = x0 + blocks;
  for (uint32_t tile = x0 >> 5; (tile << 5) < x_end; ++tile) {
    const uint32_t tx0 = std::max(x0, tile << 5), tx1 = std::min(x_end, (tile + 1) << 5);
    const uint32_t tile_step = TiledOffset2D(tile << 5, y0 & ~31u, pitch, kLog2) - band_origin;
    for (uint32_t i = 0; i < rows; ++i) {
      const uint32_t base = row_origin[i] + tile_step;
      const uint32_t* run_offsets = runs.offset[(y0 + i) & 31];
      uint8_t* o = out + i * stride;
      uint32_t x = tx0;
      if constexpr (!kChecked) {
        // Whole runs, the common case: no partial lengths to work out.
        if ((x & (kRun - 1)) == 0) {
          for (const uint32_t whole = tx1 & ~(kRun - 1); x < whole; x += kRun) {
            const uint32_t offset = base + run_offsets[(x & 31) / kRun];  // modulo 2^32
            CopyRun<kMode, kRunBytes>(o + size_t{x - x0} * kBpb, data + offset);
          }
        }
      }
      while (x < tx1) {
        const uint32_t in_run = x & (kRun - 1);
        const uint32_t n = std::min(kRun - in_run, tx1 - x);
        const uint32_t offset = base + run_offsets[(x & 31) / kRun] + in_run * kBpb;
        uint8_t* d = o + size_t{x - x0} * kBpb;
        if constexpr (kChecked) {
          CopyChecked(l.source, offset, d, n * kBpb);
        } else {
          std::memcpy(d, data + offset, n * kBpb);
        }
        SwapInPlace<kMode>(d, n * kBpb);
        x += n;
      }
    }
  }
}

template <bool kChecked, uint32_t kMode>
void UntileBand(uint32_t log2_bpb, const LevelSource& l, uint32_t r0, uint32_t r1, uint32_t blocks, uint8_t* out,
                size_t stride) {
  switch (log2_bpb) {
    case 0: return UntileBand<0, kChecked, kMode>(l, r0, r1, blocks, out, stride);
    case 1: return UntileBand<1, kChecked, kMode>(l, r0, r1, blocks, out, stride);
    case 2: return UntileBand<2, kChecked, kMode>(l, r0, r1, blocks, out, stride);
    case 3: return UntileBand<3, kChecked, kMode>(l, r0, r1, blocks, out, stride);
    default: return UntileBand<4, kChecked, kMode>(l, r0, r1, blocks, out, stride);
  }
}

template <uint32_t kMode>
void UntileBand(bool checked, uint32_t log2_bpb, const LevelSource& l, uint32_t r0, uint32_t r1, uint32_t blocks,
                uint8_t* out, size_t stride) {
  if (checked) {
    UntileBand<true, kMode>(log2_bpb, l, r0, r1, blocks, out, stride);
  } else {
    UntileBand<false, kMode>(log2_bpb, l, r0, r1, blocks, out, stride);
  }
}

// `swap`: the endian mode applied to each block as it is copied (0 none);
// only for blocks of at least one unit of the mode.
void UntileBand(bool checked, uint32_t log2_bpb, uint32_t swap, const LevelSource& l, uint32_t r0, uint32_t r1,
                uint32_t blocks, uint8_t* out, size_t stride) {
  switch (swap & 3) {
    case 1: return UntileBand<1>(checked, log2_bpb, l, r0, r1, blocks, out, stride);
    case 2: return UntileBand<2>(checked, log2_bpb, l, r0, r1, blocks, out, stride);
    case 3: return UntileBand<3>(checked, log2_bpb, l, r0, r1, blocks, out, stride);
    default: return UntileBand<0>(checked, log2_bpb, l, r0, r1, blocks, out, stride);
  }
}

}  // namespace

LevelSource LevelSourceFor(const guest::GuestMemory& memory, const TextureFetch& fetch, uint32_t level,
                           uint32_t layer, uint32_t layers) {
  const TextureLevelLayout layout = GetTextureLevelLayout(fetch, level);
  uint32_t bw = 1, bh = 1;
  FormatBlockSize(fetch.Format(), bw, bh);
  LevelSource s;
  s.pitch = layout.pitch / bw;
  s.rows = layout.rows / bh;
  s.x = layout.x;
  s.y = layout.y;
  s.z = layout.z;
  const uint32_t slice = std::min(layer, layers > 0 ? layers - 1 : 0);
  const uint32_t start = layout.page * 4096u + layout.offset + slice * layout.slice_size;
  // Everything from the start to the end of physical memory; the reader
  // takes what the level needs.
  s.source = memory.PhysicalSpan(start, 0xFFFFFFFFu);
  return s;
}

void ReadLevel(const TextureFormatInfo& info, const TextureFetch& fetch, const LevelSource& level,
               uint32_t blocks_across, uint32_t block_rows, uint32_t depth, uint8_t* destination,
               uint32_t row_pitch, uint32_t slice_pitch) {
  const uint32_t bpb = info.guest_bytes;
  if (bpb == 0 || blocks_across == 0 || block_rows == 0 || depth == 0) return;
  const uint32_t log2_bpb = Log2(bpb);
  const uint32_t row_bytes = blocks_across * bpb;
  const bool tiled = fetch.Tiled();
  const bool volume = fetch.Dimension() == 2;
  const uint32_t endian = fetch.Endian();

  auto finish_row = [&](uint8_t* row_data, uint8_t* out) {
    if (info.block_decoded) {
      DecodeBlockRow(info.conversion, row_data, out, blocks_across, row_pitch / info.block);
    } else {
      ConvertTexels(info.conversion, row_data, out, blocks_across);
    }
  };

  if (tiled && !volume) {
    // Whole macro tile rows at a time. Copies whose blocks hold whole units
    // of the swap untile straight into the destination, each block swapped
    // as it is copied. Conversions, and blocks smaller than a unit, go
    // through a band buffer that stays in cache and are swapped or
    // converted on their way out; its rows are padded past a multiple of
    // 4 KiB, as the rows of one tile would otherwise share cache sets.
    // Reads need a bounds check only when the level's extent passes the end
    // of the span.
    const bool checked =
        TiledExtent(level.x + blocks_across, level.y + block_rows, level.pitch, log2_bpb) > level.source.size;
    const uint32_t unit = (endian & 3) == 0 ? 1 : (endian & 3) == 1 ? 2 : 4;
    const bool direct = info.conversion == kTexelCopy && bpb >= unit;
    const size_t band_stride = size_t{row_bytes} + 64;
    std::vector<uint8_t> band(direct ? 0 : 32 * band_stride);
    for (uint32_t slice = 0; slice < depth; ++slice) {
      uint8_t* out = destination + uint64_t{slice_pitch} * slice;
      for (uint32_t r0 = 0, r1; r0 < block_rows; r0 = r1) {
        r1 = std::min(block_rows, r0 + 32 - ((level.y + r0) & 31));
        if (direct) {
          UntileBand(checked, log2_bpb, endian, level, r0, r1, blocks_across, out + uint64_t{row_pitch} * r0, row_pitch);
          continue;
        }
        UntileBand(checked, log2_bpb, 0, level, r0, r1, blocks_across, band.data(), band_stride);
        for (uint32_t r = r0; r < r1; ++r) {
          uint8_t* b = band.data() + (r - r0) * band_stride;
          uint8_t* o = out + uint64_t{row_pitch} * r;
          if (info.conversion == kTexelCopy) {
            // A trailing part unit is not swapped, only copied.
            const uint32_t whole = row_bytes & ((endian & 3) == 1 ? ~1u : ~3u);
            SwapEndian(endian, b, o, whole);
            if (whole != row_bytes) std::memcpy(o + whole, b + whole, row_bytes - whole);
          } else {
            SwapEndian(endian, b, b, row_bytes);
            finish_row(b, o);
          }
        }
      }
    }
    return;
  }

  // Linear rows and volumes, one block row at a time.
  std::vector<uint8_t> row_buffer(row_bytes);
  uint8_t* row = row_buffer.data();
  for (uint32_t slice = 0; slice < depth; ++slice) {
    for (uint32_t r = 0; r < block_rows; ++r) {
      if (!tiled) {
        const uint64_t block =
            uint64_t{level.pitch} * ((uint64_t{slice} + level.z) * level.rows + level.y + r) + level.x;
        CopyChecked(level.source, block * bpb, row, row_bytes);
      } else {
        for (uint32_t t = 0; t < blocks_across; ++t) {
          const uint32_t offset =
              TiledOffset3D(level.x + t, level.y + r, slice + level.z, level.pitch, level.rows, log2_bpb);
          CopyChecked(level.source, offset, row + t * bpb, bpb);
        }
      }
      SwapEndian(endian, row, row, row_bytes);
      uint8_t* out = destination + uint64_t{slice_pitch} * slice + uint64_t{row_pitch} * r;
      if (info.conversion == kTexelCopy) {
        std::memcpy(out, row, row_bytes);
      } else {
        finish_row(row, out);
      }
    }
  }
}

}  // namespace norvi::gpu
