// Clears, colour resolves and depth resolves on both software drivers, read back and compared with CPU references; the validation log stays empty.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "gpu/backend/render_interface.h"
#include "gpu/draw_types.h"
#include "gpu/guest/guest_memory.h"
#include "util/byte_order.h"
#include "gpu/render/draw_targets.h"
#include "gpu/render/resolves.h"
#include "gpu/render/surfaces.h"
#include "gpu/render/textures.h"
#include "depth_word_reference.h"
#include "gpu_environment.h"
#include "renderer_gpu_fixture.h"
#include "rex/cvar.h"

// Builds guest surfaces and textures by hand, runs the renderer's clears and resolves on them, and
// compares what the host textures then hold with values worked out on the CPU. Surface and
// Texture2D write headers into guest memory, Word makes the device image point at a surface,
// ClearStateLocked paints it and ResolveStateLocked copies it into a texture that Read brings
// back. The order matters: the scale is latched before a host surface is looked up, and a header
// exists before it is bound. The device image keeps a binding until the next Word.
REX_DECLARE_FLAG_STRING(norvi_resolution);

namespace norvi::gpu::testing {
namespace {

// Two stores are in play: W writes headers into guest memory by guest address, while Word writes
// big-endian words into the device image by byte offset. A surface takes part in a clear or
// resolve once its guest address is in image word 12616 (colour) or 12632 (depth); zero there
// means none.
class RenderGpuTest : public RendererGpuTest {
 protected:
  void BeforeSubmitLocked() override {
    // The flag is global to the process and the mip test leaves it at "4K", so each test starts by
    // putting 1:1 back. The tests latch after every change of the flag, before they ask for the
    // scale.
    norvi_resolution() = "720p";
    LatchResolutionScaleLocked();
  }
  void W(uint32_t a, uint32_t v) const { guest::Memory().Store32(a, v); }
  // A pitch of 0 means the pitch equals the width. Sizes are stored minus one, so 64 x 32 becomes
  // 63 << 18 | 31 << 3. The default format word suits colour; the depth test passes 22 or 23
  // instead.
  void Surface(uint32_t a, uint32_t w, uint32_t h, uint32_t edram, uint32_t colour_format, uint32_t msaa = 0, uint32_t format_word = 6,
               uint32_t pitch = 0) const {
    W(a + 24, (pitch ? pitch : w) | (msaa << 16));
    W(a + 28, edram | (colour_format << 16));
    W(a + 36, ((w - 1) << 18) | ((h - 1) << 3));
    W(a + 40, format_word);
  }
  // The six fetch words sit at a + 28 onwards. The base shares its word with the format in the low
  // 12 bits, so it must be a multiple of 4096 or it would corrupt the format. Sizes are minus one,
  // the height starting at bit 13.
  void Texture2D(uint32_t a, uint32_t w, uint32_t h, uint32_t base) const {
    W(a + 28, 2u | (1u << 31));
    W(a + 32, base | 6u);
    W(a + 36, (w - 1) | ((h - 1) << 13));
    W(a + 40, 0x688u << 1);
    W(a + 44, 0);
    W(a + 48, 1u << 9);
  }
  void Word(uint32_t offset, uint32_t v) { morvex::util::StoreBE32(image_.data() + offset, v); }
  // Reads level 0 of a texture (w x h texels of `texel` bytes).
  std::vector<uint8_t> Read(plume::RenderTexture* t, uint32_t* layout, uint32_t w, uint32_t h, uint32_t texel, uint32_t subresource = 0) {
    VideoState& s = State();
    // Rows are packed without padding, since the footprint below gives w as its row width; At and
    // the callers' index arithmetic rely on that.
    auto buffer = s.device->createBuffer(plume::RenderBufferDesc::ReadbackBuffer(uint64_t{w} * h * texel));
    // The barrier moves the texture out of the layout the renderer last recorded, so the new one
    // is written back through the pointer. Without that, the next barrier or a second Read of the
    // same texture would start from a stale layout.
    s.list->barriers(plume::RenderBarrierStage::COPY, {t, plume::RenderTextureLayout::COPY_SOURCE});
    *layout = static_cast<uint32_t>(plume::RenderTextureLayout::COPY_SOURCE);
    s.list->copyTextureRegion(plume::RenderTextureCopyLocation::PlacedFootprint(buffer.get(), t->getDesc().format, w, h, 1, w, 0),
                              plume::RenderTextureCopyLocation::Subresource(t, subresource));
    // The copy is only recorded until here; mapping before the wait would read a buffer the device
    // has not filled.
    detail::SubmitAndWaitLocked(s);
    const uint8_t* p = static_cast<const uint8_t*>(buffer->map());
    std::vector<uint8_t> out(p, p + uint64_t{w} * h * texel);
    // The bytes are already copied into the result, because p points into this buffer and must not
    // be used once it is given up.
    Video::RetireLocked(std::move(buffer));
    return out;
  }
  static uint32_t At(const std::vector<uint8_t>& v, uint32_t w, uint32_t x, uint32_t y) {
    uint32_t t;
    std::memcpy(&t, &v[(uint64_t{y} * w + x) * 4], 4);
    return t;
  }

};

// Red is the lowest byte, matching how At loads four bytes on a little-endian host. Alpha is
// widened first: 255 << 24 does not fit the int that a uint8_t promotes to.
constexpr uint32_t kRgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a) { return r | (g << 8) | (b << 16) | (uint32_t{a} << 24); }

// A clear of the whole target and one of a rectangle, at 1:1 and at 2/1,
// with an alias in 32-bit float at the same EDRAM base cleared too.
TEST_F(RenderGpuTest, ClearsAtScaleOneAndTwoWithTheirAlias) {
  for (const char* resolution : {"720p", "1440p"}) {
    norvi_resolution() = resolution;
    LatchResolutionScaleLocked();
    const RenderScale scale = ResolutionScale();
    const uint32_t base = resolution[1] == '7' ? 0x40050000 : 0x40060000;
    Surface(base, 64, 32, 100, 0);
    Surface(base + 0x100, 32, 16, 100, 14, 0, 6, 64);
    // Looking the alias up before the clears makes its host surface exist by then. It shares EDRAM
    // base 100 and pitch 64 with the bound surface but is never bound itself, so its contents come
    // from the clear reaching it.
    HostSurface* alias = GetHostSurfaceLocked(base + 0x100);
    ASSERT_NE(nullptr, alias);
    Word(12616, base);
    Word(12632, 0);
    const float blue[4] = {0, 0, 1, 1}, white[4] = {1, 1, 1, 1};
    ClearStateLocked(image_.data(), 1, nullptr, blue, 1.0f, 0);
    const ClearRect r{4, 2, 12, 10};
    ClearStateLocked(image_.data(), 1, &r, white, 1.0f, 0);
    HostSurface* s = GetHostSurfaceLocked(base);
    ASSERT_NE(nullptr, s);
    const uint32_t w = ScaleSize(64, scale), h = ScaleSize(32, scale);
    ASSERT_EQ(w, s->texture->getDesc().width);
    const std::vector<uint8_t> c = Read(s->texture.get(), &s->layout, w, h, 4);
    const uint32_t aw = ScaleSize(32, scale), ah = ScaleSize(16, scale);
    const std::vector<uint8_t> a = Read(alias->texture.get(), &alias->layout, aw, ah, 4);
    const int32_t x0 = ScaleCoord(4, scale), y0 = ScaleCoord(2, scale), x1 = ScaleCoord(12, scale), y1 = ScaleCoord(10, scale);
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        const bool in = int32_t(x) >= x0 && int32_t(x) < x1 && int32_t(y) >= y0 && int32_t(y) < y1;
        ASSERT_EQ(in ? kRgba(255, 255, 255, 255) : kRgba(0, 0, 255, 255), At(c, w, x, y)) << resolution << " " << x << "," << y;
        // The alias covers just the top left quarter of the target. Its single float takes the red
        // channel of the clear colour: 0 for blue, 1 for the white rectangle.
        if (x < aw && y < ah) {
          float f;
          std::memcpy(&f, &a[(y * aw + x) * 4], 4);
          ASSERT_EQ(in ? 1.0f : 0.0f, f) << resolution << " alias " << x << "," << y;
        }
      }
    }
  }
}

// Colour resolves over offsets and clipping: each written region equals the
// source's, shifted; a 4-sample uniform target resolves to its colour.
TEST_F(RenderGpuTest, ColourResolvesCopyTheClippedRegionAndResolveFourSamples) {
  Surface(0x40070000, 64, 32, 200, 0);
  Word(12616, 0x40070000);
  // Four quadrants of different colours.
  const float q[4][4] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 0, 1}};
  const ClearRect quads[4] = {{0, 0, 32, 16}, {32, 0, 64, 16}, {0, 16, 32, 32}, {32, 16, 64, 32}};
  for (int i = 0; i < 4; ++i) ClearStateLocked(image_.data(), 1, &quads[i], q[i], 1.0f, 0);
  // Quadrant number from the position: right half adds 1, lower half adds 2, in the order of
  // quads. Pixel (40, 20) gives 1 + 2 = 3, yellow.
  auto source = [&](int32_t x, int32_t y) {
    const int i = (x >= 32 ? 1 : 0) + (y >= 16 ? 2 : 0);
    return kRgba(uint8_t(q[i][0] * 255), uint8_t(q[i][1] * 255), uint8_t(q[i][2] * 255), 255);
  };
  // Destinations are 32 x 32. The first case keeps 29 of 32 columns, as 32 - 3 = 29, and all 16
  // rows. The second is cut to 12 x 12 and still crosses both quadrant borders, at destination
  // column 22 and row 26. The third, at offset 0, keeps the left half of the source.
  const struct {
    ClearRect rect;
    int32_t x, y;
  } cases[] = {{{8, 4, 40, 20}, 3, 5}, {{30, 10, 64, 32}, 20, 20}, {{0, 0, 64, 32}, 0, 0}};
  uint32_t dest = 0x40071000;
  for (const auto& c : cases) {
    // Each step of 0x100 in the header address moves the texel base by 0x1000, which keeps it page
    // aligned and equals the 4096 bytes of a 32 x 32 texture with 4-byte texels, so the cases do
    // not overlap.
    Texture2D(dest, 32, 32, 0x00400000 + (dest & 0xFFFF) * 16);
    ResolveStateLocked(image_.data(), 0, &c.rect, dest, nullptr, c.x, c.y, 0, 0, nullptr, 0, 0);
    HostTexture* t = FindHostTextureLocked(dest);
    ASSERT_NE(nullptr, t);
    const std::vector<uint8_t> out = Read(t->texture.get(), &t->layout, 32, 32, 4);
    // CPU model: the rectangle, cut to what fits from the offset.
    const int32_t w = std::min<int32_t>(c.rect.x2 - c.rect.x1, 32 - c.x), h = std::min<int32_t>(c.rect.y2 - c.rect.y1, 32 - c.y);
    for (int32_t y = 0; y < h; ++y) {
      for (int32_t x = 0; x < w; ++x) {
        ASSERT_EQ(source(int32_t(c.rect.x1) + x, int32_t(c.rect.y1) + y), At(out, 32, c.x + x, c.y + y)) << dest << " " << x << "," << y;
      }
    }
    dest += 0x100;
  }
  // 4 samples, one colour.
  Surface(0x40072000, 32, 16, 400, 0, 2);
  Word(12616, 0x40072000);
  const float teal[4] = {0, 0.5f, 0.5f, 1};
  ClearStateLocked(image_.data(), 1, nullptr, teal, 1.0f, 0);
  Texture2D(0x40073000, 32, 16, 0x00500000);
  ResolveStateLocked(image_.data(), 0, nullptr, 0x40073000, nullptr, 0, 0, 0, 0, nullptr, 0, 0);
  HostTexture* t = FindHostTextureLocked(0x40073000);
  ASSERT_NE(nullptr, t);
  const std::vector<uint8_t> out = Read(t->texture.get(), &t->layout, 32, 16, 4);
  for (uint32_t y = 0; y < 16; ++y) {
    // 0.5 * 255 is 127.5, stored as 128. With all four samples equal, the result does not depend
    // on how they are combined.
    for (uint32_t x = 0; x < 32; ++x) ASSERT_EQ(kRgba(0, 128, 128, 255), At(out, 32, x, y)) << x << "," << y;
  }
}

// A depth resolve writes the float depth and the guest's words (with the
// stencil) for both guest depth formats, against the encoder written above.
TEST_F(RenderGpuTest, DepthResolvesWriteTheDepthAndTheGuestWords) {
  for (uint32_t format : {22u, 23u}) {
    const uint32_t surface = format == 22 ? 0x40080000 : 0x40081000, dest = surface + 0x800;
    Surface(surface, 32, 16, 500 + format, 0, 0, format);
    Word(12616, 0);
    Word(12632, surface);
    ClearStateLocked(image_.data(), 48, nullptr, nullptr, 0.25f, 0x5A);
    const ClearRect r{8, 4, 24, 12};
    // Flag 16 clears depth alone, where 48 above also set the stencil. The stencil argument 0 must
    // therefore have no effect, and 0x5A is expected inside the rectangle too.
    ClearStateLocked(image_.data(), 16, &r, nullptr, 0.75f, 0);
    Texture2D(dest, 32, 16, 0x00600000 + format * 0x10000);
    ResolveStateLocked(image_.data(), 4, nullptr, dest, nullptr, 0, 0, 0, 0, nullptr, 0, 0);
    HostTexture* t = FindHostTextureLocked(dest);
    ASSERT_NE(nullptr, t);
    ASSERT_NE(nullptr, t->words);
    const std::vector<uint8_t> depth = Read(t->texture.get(), &t->layout, 32, 16, 4);
    const std::vector<uint8_t> words = Read(t->words->texture.get(), &t->words->layout, 32, 16, 4);
    for (uint32_t y = 0; y < 16; ++y) {
      for (uint32_t x = 0; x < 32; ++x) {
        const bool in = x >= 8 && x < 24 && y >= 4 && y < 12;
        const float want = in ? 0.75f : 0.25f;
        float got;
        std::memcpy(&got, &depth[(y * 32 + x) * 4], 4);
        // Exact comparison works because 0.25 and 0.75 have exact float values.
        ASSERT_EQ(want, got) << format << " " << x << "," << y;
        ASSERT_EQ(EncodeDepthReference(want, 0x5A, format == 23), At(words, 32, x, y)) << format << " " << x << "," << y;
      }
    }
  }
}

// Above 1:1 a resolve destination has extra levels down to about 1:1: at
// 2/1 one, at 3/1 two, each the box average of level 0 (CPU model over the
// level read back) over the region the resolve wrote.
TEST_F(RenderGpuTest, ScaledResolvesMakeTheirExtraMipLevels) {
  const struct {
    const char* resolution;
    uint32_t extra;
  } cases[] = {{"1440p", 1}, {"4K", 2}};
  uint32_t n = 0;
  for (const auto& c : cases) {
    norvi_resolution() = c.resolution;
    LatchResolutionScaleLocked();
    const RenderScale scale = ResolutionScale();
    // The case number separates the headers, EDRAM bases and texel stores, so the second scale
    // does not meet the first one's surfaces.
    const uint32_t surface = 0x40090000 + n * 0x1000, dest = surface + 0x800;
    Surface(surface, 64, 32, 600 + 100 * n, 0);
    Word(12616, surface);
    Word(12632, 0);
    // Four quadrants of different colours, one with a stripe of grey.
    const float q[4][4] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 0, 1}}, grey[4] = {0.5f, 0.5f, 0.5f, 1};
    // The stripe is one guest pixel wide at an odd column, so at 3/1 it fills host columns 15 to
    // 17 and straddles the averaging boxes. Quadrant borders fall on box edges at both scales and
    // would never mix colours.
    const ClearRect quads[4] = {{0, 0, 32, 16}, {32, 0, 64, 16}, {0, 16, 32, 32}, {32, 16, 64, 32}}, stripe{5, 3, 6, 29};
    for (int i = 0; i < 4; ++i) ClearStateLocked(image_.data(), 1, &quads[i], q[i], 1.0f, 0);
    ClearStateLocked(image_.data(), 1, &stripe, grey, 1.0f, 0);
    Texture2D(dest, 64, 32, 0x00700000 + n * 0x100000);
    ResolveStateLocked(image_.data(), 0, nullptr, dest, nullptr, 0, 0, 0, 0, nullptr, 0, 0);
    HostTexture* t = FindHostTextureLocked(dest);
    ASSERT_NE(nullptr, t) << c.resolution;
    ASSERT_EQ(c.extra, t->extra_mips) << c.resolution;
    ASSERT_EQ(1 + c.extra, t->texture->getDesc().mipLevels) << c.resolution;
    const uint32_t w = ScaleSize(64, scale), h = ScaleSize(32, scale);
    const std::vector<uint8_t> level0 = Read(t->texture.get(), &t->layout, w, h, 4);
    for (uint32_t i = 1; i <= c.extra; ++i) {
      // At 3/1 level 0 is 192 x 96, so level 2 is 48 x 24 and each of its texels averages a 4 x 4
      // box.
      const uint32_t lw = w >> i, lh = h >> i, box = 1u << i;
      const std::vector<uint8_t> got = Read(t->texture.get(), &t->layout, lw, lh, 4, i);
      for (uint32_t y = 0; y < lh; ++y) {
        for (uint32_t x = 0; x < lw; ++x) {
          for (uint32_t ch = 0; ch < 4; ++ch) {
            double sum = 0;
            for (uint32_t dy = 0; dy < box; ++dy) {
              for (uint32_t dx = 0; dx < box; ++dx) sum += level0[((y * box + dy) * w + x * box + dx) * 4 + ch];
            }
            // The tolerance leaves room for one rounding to a whole byte in either direction. At
            // 3/1 a level 1 texel half red and half grey has red (255 + 128) / 2 = 191.5, so 191
            // and 192 both pass.
            ASSERT_NEAR(sum / (box * box), got[(y * lw + x) * 4 + ch], 0.51) << c.resolution << " level " << i << " " << x << "," << y;
          }
        }
      }
    }
    ++n;
  }
}

}  // namespace
}  // namespace norvi::gpu::testing
