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

// Blocks that lie side by side in a micro tile row: 16 bytes, or the 8
// single-byte blocks of a row.
uint32_t RunBlocks(uint32_t log2_bpb) {
  static constexpr uint32_t kRun[] = {8, 8, 4, 2, 1};
  return kRun[std::min(log2_bpb, 4u)];
}

// One past the last byte any block of rows [y, y_end) x [x, x_end) of a
// tiled 2D surface can touch: whole 32 x 32-block macro tiles.
uint64_t TiledExtent(uint32_t x_end, uint32_t y_end, uint32_t pitch, uint32_t log2_bpb) {
  const uint64_t tiles_across = ((uint64_t{pitch} + 31) >> 5);
  const uint64_t last = (uint64_t{y_end - 1} >> 5) * tiles_across + ((x_end - 1) >> 5);
  return (last + 1) << (10 + log2_bpb);
}

void ReadTiledRow(const LevelSource& l, uint32_t row, uint32_t blocks, uint32_t log2_bpb, bool checked,
                  uint8_t* out) {
  const uint32_t bpb = 1u << log2_bpb;
  const uint32_t run = RunBlocks(log2_bpb);
  const uint32_t y = l.y + row;
  for (uint32_t t = 0; t < blocks;) {
    const uint32_t x = l.x + t;
    const uint32_t n = std::min(run - (x & (run - 1)), blocks - t);
    const uint32_t offset = TiledOffset2D(x, y, l.pitch, log2_bpb);
    if (checked) {
      CopyChecked(l.source, offset, out + t * bpb, n * bpb);
    } else {
      std::memcpy(out + t * bpb, l.source.data + offset, n * bpb);
    }
    t += n;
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
  std::vector<uint8_t> row_buffer(row_bytes);
  uint8_t* row = row_buffer.data();
  const bool tiled = fetch.Tiled();
  const bool volume = fetch.Dimension() == 2;
  const uint32_t endian = fetch.Endian();

  // Reads need a bounds check only when the level's extent passes the end
  // of the span.
  bool checked = true;
  if (tiled && !volume) {
    checked = TiledExtent(level.x + blocks_across, level.y + block_rows, level.pitch, log2_bpb) > level.source.size;
  }

  for (uint32_t slice = 0; slice < depth; ++slice) {
    for (uint32_t r = 0; r < block_rows; ++r) {
      if (!tiled) {
        const uint64_t block =
            uint64_t{level.pitch} * ((uint64_t{slice} + level.z) * level.rows + level.y + r) + level.x;
        CopyChecked(level.source, block * bpb, row, row_bytes);
      } else if (!volume) {
        ReadTiledRow(level, r, blocks_across, log2_bpb, checked, row);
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
      } else if (info.block_decoded) {
        DecodeBlockRow(info.conversion, row, out, blocks_across, row_pitch / info.block);
      } else {
        ConvertTexels(info.conversion, row, out, blocks_across);
      }
    }
  }
}

}  // namespace norvi::gpu
