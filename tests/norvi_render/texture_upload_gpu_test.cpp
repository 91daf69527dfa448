// Textures bound from guest memory on both software drivers: every level and layer read back and compared with a CPU reference of the guest layout, the byte orders and the texel conversions; the validation log stays empty.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gpu/backend/render_interface.h"
#include "gpu/guest/guest_memory.h"
#include "gpu/render/texture_level_layout.h"
#include "gpu/render/textures.h"
#include "gpu_environment.h"
#include "renderer_gpu_fixture.h"

namespace norvi::gpu::testing {
namespace {

// The kinds of texel the reference converts, as the conversion table
// defines them.
enum class Ref { kCopy, k565, k1555, k4444, k2_10_10_10, kCtx1 };

struct Case {
  const char* name;
  uint32_t format;  // guest texture format
  Ref ref;
  uint32_t guest_bytes;  // per block
  uint32_t block;        // block width and height in texels
  uint32_t host_bytes;   // per host texel, or per block when compressed
  bool compressed;
  uint32_t endian;
  uint32_t dim;  // 1 2D, 2 3D, 3 cube
  uint32_t width, height, depth;
  uint32_t max_mip;
  bool tiled = true, stacked = false, packed = false;
};

uint32_t RoundUp(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

// The fetch words, from their bit table: type 2, pitch / 32 at w0 22-30,
// tiled at w0 31; format, endianness, stacking and base page in w1; sizes
// minus one in w2 (2D: 13 bits each and the layers; 3D: 11, 11, 10); the
// identity swizzle X Y Z W in w3; the last mip level at w4 6-9; dimension,
// packing and mip page in w5.
TextureFetch MakeFetch(const Case& c, uint32_t base, uint32_t mip_base) {
  TextureFetch f;
  const uint32_t pitch = RoundUp(c.width, c.tiled ? 32 * c.block : 64);
  f.w[0] = 2u | (pitch / 32) << 22 | (c.tiled ? 1u << 31 : 0u);
  f.w[1] = c.format | c.endian << 6 | (c.stacked ? 1u << 10 : 0u) | base;
  f.w[2] = c.dim == 2 ? (c.width - 1) | (c.height - 1) << 11 | (c.depth - 1) << 22 : (c.width - 1) | (c.height - 1) << 13 | (c.depth - 1) << 26;
  f.w[3] = 0x688u << 1;
  f.w[4] = c.max_mip << 6;
  f.w[5] = c.dim << 9 | (c.packed ? 1u << 11 : 0u) | mip_base;
  return f;
}

// The endian modes: 1 swaps the bytes of each 16-bit unit, 2 reverses
// each 32-bit word, 3 exchanges its halves.
void Swap(uint32_t mode, uint8_t* p, size_t n) {
  if (mode == 1) {
    for (size_t i = 0; i + 1 < n; i += 2) std::swap(p[i], p[i + 1]);
  } else if (mode == 2) {
    for (size_t i = 0; i + 3 < n; i += 4) std::swap(p[i], p[i + 3]), std::swap(p[i + 1], p[i + 2]);
  } else if (mode == 3) {
    for (size_t i = 0; i + 3 < n; i += 4) std::swap(p[i], p[i + 2]), std::swap(p[i + 1], p[i + 3]);
  }
}

// An n-bit field widened to 8 or 16 bits, rounded to nearest, halves up.
uint32_t Widen(uint32_t v, uint32_t bits, uint32_t to) {
  const uint32_t m = (1u << bits) - 1, top = (1u << to) - 1;
  return (v * top + m / 2) / m;
}

void Store16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// One guest texel (after the swap, little-endian) as host bytes.
void Convert(Ref ref, const uint8_t* in, uint8_t* out) {
  const uint32_t v16 = in[0] | in[1] << 8;
  const uint32_t v32 = v16 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24;
  switch (ref) {
    case Ref::k565:
      out[0] = Widen(v16 & 31, 5, 8), out[1] = Widen((v16 >> 5) & 63, 6, 8), out[2] = Widen(v16 >> 11, 5, 8), out[3] = 255;
      break;
    case Ref::k1555:
      out[0] = Widen(v16 & 31, 5, 8), out[1] = Widen((v16 >> 5) & 31, 5, 8), out[2] = Widen((v16 >> 10) & 31, 5, 8);
      out[3] = (v16 >> 15) ? 255 : 0;
      break;
    case Ref::k4444:
      for (int k = 0; k < 4; ++k) out[k] = static_cast<uint8_t>(((v16 >> (4 * k)) & 15) * 17);
      break;
    case Ref::k2_10_10_10:
      Store16(out, Widen(v32 & 1023, 10, 16));
      Store16(out + 2, Widen((v32 >> 10) & 1023, 10, 16));
      Store16(out + 4, Widen((v32 >> 20) & 1023, 10, 16));
      Store16(out + 6, Widen(v32 >> 30, 2, 16));
      break;
    default: break;
  }
}

// A CTX1 block's texel (tx, ty): the palette of two-byte colours and the
// index bytes 4-7.
void Ctx1Texel(const uint8_t* p, uint32_t tx, uint32_t ty, uint8_t* out) {
  const uint8_t palette[4][2] = {{p[1], p[0]},
                                 {p[3], p[2]},
                                 {static_cast<uint8_t>((168 * p[1] + 88 * p[3] + 128) >> 8), static_cast<uint8_t>((168 * p[0] + 88 * p[2] + 128) >> 8)},
                                 {static_cast<uint8_t>((88 * p[1] + 168 * p[3] + 128) >> 8), static_cast<uint8_t>((88 * p[0] + 168 * p[2] + 128) >> 8)}};
  const uint32_t index = (p[4 + ty] >> (2 * tx)) & 3;
  out[0] = palette[index][0];
  out[1] = palette[index][1];
}

// The bytes of guest physical memory: a function of the address, so that
// levels sharing a mip tail agree on every byte.
uint8_t GuestByte(uint32_t physical) { return static_cast<uint8_t>((physical * 2654435761u) >> 23); }

uint32_t Log2(uint32_t v) {
  uint32_t l = 0;
  while ((1u << l) < v) ++l;
  return l;
}

struct Level {
  uint32_t width = 0, height = 0, depth = 0;  // host texels (slices)
  uint32_t row_bytes = 0, slice_bytes = 0;    // readback layout
  std::vector<uint8_t> expected;
};

// The reference level: every block fetched at its guest address, swapped,
// converted, at its host place.
Level Reference(const Case& c, const TextureFetch& f, uint32_t level, uint32_t layer) {
  const TextureLevelLayout l = GetTextureLevelLayout(f, level);
  Level out;
  const uint32_t gw = std::max(1u, c.width >> level), gh = std::max(1u, c.height >> level);
  const uint32_t across = (gw + c.block - 1) / c.block, rows = (gh + c.block - 1) / c.block;
  out.depth = c.dim == 2 ? std::max(1u, c.depth >> level) : 1;
  out.width = std::max(1u, RoundUp(c.width, c.block) >> level);
  out.height = std::max(1u, RoundUp(c.height, c.block) >> level);
  const uint32_t pitch = l.pitch / c.block, stored_rows = l.rows / c.block;
  const uint32_t guest_layers = c.dim == 2 ? 1 : c.depth;
  const uint32_t start = l.page * 4096 + l.offset + std::min(layer, guest_layers - 1) * l.slice_size;
  const uint32_t log2 = Log2(c.guest_bytes);
  if (c.compressed) {
    out.row_bytes = across * c.host_bytes;
    out.slice_bytes = out.row_bytes * rows;
  } else {
    out.row_bytes = out.width * c.host_bytes;
    out.slice_bytes = out.row_bytes * out.height;
  }
  out.expected.assign(size_t{out.slice_bytes} * out.depth, 0);
  std::vector<uint8_t> block(c.guest_bytes);
  for (uint32_t z = 0; z < out.depth; ++z) {
    for (uint32_t by = 0; by < rows; ++by) {
      for (uint32_t bx = 0; bx < across; ++bx) {
        uint32_t offset;
        if (!c.tiled) {
          offset = c.guest_bytes * (pitch * ((z + l.z) * stored_rows + l.y + by) + l.x + bx);
        } else if (c.dim == 2) {
          offset = TiledOffset3D(l.x + bx, l.y + by, z + l.z, pitch, stored_rows, log2);
        } else {
          offset = TiledOffset2D(l.x + bx, l.y + by, pitch, log2);
        }
        for (uint32_t k = 0; k < c.guest_bytes; ++k) block[k] = GuestByte((start + offset + k) & guest::kPhysicalMask);
        Swap(c.endian, block.data(), block.size());
        uint8_t* slice = out.expected.data() + size_t{out.slice_bytes} * z;
        if (c.compressed) {
          std::memcpy(slice + size_t{by} * out.row_bytes + size_t{bx} * c.host_bytes, block.data(), c.guest_bytes);
          continue;
        }
        for (uint32_t ty = 0; ty < c.block; ++ty) {
          for (uint32_t tx = 0; tx < c.block; ++tx) {
            const uint32_t x = bx * c.block + tx, y = by * c.block + ty;
            if (x >= out.width || y >= out.height) continue;
            uint8_t* texel = slice + size_t{y} * out.row_bytes + size_t{x} * c.host_bytes;
            if (c.ref == Ref::kCtx1) {
              Ctx1Texel(block.data(), tx, ty, texel);
            } else if (c.ref == Ref::kCopy) {
              std::memcpy(texel, block.data(), c.host_bytes);
            } else {
              Convert(c.ref, block.data(), texel);
            }
          }
        }
      }
    }
  }
  return out;
}

class TextureUploadGpuTest : public RendererGpuTest {
 protected:

  // Binds the case's texture (object at `object`, data at `base`), reads
  // every level and layer back and compares each with the reference.
  void RoundTrip(const Case& c, uint32_t object, uint32_t base) {
    SCOPED_TRACE(c.name);
    TextureFetch f = MakeFetch(c, base, 0);
    uint32_t base_bytes = 0, mip_bytes = 0;
    GetTextureDataSizes(f, base_bytes, mip_bytes);
    const uint32_t mip_base = c.max_mip != 0 ? RoundUp(base + base_bytes, 4096) : 0;
    f = MakeFetch(c, base, mip_base);
    GetTextureDataSizes(f, base_bytes, mip_bytes);
    const guest::GuestMemory& m = guest::Memory();
    for (uint32_t p = base; p < base + base_bytes; ++p) m.Store8(guest::kPhysicalViewBase + p, GuestByte(p));
    for (uint32_t p = mip_base; mip_base != 0 && p < mip_base + mip_bytes; ++p) m.Store8(guest::kPhysicalViewBase + p, GuestByte(p));
    // The header holds the same words (physical addresses read the same).
    for (int i = 0; i < 6; ++i) m.Store32(object + 28 + 4 * i, f.w[i]);

    const TextureBinding b = BindTextureLocked(object, f, nullptr);
    HostTexture* t = FindHostTextureLocked(object);
    ASSERT_NE(nullptr, t);
    ASSERT_TRUE(t->texture) << "the driver refused the texture";
    EXPECT_EQ(t->slot, b.slot);
    const uint32_t levels = t->levels;
    const uint32_t layers = c.dim == 2 ? 1 : c.stacked ? std::max(c.depth, 2u) : c.depth;
    ASSERT_EQ(levels, t->texture->getDesc().mipLevels);

    std::vector<Level> want;
    std::vector<uint64_t> offsets;
    uint64_t total = 0;
    for (uint32_t layer = 0; layer < layers; ++layer) {
      for (uint32_t level = 0; level < levels; ++level) {
        want.push_back(Reference(c, f, level, layer));
        offsets.push_back(total);
        total = RoundUp(static_cast<uint32_t>(total + want.back().expected.size()), 512);
      }
    }
    VideoState& s = State();
    auto buffer = s.device->createBuffer(plume::RenderBufferDesc::ReadbackBuffer(total));
    TransitionTextureLocked(t, plume::RenderTextureLayout::COPY_SOURCE);
    const plume::RenderFormat format = t->texture->getDesc().format;
    for (size_t i = 0; i < want.size(); ++i) {
      const Level& l = want[i];
      const uint32_t level = static_cast<uint32_t>(i % levels), layer = static_cast<uint32_t>(i / levels);
      const uint32_t row_texels = c.compressed ? l.row_bytes / c.host_bytes * c.block : l.width;
      s.list->copyTextureRegion(plume::RenderTextureCopyLocation::PlacedFootprint(buffer.get(), format, l.width, l.height, l.depth, row_texels, offsets[i]),
                                plume::RenderTextureCopyLocation::Subresource(t->texture.get(), level + layer * levels), 0, 0, 0, nullptr);
    }
    detail::SubmitAndWaitLocked(s);
    const uint8_t* got = static_cast<const uint8_t*>(buffer->map());
    for (size_t i = 0; i < want.size(); ++i) {
      const Level& l = want[i];
      const uint8_t* g = got + offsets[i];
      for (size_t k = 0; k < l.expected.size(); ++k) {
        ASSERT_EQ(l.expected[k], g[k]) << "level " << i % levels << " layer " << i / levels << " byte " << k << " (row " << k % l.slice_bytes / l.row_bytes
                                       << ", slice " << k / l.slice_bytes << ")";
      }
    }
    Video::RetireLocked(std::move(buffer));
  }

};

// Each texel size and each compressed and converted format, tiled, with
// mip levels, against the reference.
TEST_F(TextureUploadGpuTest, FormatClassesRoundTrip) {
  const Case cases[] = {
      {"8-bit", 2, Ref::kCopy, 1, 1, 1, false, 0, 1, 64, 32, 1, 2},
      {"16-bit 8_8", 10, Ref::kCopy, 2, 1, 2, false, 1, 1, 64, 32, 1, 2},
      {"32-bit 8_8_8_8", 6, Ref::kCopy, 4, 1, 4, false, 2, 1, 64, 32, 1, 2},
      {"64-bit 16_16_16_16", 26, Ref::kCopy, 8, 1, 8, false, 1, 1, 32, 32, 1, 1},
      {"128-bit 32_32_32_32_FLOAT", 38, Ref::kCopy, 16, 1, 16, false, 2, 1, 32, 16, 1, 1},
      {"DXT1", 18, Ref::kCopy, 8, 4, 8, true, 1, 1, 64, 64, 1, 2},
      {"DXT2/3", 19, Ref::kCopy, 16, 4, 16, true, 1, 1, 64, 32, 1, 1},
      {"DXT4/5", 20, Ref::kCopy, 16, 4, 16, true, 1, 1, 64, 32, 1, 1},
      {"DXN", 49, Ref::kCopy, 16, 4, 16, true, 1, 1, 32, 32, 1, 1},
      {"DXT5A", 59, Ref::kCopy, 8, 4, 8, true, 1, 1, 32, 32, 1, 1},
      {"CTX1", 60, Ref::kCtx1, 8, 4, 2, false, 1, 1, 32, 32, 1, 1},
      {"5_6_5", 4, Ref::k565, 2, 1, 4, false, 1, 1, 32, 32, 1, 1},
      {"1_5_5_5", 3, Ref::k1555, 2, 1, 4, false, 1, 1, 32, 32, 1, 1},
      {"4_4_4_4", 15, Ref::k4444, 2, 1, 4, false, 1, 1, 32, 32, 1, 1},
      {"2_10_10_10", 7, Ref::k2_10_10_10, 4, 1, 8, false, 2, 1, 32, 32, 1, 1},
  };
  uint32_t i = 0;
  for (const Case& c : cases) {
    RoundTrip(c, 0x40100000 + i * 0x100, 0x01000000 + i * 0x100000);
    if (HasFatalFailure()) return;
    ++i;
  }
}

// Packed mip tails, volumes, cubes, arrays (one layer: the host's second
// repeats it) and a linear texture read at the flush.
TEST_F(TextureUploadGpuTest, ShapesRoundTrip) {
  const Case cases[] = {
      {"2D packed mips", 6, Ref::kCopy, 4, 1, 4, false, 2, 1, 64, 64, 1, 6, true, false, true},
      {"DXT1 packed mips", 18, Ref::kCopy, 8, 4, 8, true, 1, 1, 128, 64, 1, 7, true, false, true},
      {"volume with levels", 6, Ref::kCopy, 4, 1, 4, false, 2, 2, 16, 16, 8, 2},
      {"cube with levels", 6, Ref::kCopy, 4, 1, 4, false, 2, 3, 16, 16, 6, 1},
      {"array of three", 6, Ref::kCopy, 4, 1, 4, false, 2, 1, 32, 32, 3, 0, true, true},
      {"array of one", 10, Ref::kCopy, 2, 1, 2, false, 1, 1, 32, 16, 1, 0, true, true},
      {"linear", 6, Ref::kCopy, 4, 1, 4, false, 2, 1, 48, 20, 1, 0, false},
      {"linear with levels", 4, Ref::k565, 2, 1, 4, false, 1, 1, 40, 24, 1, 3, false},
  };
  uint32_t i = 0;
  for (const Case& c : cases) {
    RoundTrip(c, 0x40110000 + i * 0x100, 0x02000000 + i * 0x100000);
    if (HasFatalFailure()) return;
    ++i;
  }
}

}  // namespace
}  // namespace norvi::gpu::testing
