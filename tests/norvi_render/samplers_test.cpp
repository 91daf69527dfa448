// Samplers from fetch words over the null backend: the description of each field, sharing, the scaled LOD range and a full table.
#include <gtest/gtest.h>

#include "gpu/render/samplers.h"
#include "render_fixture.h"

namespace norvi::gpu::testing {
namespace {

using plume::RenderTextureAddressMode;

// Fetch words from the bit fields, written out by hand.
TextureFetch Fetch(uint32_t u, uint32_t v, uint32_t w, uint32_t mag, uint32_t min, uint32_t mip, uint32_t aniso, uint32_t min_mip,
                   uint32_t max_mip, uint32_t bias, uint32_t border, uint32_t base = 0x10000) {
  TextureFetch f;
  // The three address modes are 3-bit fields, so values from 0 to 7 fit without spilling into the
  // next one.
  f.w[0] = 2u | (u << 10) | (v << 13) | (w << 16);
  f.w[1] = base & 0xFFFFF000u;
  // Magnification comes before minification here and in the parameters, while the expected values
  // in the cases below list min first.
  f.w[3] = (mag << 19) | (min << 21) | (mip << 23) | (aniso << 25);
  // The bias is a 10-bit two's complement number in steps of 1/32; callers pass the raw field.
  f.w[4] = (min_mip << 2) | (max_mip << 6) | (bias << 12);
  f.w[5] = border | (1u << 9);
  return f;
}

TEST(SamplerDescription, EachFieldByItsTable) {
  // Indexed by the raw field. Modes 2 and 4, 3 and 5, and 6 and 7 share a host mode, so the
  // mapping cannot be reversed.
  const RenderTextureAddressMode modes[8] = {RenderTextureAddressMode::WRAP,   RenderTextureAddressMode::MIRROR,
                                             RenderTextureAddressMode::CLAMP,  RenderTextureAddressMode::MIRROR_ONCE,
                                             RenderTextureAddressMode::CLAMP,  RenderTextureAddressMode::MIRROR_ONCE,
                                             RenderTextureAddressMode::BORDER, RenderTextureAddressMode::BORDER};
  for (uint32_t m = 0; m < 8; ++m) {
    // Each axis gets a different value, wrapping at 8, so a description that mixed up two axes
    // would fail: m = 7 gives 7, 0 and 1.
    const auto d = SamplerDescription(Fetch(m, (m + 1) & 7, (m + 2) & 7, 0, 0, 0, 0, 0, 0, 0, 0), 0, 1);
    EXPECT_EQ(modes[m], d.addressU) << m;
    EXPECT_EQ(modes[(m + 1) & 7], d.addressV) << m;
    EXPECT_EQ(modes[(m + 2) & 7], d.addressW) << m;
  }
  const plume::RenderBorderColor borders[4] = {plume::RenderBorderColor::TRANSPARENT_BLACK, plume::RenderBorderColor::OPAQUE_WHITE,
                                               plume::RenderBorderColor::OPAQUE_BLACK, plume::RenderBorderColor::OPAQUE_BLACK};
  for (uint32_t b = 0; b < 4; ++b) EXPECT_EQ(borders[b], SamplerDescription(Fetch(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, b), 0, 1).borderColor);
  // Option is the anisotropy setting passed beside the fetch words. For the bias of -1.5, 0x3FF -
  // 47 is 976, which as a signed 10-bit value is -48, and -48 / 32 = -1.5.
  const struct {
    const char* what;
    TextureFetch f;
    uint32_t option;
    plume::RenderFilter min, mag;
    plume::RenderMipmapMode mip;
    bool aniso;
    uint32_t max_aniso;
    float min_lod, max_lod, bias;
  } cases[] = {
      {"point", Fetch(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), 1, plume::RenderFilter::NEAREST, plume::RenderFilter::NEAREST,
       plume::RenderMipmapMode::NEAREST, false, 1, 0, 0, 0},
      {"linear, mips 2..9, bias -1.5", Fetch(0, 0, 0, 1, 1, 1, 0, 2, 9, 0x3FFu - 47, 0), 1, plume::RenderFilter::LINEAR,
       plume::RenderFilter::LINEAR, plume::RenderMipmapMode::LINEAR, false, 1, 2, 9, -1.5f},
      {"mip filter 2: the minimum level only", Fetch(0, 0, 0, 1, 1, 2, 0, 3, 9, 32, 0), 8, plume::RenderFilter::LINEAR,
       plume::RenderFilter::LINEAR, plume::RenderMipmapMode::LINEAR, false, 1, 3, 3, 1.0f},
      {"the title's 4x", Fetch(0, 0, 0, 1, 1, 1, 3, 0, 5, 0, 0), 1, plume::RenderFilter::LINEAR, plume::RenderFilter::LINEAR,
       plume::RenderMipmapMode::LINEAR, true, 4, 0, 5, 0},
      {"the option raises it", Fetch(0, 0, 0, 1, 1, 1, 3, 0, 5, 0, 0), 16, plume::RenderFilter::LINEAR, plume::RenderFilter::LINEAR,
       plume::RenderMipmapMode::LINEAR, true, 16, 0, 5, 0},
      {"not without mips", Fetch(0, 0, 0, 1, 1, 1, 0, 4, 4, 0, 0), 16, plume::RenderFilter::LINEAR, plume::RenderFilter::LINEAR,
       plume::RenderMipmapMode::LINEAR, false, 1, 4, 4, 0},
      {"not with a point filter", Fetch(0, 0, 0, 0, 1, 1, 0, 0, 5, 0, 0), 16, plume::RenderFilter::LINEAR, plume::RenderFilter::NEAREST,
       plume::RenderMipmapMode::LINEAR, false, 1, 0, 5, 0},
      {"anisotropy field 6 is off", Fetch(0, 0, 0, 1, 1, 1, 6, 0, 5, 0, 0), 1, plume::RenderFilter::LINEAR, plume::RenderFilter::LINEAR,
       plume::RenderMipmapMode::LINEAR, false, 1, 0, 5, 0},
  };
  // Anisotropy field 3 means 4x, and option 16 lifts it to 16. The option has no effect when
  // minimum and maximum mip are equal, when mip filter 2 collapses the range to its minimum, or
  // when magnification is by point.
  for (const auto& c : cases) {
    const auto d = SamplerDescription(c.f, 0, c.option);
    EXPECT_EQ(c.min, d.minFilter) << c.what;
    EXPECT_EQ(c.mag, d.magFilter) << c.what;
    EXPECT_EQ(c.mip, d.mipmapMode) << c.what;
    EXPECT_EQ(c.aniso, d.anisotropyEnabled) << c.what;
    EXPECT_EQ(c.max_aniso, d.maxAnisotropy) << c.what;
    EXPECT_EQ(c.min_lod, d.minLOD) << c.what;
    EXPECT_EQ(c.max_lod, d.maxLOD) << c.what;
    EXPECT_EQ(c.bias, d.mipLODBias) << c.what;
  }
  // Above 1:1 the LOD range reaches the extra levels: log2 of the factor.
  const auto scaled = SamplerDescription(Fetch(0, 0, 0, 1, 1, 0, 0, 2, 9, 0, 0), 3, 16);
  // The fetch's own range of 2 to 9 is replaced by 0 to 1, and its mip filter 0, which is NEAREST
  // for an unscaled texture, becomes LINEAR.
  EXPECT_EQ(0.0f, scaled.minLOD);
  EXPECT_EQ(1.0f, scaled.maxLOD);
  EXPECT_EQ(plume::RenderMipmapMode::LINEAR, scaled.mipmapMode);
  EXPECT_FALSE(scaled.anisotropyEnabled);  // the option is for unscaled textures
  // With a point minification filter the range stays at level 0 even though the texture is scaled.
  EXPECT_EQ(0.0f, SamplerDescription(Fetch(0, 0, 0, 1, 0, 0, 0, 2, 9, 0, 0), 4, 1).maxLOD);
}

class SamplersTest : public RenderTest {};

TEST_F(SamplersTest, EqualDescriptionsShareASlotAndAFullTableFallsBackToSlotZero) {
  RenderLog log;
  // Slots 0 and 1 are never handed out for a new description, so a result of 0 can only mean the
  // fallback.
  const uint32_t a = SamplerSlotLocked(Fetch(1, 1, 1, 1, 1, 1, 0, 0, 5, 0, 0, 0x10000), 0);
  EXPECT_GE(a, 2u);
  // Only the base address differs.
  EXPECT_EQ(a, SamplerSlotLocked(Fetch(1, 1, 1, 1, 1, 1, 0, 0, 5, 0, 0, 0x7F000), 0));
  const uint32_t b = SamplerSlotLocked(Fetch(6, 6, 6, 1, 1, 1, 0, 0, 5, 0, 1), 0);
  EXPECT_NE(a, b);
  // Looks up what was written into the descriptor set at index b, which shows that the returned
  // slot is the set's own index and that the write took place.
  const plume::RenderSampler* written = plume::null::SamplerWrite(*null_, plume::null::SetId(State().sampler_set.get()), b);
  ASSERT_NE(nullptr, written);
  EXPECT_EQ(RenderTextureAddressMode::BORDER, plume::null::SamplerDesc(written)->addressU);
  EXPECT_EQ(plume::RenderBorderColor::OPAQUE_WHITE, plume::null::SamplerDesc(written)->borderColor);
  // Fill the table: slots 2..255 hold samplers, then slot 0 and one warning.
  uint32_t bias = 1;
  // Only the bias changes, which makes each description new. The two slots above are taken, so 252
  // of the 254 remain and the 253rd request returns 0, well before the bias reaches its sign bit
  // at 512.
  while (true) {
    const uint32_t slot = SamplerSlotLocked(Fetch(0, 0, 0, 1, 1, 1, 0, 0, 5, bias++, 0), 0);
    if (slot == 0) break;
    // Ends the test if the table never reports itself full, instead of looping forever.
    ASSERT_LT(bias, 400u);
  }
  // Two is taken off both sides, so this asks for as many live samplers as the table has slots,
  // the first two included. The request that fell back left no extra sampler behind.
  EXPECT_EQ(State().sampler_table_size - 2, static_cast<uint32_t>(Live(plume::null::Kind::kSampler)) - 2);
  EXPECT_EQ(0u, SamplerSlotLocked(Fetch(0, 0, 0, 1, 1, 1, 0, 0, 5, bias++, 0), 0));
  // Two requests have fallen back by now, yet the warning is logged once.
  EXPECT_EQ(1, log.Count("Sampler table full; falling back to linear clamp"));
  // A known one still has its slot.
  EXPECT_EQ(b, SamplerSlotLocked(Fetch(6, 6, 6, 1, 1, 1, 0, 0, 5, 0, 1), 0));
}

TEST_F(SamplersTest, AFailedCreationGivesSlotZero) {
  // Makes the next sampler creation fail, and just that one.
  Fail(plume::null::Kind::kSampler, 1);
  EXPECT_EQ(0u, SamplerSlotLocked(Fetch(2, 2, 2, 1, 1, 1, 0, 0, 5, 0, 0), 0));
  // The same words succeed on the second try, so a failure is not remembered as the slot for that
  // description.
  EXPECT_GE(SamplerSlotLocked(Fetch(2, 2, 2, 1, 1, 1, 0, 0, 5, 0, 0), 0), 2u);
}

}  // namespace
}  // namespace norvi::gpu::testing
