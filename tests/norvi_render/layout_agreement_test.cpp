// The renderer's level layout against the title library's own layout
// arithmetic (the lock and size hooks): two independent descriptions of the
// same memory, compared over random textures.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>

#include "gpu/d3d/texture_layout.h"
#include "gpu/guest/guest_memory.h"
#include "gpu/render/texture_level_layout.h"

namespace norvi::gpu {
namespace {

constexpr uint32_t kTexture = 0x40100000;  // header; fetch words at +0x1C

class LayoutAgreement : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { space_ = std::make_unique<guest::ReservedGuestSpace>(); }
  static void TearDownTestSuite() { space_.reset(); }
  void SetUp() override {
    ASSERT_TRUE(space_->ok());
    guest::SetGuestMemory(space_->view());
    // The title's format table: bits per texel in the low byte.
    for (uint32_t f = 0; f < 64; ++f) guest::Memory().Store16(native::kFormatTable + 2 * f, FormatBitsPerPixel(f));
  }
  void StoreHeader(const TextureFetch& f) {
    guest::Memory().Store32(kTexture, 3);  // a texture resource
    for (int i = 0; i < 6; ++i) guest::Memory().Store32(kTexture + 0x1C + 4 * i, f.w[i]);
  }
  static inline std::unique_ptr<guest::ReservedGuestSpace> space_;
};

struct Texture {
  uint32_t format, dim, width, height, depth, levels, border;
  bool tiled, packed;
};

std::string Describe(const Texture& t) {
  return "format " + std::to_string(t.format) + " dim " + std::to_string(t.dim) + " " + std::to_string(t.width) +
         "x" + std::to_string(t.height) + "x" + std::to_string(t.depth) + " levels " + std::to_string(t.levels) +
         (t.tiled ? " tiled" : " linear") + (t.packed ? " packed" : "") + (t.border ? " border" : "");
}

TEST_F(LayoutAgreement, LevelAddressesAndSizesOverRandomTextures) {
  std::mt19937 rng(2024);
  const uint32_t formats[] = {2, 4, 6, 10, 18, 19, 20, 25, 26, 31, 32, 36, 38, 49, 59, 60, 7, 16};
  std::map<std::string, int> mismatches;
  std::map<std::string, std::string> first;
  auto note = [&](const std::string& what, const std::string& detail) {
    if (mismatches[what]++ == 0) first[what] = detail;
  };
  int compared = 0, odd_volumes = 0;
  for (int iteration = 0; iteration < 3000; ++iteration) {
    Texture t{};
    t.format = formats[rng() % std::size(formats)];
    t.dim = rng() % 10 == 0 ? 2 : (rng() % 8 == 0 ? 3 : 1);
    t.tiled = rng() % 4 != 0;
    t.packed = rng() % 2;
    t.border = 0;
    t.width = 1 + rng() % 700;
    t.height = 1 + rng() % 500;
    t.depth = t.dim == 2 ? 1 + rng() % 16 : (t.dim == 3 ? 6 : (rng() % 4 == 0 ? 2 + rng() % 6 : 1));
    const uint32_t full = native::BitCount(std::max({t.width, t.height, t.dim == 2 ? t.depth : 1u}));
    t.levels = 1 + rng() % full;
    const native::TextureSize size = native::FindTextureSize(t.width, t.height, t.depth, t.levels, t.format, t.dim,
                                                             t.tiled, t.packed, t.border, 0);
    // The fetch words the title's texture set-up writes for these values.
    TextureFetch f;
    const bool stacked = t.dim == 1 && t.depth > 1;
    f.w[0] = 2 | (size.pitch / 32) << 22 | (t.tiled ? 1u << 31 : 0);
    f.w[1] = t.format | (stacked ? 1u << 10 : 0) | 0x10000u << 12;
    if (t.dim == 2) {
      f.w[2] = (t.width - 1) | (t.height - 1) << 11 | (t.depth - 1) << 22;
    } else {
      f.w[2] = (t.width - 1) | (t.height - 1) << 13 | (t.depth - 1) << 26;
    }
    f.w[4] = (t.levels - 1) << 6;
    f.w[5] = t.dim << 9 | (t.packed ? 1u << 11 : 0) | 0x18000u << 12;
    StoreHeader(f);
    const std::string what = Describe(t);

    uint32_t base = 0, mip = 0;
    GetTextureDataSizes(f, base, mip);
    // The known differences between the two, each held to its relation:
    // - a plain linear single-level 2D image: the title sizes it to its
    //   last row, the renderer's extent to the next page;
    // - a stack whose base lies in the mip tail: the title counts its
    //   layers, the renderer the layers rounded up to 4 (as for every level
    //   past the base);
    // - volumes whose depth is not a power of two: the title halves the
    //   depth down the mip chain, the renderer (like the title's own lock
    //   arithmetic) pads each level to a power of two.
    const bool plain_linear = !t.tiled && !t.packed && t.dim == 1 && !stacked && t.levels == 1;
    const bool stack_in_tail =
        stacked && t.packed && (native::Pow2(native::CeilLog2(t.width)) <= 16 || native::Pow2(native::CeilLog2(t.height)) <= 16);
    const bool odd_volume = t.dim == 2 && (t.depth & (t.depth - 1)) != 0;
    uint32_t want_base = size.base_size;
    if (plain_linear) want_base = (size.base_size + 4095) & ~4095u;
    if (stack_in_tail) want_base = size.base_size / t.depth * ((t.depth + 3) & ~3u);
    if (base != want_base) note("base bytes", what + ": " + std::to_string(base) + " vs " + std::to_string(size.base_size));
    if (odd_volume ? mip < size.mip_size : mip != size.mip_size) {
      note("mip bytes", what + ": " + std::to_string(mip) + " vs " + std::to_string(size.mip_size));
    }
    odd_volumes += odd_volume && mip > size.mip_size;

    const uint32_t bpp = FormatBitsPerPixel(t.format);
    uint32_t bw, bh;
    FormatBlockSize(t.format, bw, bh);
    const uint32_t layers = t.dim == 3 ? 6 : (stacked ? t.depth : 1);
    for (uint32_t level = 0; level < t.levels; ++level) {
      const TextureLevelLayout r = GetTextureLevelLayout(f, level);
      for (uint32_t slice = 0; slice < std::min(layers, 3u); ++slice) {
        const native::SubresourceLayoutResult a = native::SubresourceLayout(kTexture, slice, level);
        ++compared;
        const uint32_t ours = r.page * 4096 + r.offset + slice * r.slice_size;
        const std::string at = what + " level " + std::to_string(level) + " slice " + std::to_string(slice);
        if (a.address - a.tail_offset != ours) {
          note("level address", at + ": " + std::to_string(ours) + " vs " + std::to_string(a.address - a.tail_offset));
        }
        if (r.packed) {
          const uint32_t row_bytes = r.pitch * bpp / 8;
          const uint32_t tail = r.z * row_bytes * r.rows + r.y * row_bytes + r.x * bw * bpp / 8;
          if (tail != a.tail_offset) note("tail offset", at + ": " + std::to_string(tail) + " vs " + std::to_string(a.tail_offset));
        } else if (a.tail_offset != 0) {
          note("tail membership", at + ": not packed here, tail offset " + std::to_string(a.tail_offset));
        }
        if (r.pitch * bpp / 8 != a.row_pitch) {
          note("row pitch", at + ": " + std::to_string(r.pitch * bpp / 8) + " vs " + std::to_string(a.row_pitch));
        }
      }
    }
  }
  EXPECT_GT(compared, 3000);
  EXPECT_GT(odd_volumes, 0);  // the volume difference did show
  for (const auto& [what, count] : mismatches) {
    ADD_FAILURE() << what << ": " << count << " disagreements; first: " << first[what];
  }
}

}  // namespace
}  // namespace norvi::gpu
