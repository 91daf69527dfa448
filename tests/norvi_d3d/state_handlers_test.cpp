#include "state_handlers.h"

#include <limits>

#include "device_state.h"
#include "guest_fixture.h"

namespace norvi::gpu::testing {
namespace {

using namespace native;
namespace b = native::blk;
using guest::BitsFloat;
using guest::FloatBits;

using StateHandlerTest = DeviceTest;

TEST_F(StateHandlerTest, ZEnableWaitsForADepthSurface) {
  SetRenderState(dev, 10, 1);
  EXPECT_EQ(1u, dev.W(b::kKeepZEnable));
  EXPECT_EQ(0u, dev.W(b::kDepthControl) & 2u);
  SetDepthStencilSurface(dev, kDepth);
  EXPECT_EQ(2u, dev.W(b::kDepthControl) & 2u);
}

TEST_F(StateHandlerTest, SrcBlendWithBlendingOffTouchesOnlyThePackedWord) {
  SetRenderState(dev, 18, 0x25);
  EXPECT_EQ(0x5u, dev.W(b::kBlendPacked));
  EXPECT_EQ(0u, dev.Dirty(2));
  EXPECT_EQ(0u, dev.W(b::kBlendControl0));
}

TEST_F(StateHandlerTest, AlphaFieldsCopyColourFieldsWithoutSeparateAlpha) {
  SetRenderState(dev, 18, 4);  // src
  SetRenderState(dev, 19, 5);  // dest
  SetRenderState(dev, 15, 1);  // alpha blending on
  const uint32_t B = dev.W(b::kBlendPacked);
  const uint32_t want = (B & 0xFFFF) | ((B << 12) & 0x01010101u) | ((B << 16) & 0xEFEFEFEFu);
  for (uint32_t off : {b::kBlendControl0, b::kBlendControl1, b::kBlendControl2, b::kBlendControl3})
    EXPECT_EQ(want, dev.W(off));
  SetRenderState(dev, 15, 0);
  EXPECT_EQ(0x00010001u, dev.W(b::kBlendControl0));
  SetRenderState(dev, 15, 1);
  SetRenderState(dev, 16, 1);
  EXPECT_EQ(B, dev.W(b::kBlendControl0));
}

TEST_F(StateHandlerTest, BlendFactorRoundTrips) {
  for (uint32_t v : {0x80FF4000u, 0u, 0xFFFFFFFFu, 0x01020304u}) {
    SetRenderState(dev, 17, v);
    EXPECT_EQ(v, GetRenderState(dev, 17)) << std::hex << v;
  }
}

TEST_F(StateHandlerTest, FieldStatesRoundTrip) {
  struct Case {
    uint32_t state, value;
  } cases[] = {{11, 5}, {12, 1}, {13, 0xAB}, {14, 3}, {24, 1}, {26, 7}, {28, 1}, {29, 6},
               {30, 7}, {31, 1}, {32, 2}, {33, 0x12}, {34, 0x34}, {35, 0x56}, {36, 3}, {37, 7},
               {38, 4}, {39, 5}, {40, 0x9A}, {41, 0xBC}, {42, 0xDE}, {43, 0x3F}, {48, 1},
               {49, 0xBEEF}, {57, 2}, {58, 0x41000000}, {59, 0x42000000}, {60, 0xF}, {67, 0xA},
               {75, 3}, {81, 1}, {82, 1}, {83, 0xFFFF}, {84, 1}, {85, 0xC3}, {86, 0x3F800000},
               {90, 1}, {91, 1}, {92, 1}, {93, 0x77}, {94, 2}, {95, 0x55}, {96, 5}, {97, 3},
               {98, 1}, {100, 1}};
  for (const Case& c : cases) {
    SetRenderState(dev, c.state, c.value);
    EXPECT_EQ(c.value, GetRenderState(dev, c.state)) << "state " << c.state;
  }
}

TEST_F(StateHandlerTest, SizeConversionsSaturate) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float v;
    uint16_t want8;
  } cases[] = {{1.0f, 8}, {0.0f, 0}, {-1.0f, 0xFFF8}, {nan, 0}, {inf, 0xFFFF}, {-inf, 0},
               {1e12f, 0xFFFF}, {8191.875f, 0xFFFF}};
  for (const Case& c : cases) {
    SetRenderState(dev, 44, FloatBits(c.v));
    EXPECT_EQ(c.want8, dev.H(b::kPointSize)) << c.v;
    EXPECT_EQ(FloatBits(c.v), GetRenderState(dev, 44));
  }
  SetRenderState(dev, 99, FloatBits(2.5f));
  EXPECT_EQ(20u, dev.H(b::kLineWidth));
  EXPECT_EQ(FloatBits(2.5f), GetRenderState(dev, 99));
  SetRenderState(dev, 99, FloatBits(nan));
  EXPECT_EQ(0u, dev.H(b::kLineWidth));
}

TEST_F(StateHandlerTest, OutOfRangeStatesAreIgnored) {
  SetRenderState(dev, 101, 1);
  SetSamplerState(dev, 26, 0, 1);
  SetSamplerState(dev, 0, 20, 1);
  EXPECT_EQ(0u, dev.Dirty(3));
  EXPECT_EQ(0u, GetRenderState(dev, 101));
  EXPECT_EQ(0u, GetRenderState(Device{}, 11));
  EXPECT_EQ(0u, GetSamplerState(dev, 26, 0));
}

TEST_F(StateHandlerTest, SamplerStatesRoundTrip) {
  struct Case {
    uint32_t state, value;
  } cases[] = {{0, 3}, {1, 5}, {2, 7}, {6, 2}, {14, 3}, {16, 0xFFFFFFF0u}, {17, 15}, {18, 1},
               {19, 0}, {19, 1}, {10, 1}, {11, 1}, {12, 1}, {8, 9}, {13, 2}, {9, 4}};
  for (uint32_t s : {0u, 25u}) {
    for (const Case& c : cases) {
      SetSamplerState(dev, s, c.state, c.value);
      EXPECT_EQ(c.value, GetSamplerState(dev, s, c.state)) << "sampler " << s << " state " << c.state;
    }
  }
  EXPECT_EQ(Bit(31) | Bit(6), dev.Dirty(3));
}

TEST_F(StateHandlerTest, MaxAnisotropyWithoutAnisotropicFilterStoresOnlyTheByte) {
  dev.SetW(TexSlot(2, 3), 0);
  SetSamplerState(dev, 2, 9, 16);
  EXPECT_EQ(16u, dev.B(b::kSamplerAniso + 2));
  EXPECT_EQ(0u, dev.W(TexSlot(2, 3)));
  EXPECT_EQ(0u, dev.Dirty(3));
  SetSamplerState(dev, 2, 4, 4);  // anisotropic mag filter
  EXPECT_EQ(4u, GetSamplerState(dev, 2, 4));
  EXPECT_EQ(uint32_t{kAnisoFilter[16]}, (dev.W(TexSlot(2, 3)) >> 25) & 7u);
}

TEST_F(StateHandlerTest, BiasFieldsSaturate) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  SetSamplerState(dev, 0, 7, FloatBits(-1.0f));
  EXPECT_EQ(FloatBits(-1.0f), GetSamplerState(dev, 0, 7));
  SetSamplerState(dev, 0, 7, FloatBits(nan));
  EXPECT_EQ(0u, (dev.W(TexSlot(0, 4)) >> 12) & 0x3FF);
  SetSamplerState(dev, 0, 7, FloatBits(std::numeric_limits<float>::infinity()));
  EXPECT_EQ(0x3FFu, (dev.W(TexSlot(0, 4)) >> 12) & 0x3FF);
  SetSamplerState(dev, 0, 15, FloatBits(0.25f));
  EXPECT_EQ(FloatBits(0.25f), GetSamplerState(dev, 0, 15));
}

TEST_F(StateHandlerTest, ZFilterFieldFollowsSeparateFilter) {
  SetSamplerState(dev, 1, 4, 1);  // mag linear -> T3 bit 19
  EXPECT_EQ(1u, dev.W(TexSlot(1, 4)) & 3u);
  SetSamplerState(dev, 1, 10, 0);
  SetSamplerState(dev, 1, 11, 1);
  SetSamplerState(dev, 1, 12, 1);  // separate: low bits of the Z byte
  EXPECT_EQ(2u, dev.W(TexSlot(1, 4)) & 3u);
}

TEST_F(StateHandlerTest, DepthBiasBitsInModeControl) {
  SetRenderState(dev, 52, FloatBits(-0.0f));
  EXPECT_EQ(0u, (dev.W(b::kModeControl) >> 11) & 3u);
  SetRenderState(dev, 51, FloatBits(0.5f));
  EXPECT_EQ(3u, (dev.W(b::kModeControl) >> 11) & 3u);
  EXPECT_EQ(FloatBits(0.5f), GetRenderState(dev, 51));
  EXPECT_EQ(8.0f, dev.F(b::kSlopeScaleFront));
}

}  // namespace
}  // namespace norvi::gpu::testing
