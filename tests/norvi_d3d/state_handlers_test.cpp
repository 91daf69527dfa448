#include "state_handlers.h"

#include <limits>

#include "device_state.h"
#include "guest_fixture.h"

namespace norvi::gpu::testing {
namespace {

using namespace native;
using morvex::util::FloatBits;

// Expected words are written out from the block's register layout: offsets
// and fields as numbers, read straight from guest memory (not through the
// block's named offsets or accessors), so a field at the wrong bit or a word
// at the wrong offset fails.
class StateHandlerTest : public DeviceTest {
 protected:
  static constexpr uint32_t kBlockBytes = 29312;

  uint32_t Word(uint32_t off) const {
    const uint8_t* p = host(kDev + off, 4);
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  }
  uint16_t Half(uint32_t off) const {
    const uint8_t* p = host(kDev + off, 2);
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
  }
  uint8_t Byte(uint32_t off) const { return *host(kDev + off, 1); }
  float Float(uint32_t off) const { return morvex::util::BitsFloat(Word(off)); }
  // Dirty word k: the big-endian 64-bit word at 8k.
  uint64_t DirtyWord(int k) const { return uint64_t{Word(8 * k)} << 32 | Word(8 * k + 4); }
  // Word k of texture fetch slot s.
  static uint32_t T(uint32_t s, uint32_t k) { return 1152 + 24 * s + 4 * k; }
  void ClearBlock() const { Zero(kDev, kBlockBytes); }
};

constexpr uint64_t Bit64(int n) { return uint64_t{1} << n; }

TEST_F(StateHandlerTest, ZEnableWaitsForADepthSurface) {
  SetRenderState(dev, 10, 1);
  EXPECT_EQ(1u, Word(12052));
  EXPECT_EQ(0u, Word(10548));
  EXPECT_EQ(Bit64(11) | Bit64(17), DirtyWord(2));
  SetDepthStencilSurface(dev, kDepth);
  EXPECT_EQ(2u, Word(10548) & 2u);
}

TEST_F(StateHandlerTest, SrcBlendWithBlendingOffTouchesOnlyThePackedWord) {
  SetRenderState(dev, 18, 0x25);
  EXPECT_EQ(0x5u, Word(12024));
  EXPECT_EQ(0u, DirtyWord(2));
  for (uint32_t off : {10552u, 10584u, 10588u, 10592u}) EXPECT_EQ(0u, Word(off)) << off;
}

// Packed word 12024: src bits 0-4, op 5-7, dest 8-12. Without separate alpha
// the per-target words get (B & 0xFFFF) | ((B << 12) & 0x01010101) |
// ((B << 16) & 0xEFEFEFEF), worked out here by hand for each B.
TEST_F(StateHandlerTest, AlphaFieldsCopyColourFieldsWithoutSeparateAlpha) {
  struct Case {
    uint32_t src, dest, op, packed, blend;
  } cases[] = {
      {4, 5, 0, 0x00000504, 0x05040504},
      {0x10, 0, 0, 0x00000010, 0x00010010},        // src bit 4 reaches bit 16 only
      {0x10, 0x10, 0, 0x00001010, 0x01011010},     // and dest bit 4 bit 24
      {0x1F, 0x1F, 7, 0x00001FFF, 0x0FEF1FFF},
      {0x25, 0x3F, 9, 0x00001F25, 0x0F251F25},     // values masked to their fields
  };
  for (const Case& c : cases) {
    ClearBlock();
    SetRenderState(dev, 18, c.src);
    SetRenderState(dev, 19, c.dest);
    SetRenderState(dev, 20, c.op);
    EXPECT_EQ(c.packed, Word(12024)) << c.src;
    SetRenderState(dev, 15, 1);  // alpha blending on
    EXPECT_EQ(0x80000000u, Word(12028));
    for (uint32_t off : {10552u, 10584u, 10588u, 10592u}) EXPECT_EQ(c.blend, Word(off)) << c.src << " at " << off;
    EXPECT_EQ(Bit64(0) | Bit64(1) | Bit64(2) | Bit64(10), DirtyWord(2));
  }
  SetRenderState(dev, 15, 0);
  for (uint32_t off : {10552u, 10584u, 10588u, 10592u}) EXPECT_EQ(0x00010001u, Word(off)) << off;
  // Separate alpha: the packed word as it stands, alpha src 16-20, op 21-23,
  // dest 24-28.
  ClearBlock();
  SetRenderState(dev, 18, 4);
  SetRenderState(dev, 19, 5);
  SetRenderState(dev, 21, 2);
  SetRenderState(dev, 22, 3);
  SetRenderState(dev, 23, 4);
  EXPECT_EQ(0x03820504u, Word(12024));
  SetRenderState(dev, 15, 1);
  SetRenderState(dev, 16, 1);
  EXPECT_EQ(0xC0000000u, Word(12028));
  for (uint32_t off : {10552u, 10584u, 10588u, 10592u}) EXPECT_EQ(0x03820504u, Word(off)) << off;
}

TEST_F(StateHandlerTest, BlendFactorRoundTrips) {
  // Red, green, blue, alpha floats at 10464..10476 from bits 16, 8, 0, 24.
  SetRenderState(dev, 17, 0x80FF4000u);
  EXPECT_EQ(1.0f, Float(10464));
  EXPECT_EQ(64.0f / 255.0f, Float(10468));
  EXPECT_EQ(0.0f, Float(10472));
  EXPECT_EQ(128.0f / 255.0f, Float(10476));
  EXPECT_EQ(Bit64(33) | Bit64(34) | Bit64(35) | Bit64(36), DirtyWord(2));
  for (uint32_t v : {0x80FF4000u, 0u, 0xFFFFFFFFu, 0x01020304u}) {
    SetRenderState(dev, 17, v);
    EXPECT_EQ(v, GetRenderState(dev, 17)) << std::hex << v;
  }
}

// Each state from a cleared block: the one word it writes (all other bits of
// it zero), the dirty bits it sets, and the value read back.
TEST_F(StateHandlerTest, FieldStatesWriteTheirBitsAndRoundTrip) {
  struct Case {
    uint32_t state, value, offset, word;
    int dirty;  // dirty word, or -1 for none
    uint64_t dirty_bits;
  } cases[] = {
      {11, 5, 10548, 0x00000050, 2, Bit64(11) | Bit64(17)},     // z func bits 4-6
      {12, 1, 10548, 0x00000004, 2, Bit64(11)},               // z write bit 2
      {13, 0xAB, 10568, 0x00000558, 2, Bit64(6)},             // fill mode bits 3-10
      {14, 3, 10568, 0x00000003, 2, Bit64(6)},                // cull bits 0-2
      {24, 1, 10556, 0x00000008, 2, Bit64(9) | Bit64(18)},      // alpha test bit 3
      {26, 7, 10556, 0x00000007, 2, Bit64(9)},                // alpha func bits 0-2
      {28, 1, 10548, 0x00000080, 2, Bit64(11) | Bit64(17)},     // two-sided bit 7
      {29, 6, 10548, 0x00003000, 2, Bit64(11) | Bit64(17)},     // bits 11-13
      {30, 7, 10548, 0x000E0000, 2, Bit64(11) | Bit64(17)},     // bits 17-19
      {31, 1, 10548, 0x00004000, 2, Bit64(11)},               // bits 14-16
      {32, 2, 10548, 0x00000200, 2, Bit64(11)},               // bits 8-10
      {33, 0x12, 10496, 0x00000012, 2, Bit64(28)},            // stencil ref, byte 10499
      {34, 0x34, 10496, 0x00003400, 2, Bit64(28)},            // mask, byte 10498
      {35, 0x56, 10496, 0x00560000, 2, Bit64(28)},            // write mask, byte 10497
      {36, 3, 10548, 0x01800000, 2, Bit64(11) | Bit64(17)},     // bits 23-25
      {37, 7, 10548, 0xE0000000, 2, Bit64(11) | Bit64(17)},     // bits 29-31
      {38, 4, 10548, 0x10000000, 2, Bit64(11)},               // bits 26-28
      {39, 5, 10548, 0x00500000, 2, Bit64(11)},               // bits 20-22
      {40, 0x9A, 10492, 0x0000009A, 2, Bit64(29)},            // ccw ref, byte 10495
      {41, 0xBC, 10492, 0x0000BC00, 2, Bit64(29)},            // byte 10494
      {42, 0xDE, 10492, 0x00DE0000, 2, Bit64(29)},            // byte 10493
      {43, 0x3F, 10564, 0x0000003F, 2, Bit64(7) | Bit64(44)},   // clip planes bits 0-5
      {48, 1, 10568, 0x00008000, 2, Bit64(6)},                // multisample bit 15
      {49, 0xBEEF, 10752, 0x0000BEEF, 4, Bit64(19)},
      {57, 2, 10616, 0x00000002, 3, Bit64(49)},               // tessellation mode 0-1
      {58, 0x41000000, 10624, 0x41000000, 3, Bit64(47)},
      {59, 0x42000000, 10620, 0x42000000, 3, Bit64(48)},
      {60, 0xF, 10540, 0x0000000F, 2, Bit64(13)},             // wrap 0 bits 0-3
      {67, 0xA, 10540, 0xA0000000, 2, Bit64(13)},             // wrap 7 bits 28-31
      {75, 3, 10544, 0x30000000, 2, Bit64(12)},               // wrap 15 bits 28-31
      {81, 1, 10688, 0x00000001, 4, Bit64(35)},               // half pixel bit 0
      {82, 1, 10568, 0x00200000, 2, Bit64(6)},                // primitive reset bit 21
      {83, 0xFFFF, 10456, 0x0000FFFF, 2, Bit64(38)},
      {84, 1, 10556, 0x00000010, 2, Bit64(9)},                // alpha to mask bit 4
      {85, 0xC3, 10556, 0xC3000000, 2, Bit64(9)},             // offsets, byte 10556
      {86, 0x3F800000, 10700, 0x3F800000, 4, Bit64(32)},
      {90, 1, 10560, 0x00000008, 2, Bit64(8)},                // hi-stencil bit 3
      {91, 1, 10560, 0x00000004, 2, Bit64(8)},                // bit 2
      {92, 1, 10560, 0x00000020, 2, Bit64(8)},                // bit 5
      {93, 0x77, 10560, 0x00007700, 2, Bit64(8)},             // byte 10562
      {94, 2, 13804, 0x00000002, -1, 0},
      {95, 0x55, 12028, 0x2A800000, -1, 0},                 // bits 23-29
      {96, 5, 12028, 0x00500000, 2, Bit64(17)},               // bits 20-22
      {97, 3, 12028, 0x00060000, 2, Bit64(8)},                // bits 17-19
      {98, 1, 10680, 0x00000400, 4, Bit64(37)},               // last pixel bit 10
      {100, 1, 24192, 0x00000001, -1, 0},
  };
  for (const Case& c : cases) {
    ClearBlock();
    SetRenderState(dev, c.state, c.value);
    EXPECT_EQ(c.word, Word(c.offset)) << "state " << c.state;
    for (int k = 0; k < 5; ++k) {
      EXPECT_EQ(k == c.dirty ? c.dirty_bits : 0u, DirtyWord(k)) << "state " << c.state << " dirty word " << k;
    }
    EXPECT_EQ(c.value, GetRenderState(dev, c.state)) << "state " << c.state;
  }
  // Clip planes also switch the clip control word.
  ClearBlock();
  SetRenderState(dev, 43, 0x3F);
  EXPECT_EQ(0x1000u, Word(10420));
  SetRenderState(dev, 43, 0);
  EXPECT_EQ(0u, Word(10420));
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
    EXPECT_EQ(c.want8, Half(10596)) << c.v;
    EXPECT_EQ(c.want8, Half(10598)) << c.v;
    EXPECT_EQ(FloatBits(c.v), Word(12068));
    EXPECT_EQ(FloatBits(c.v), GetRenderState(dev, 44));
  }
  SetRenderState(dev, 99, FloatBits(2.5f));
  EXPECT_EQ(20u, Half(10606));
  EXPECT_EQ(FloatBits(2.5f), GetRenderState(dev, 99));
  SetRenderState(dev, 99, FloatBits(nan));
  EXPECT_EQ(0u, Half(10606));
}

TEST_F(StateHandlerTest, OutOfRangeStatesAreIgnored) {
  SetRenderState(dev, 101, 1);
  SetSamplerState(dev, 26, 0, 1);
  SetSamplerState(dev, 0, 20, 1);
  EXPECT_EQ(0u, DirtyWord(3));
  EXPECT_EQ(0u, GetRenderState(dev, 101));
  EXPECT_EQ(0u, GetRenderState(Device{}, 11));
  EXPECT_EQ(0u, GetSamplerState(dev, 26, 0));
}

// Each sampler state on the first and last sampler from a cleared block:
// the word (or the per-sampler byte) it writes, and the value read back.
// Every one sets dirty word 3 bit 31 - s, except the three whose fetch
// field changes only while a texture is bound.
TEST_F(StateHandlerTest, SamplerStatesWriteTheirFieldsAndRoundTrip) {
  struct Case {
    uint32_t state, value;
    uint32_t slot_word;  // T(s, k): k, or 9 for a per-sampler byte
    uint32_t want;       // the word, or the byte
    uint32_t byte_base;  // for bytes: the first sampler's offset
    bool dirty;
  } cases[] = {
      {0, 3, 0, 0x00000C00, 0, true},      // address u bits 10-12
      {1, 5, 0, 0x0000A000, 0, true},      // address v bits 13-15
      {2, 7, 0, 0x00070000, 0, true},      // address w bits 16-18
      {6, 2, 3, 0x01000000, 0, true},      // mip filter bits 23-24
      {14, 3, 5, 0x00000018, 0, true},     // trilinear threshold bits 3-4
      {16, 0xFFFFFFF0u, 4, 0x04000000, 0, true},  // h gradient bits 22-26, signed
      {17, 15, 4, 0x78000000, 0, true},    // v gradient bits 27-31
      {18, 1, 5, 0x00000004, 0, true},     // white border bit 2
      {19, 0, 1, 0x00000800, 0, true},     // point border: bit 11 set for 0
      {19, 1, 1, 0x00000000, 0, true},
      {10, 1, 9, 0x01, 12178, true},       // Z byte bit 0
      {11, 1, 9, 0x02, 12178, true},       // bit 1
      {12, 1, 9, 0x04, 12178, true},       // bit 2
      {8, 9, 9, 9, 12126, false},          // max mip level byte
      {13, 2, 9, 2, 12152, false},         // min mip level byte
      {9, 4, 9, 4, 12100, false},          // max anisotropy byte
  };
  for (uint32_t s : {0u, 25u}) {
    for (const Case& c : cases) {
      ClearBlock();
      SetSamplerState(dev, s, c.state, c.value);
      if (c.slot_word == 9) {
        EXPECT_EQ(c.want, Byte(c.byte_base + s)) << "sampler " << s << " state " << c.state;
      } else {
        EXPECT_EQ(c.want, Word(T(s, c.slot_word))) << "sampler " << s << " state " << c.state;
      }
      EXPECT_EQ(c.dirty ? Bit64(31 - static_cast<int>(s)) : 0u, DirtyWord(3)) << "sampler " << s << " state " << c.state;
      EXPECT_EQ(c.value, GetSamplerState(dev, s, c.state)) << "sampler " << s << " state " << c.state;
    }
  }
}

TEST_F(StateHandlerTest, MaxAnisotropyWithoutAnisotropicFilterStoresOnlyTheByte) {
  SetSamplerState(dev, 2, 9, 16);
  EXPECT_EQ(16u, Byte(12102));
  EXPECT_EQ(0u, Word(T(2, 3)));
  EXPECT_EQ(0u, DirtyWord(3));
  // Mag filter 4 is anisotropic: m = 1 sets T(s,4) bit 10 (and, through
  // v = 4 | a << 6 | m, T(s,3) bit 19, copied to T(s,4) bit 0). Anisotropy 16
  // is filter 5, the 17th entry of 0,0,2,2,3,3,3,4,4,4,4,4,4,5,5,5,5, in
  // T(s,3) bits 25-27.
  SetSamplerState(dev, 2, 4, 4);
  EXPECT_EQ(4u, GetSamplerState(dev, 2, 4));
  EXPECT_EQ(0x00000401u, Word(T(2, 4)));
  EXPECT_EQ(0x0A080000u, Word(T(2, 3)));
  SetSamplerState(dev, 2, 9, 3);  // anisotropy 3 is filter 2
  EXPECT_EQ(0x04080000u, Word(T(2, 3)));
  EXPECT_EQ(3u, Byte(12102));
  EXPECT_EQ(Bit64(29), DirtyWord(3));
}

TEST_F(StateHandlerTest, BiasFieldsSaturate) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Lod bias: value x 32 in T(s,4) bits 12-21.
  SetSamplerState(dev, 0, 7, FloatBits(-1.0f));
  EXPECT_EQ(0x003E0000u, Word(T(0, 4)));
  EXPECT_EQ(FloatBits(-1.0f), GetSamplerState(dev, 0, 7));
  SetSamplerState(dev, 0, 7, FloatBits(nan));
  EXPECT_EQ(0u, Word(T(0, 4)));
  SetSamplerState(dev, 0, 7, FloatBits(std::numeric_limits<float>::infinity()));
  EXPECT_EQ(0x003FF000u, Word(T(0, 4)));
  // Anisotropy bias: value x -8 in T(s,5) bits 5-8.
  SetSamplerState(dev, 0, 15, FloatBits(0.25f));
  EXPECT_EQ(0x000001C0u, Word(T(0, 5)));
  EXPECT_EQ(FloatBits(0.25f), GetSamplerState(dev, 0, 15));
}

TEST_F(StateHandlerTest, ZFilterFieldFollowsSeparateFilter) {
  SetSamplerState(dev, 1, 4, 1);  // mag linear: T(s,3) bit 19, copied to T(s,4) bit 0
  EXPECT_EQ(0x00080000u, Word(T(1, 3)));
  EXPECT_EQ(1u, Word(T(1, 4)));
  SetSamplerState(dev, 1, 5, 1);  // min linear: T(s,3) bit 21, copied to T(s,4) bit 1
  EXPECT_EQ(0x00280000u, Word(T(1, 3)));
  EXPECT_EQ(3u, Word(T(1, 4)));
  SetSamplerState(dev, 1, 10, 0);
  SetSamplerState(dev, 1, 11, 1);
  SetSamplerState(dev, 1, 12, 1);  // separate: the low bits of the Z byte
  EXPECT_EQ(0x06u, Byte(12179));
  EXPECT_EQ(2u, Word(T(1, 4)));
}

TEST_F(StateHandlerTest, DepthBiasBitsInModeControl) {
  // Mode control 10568 bits 11 (front) and 12 (back).
  SetRenderState(dev, 52, FloatBits(-0.0f));
  EXPECT_EQ(0u, Word(10568));
  SetRenderState(dev, 51, FloatBits(0.5f));
  EXPECT_EQ(0x00001800u, Word(10568));
  EXPECT_EQ(FloatBits(0.5f), GetRenderState(dev, 51));
  EXPECT_EQ(8.0f, Float(10832));
  EXPECT_EQ(8.0f, Float(10840));
  SetRenderState(dev, 51, 0);
  SetRenderState(dev, 52, FloatBits(2.0f));
  EXPECT_EQ(0x00001800u, Word(10568));
  EXPECT_EQ(FloatBits(2.0f), Word(10836));
  EXPECT_EQ(FloatBits(2.0f), Word(10844));
}

}  // namespace
}  // namespace norvi::gpu::testing
