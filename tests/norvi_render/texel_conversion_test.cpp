// Texel conversion and endian swaps against the expansion formula and
// byte orders written out here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "gpu/render/format_tables.h"
#include "gpu/render/texel_conversion.h"

namespace norvi::gpu {
namespace {

// The nearest integer of v * max / (2^n - 1), halves upward.
uint32_t Expand(uint32_t v, uint32_t bits, uint32_t max) {
  // Adding m / 2 before the division rounds to nearest: 16 in 5 bits gives (16 x 255 + 15) / 31 =
  // 132. The largest product used here, 2047 x 65535, fits in 32 bits. bits must not be 0, since m
  // would then be 0 and the division invalid.
  const uint32_t m = (1u << bits) - 1;
  return (v * max + m / 2) / m;
}

TEST(TexelConversion, SixteenBitKindsExhaustively) {
  std::vector<uint16_t> in(65536);
  for (uint32_t i = 0; i < 65536; ++i) in[i] = uint16_t(i);
  struct Kind {
    uint32_t kind;
    uint32_t fields[4][2];  // {shift, bits}; bits 0: constant below
    uint32_t alpha_constant;
  };
  // Fields are listed in output order, so byte 0 comes from the lowest bits of the texel.
  const Kind kinds[] = {
      {kTexel565, {{0, 5}, {5, 6}, {11, 5}, {0, 0}}, 255},
      {kTexel1555, {{0, 5}, {5, 5}, {10, 5}, {15, 1}}, 0},
      {kTexel4444, {{0, 4}, {4, 4}, {8, 4}, {12, 4}}, 0},
  };
  for (const Kind& k : kinds) {
    std::vector<uint8_t> out(65536 * 4);
    // The last argument counts texels, not bytes: 65536 texels in, four bytes out for each.
    ConvertTexels(k.kind, in.data(), out.data(), in.size());
    for (uint32_t v = 0; v < 65536; ++v) {
      for (int c = 0; c < 4; ++c) {
        const uint32_t shift = k.fields[c][0], bits = k.fields[c][1];
        // A width of 0 has to take the constant, because Expand would divide by zero.
        const uint32_t want = bits == 0 ? k.alpha_constant : Expand((v >> shift) & ((1u << bits) - 1), bits, 255);
        ASSERT_EQ(want, out[4 * v + c]) << "kind " << k.kind << " texel " << std::hex << v << " byte " << c;
      }
    }
  }
}

TEST(TexelConversion, SixteenBitEdgeExamples) {
  uint8_t out[4];
  const uint16_t ffff = 0xFFFF, x7fff = 0x7FFF, x8421 = 0x8421;
  ConvertTexels(kTexel565, &ffff, out, 1);
  EXPECT_EQ(0, std::memcmp((const uint8_t[]){255, 255, 255, 255}, out, 4));
  // 16 x 255 / 31 = 131.6 rounds to 132, and 32 x 255 / 63 = 129.5 rounds to 130. The shift by 5
  // puts the second value in the six-bit field, which lands in byte 1.
  const uint16_t five16 = 16, six32 = 32 << 5;
  ConvertTexels(kTexel565, &five16, out, 1);
  EXPECT_EQ(132, out[0]);
  ConvertTexels(kTexel565, &six32, out, 1);
  EXPECT_EQ(130, out[1]);
  // 0x7FFF has bit 15 clear, so the one-bit alpha expands to 0 while the three colours are full.
  ConvertTexels(kTexel1555, &x7fff, out, 1);
  EXPECT_EQ(0, std::memcmp((const uint8_t[]){255, 255, 255, 0}, out, 4));
  // The nibbles from the low end are 1, 2, 4 and 8, and a four-bit value expands by 255 / 15 = 17.
  ConvertTexels(kTexel4444, &x8421, out, 1);
  EXPECT_EQ(0, std::memcmp((const uint8_t[]){17, 34, 68, 136}, out, 4));
}

TEST(TexelConversion, ThirtyTwoBitKindsOnEdgesAndRandomWords) {
  struct Kind {
    uint32_t kind;
    uint32_t fields[3][2];  // {shift, bits}
    bool alpha_field;       // a 2-bit field at 30-31, else 65535
  };
  const Kind kinds[] = {
      {kTexel2_10_10_10, {{0, 10}, {10, 10}, {20, 10}}, true},
      {kTexel11_11_10, {{0, 11}, {11, 11}, {22, 10}}, false},
      {kTexel10_11_11, {{0, 10}, {10, 11}, {21, 11}}, false},
  };
  // A fixed seed gives the same words on each run, so a failure can be repeated.
  std::mt19937 rng(5);
  std::vector<uint32_t> words = {0, 0xFFFFFFFFu, 0x40000000u, 0x80000000u, 0x3FFu, 0x7FFu, 0x200u, 0x400u};
  for (int i = 0; i < 4000; ++i) words.push_back(rng());
  for (const Kind& k : kinds) {
    std::vector<uint16_t> out(words.size() * 4);
    ConvertTexels(k.kind, words.data(), out.data(), words.size());
    for (size_t i = 0; i < words.size(); ++i) {
      const uint32_t w = words[i];
      for (int c = 0; c < 3; ++c) {
        const uint32_t bits = k.fields[c][1];
        ASSERT_EQ(Expand((w >> k.fields[c][0]) & ((1u << bits) - 1), bits, 65535), out[4 * i + c])
            << "kind " << k.kind << " word " << std::hex << w << " c" << c;
      }
      // A two-bit alpha moves in steps of 65535 / 3 = 21845; the kinds without an alpha field must
      // write full alpha.
      ASSERT_EQ(k.alpha_field ? Expand(w >> 30, 2, 65535) : 65535u, out[4 * i + 3]) << "kind " << k.kind;
    }
  }
  // The examples: all bits set, and only bit 30 (a = 1/3 of 65535).
  uint16_t out[4];
  const uint32_t all = 0xFFFFFFFFu, bit30 = 1u << 30;
  ConvertTexels(kTexel2_10_10_10, &all, out, 1);
  EXPECT_EQ(0, std::memcmp((const uint16_t[]){65535, 65535, 65535, 65535}, out, 8));
  ConvertTexels(kTexel2_10_10_10, &bit30, out, 1);
  EXPECT_EQ(21845, out[3]);
}

// The depth resolve's 24-bit float encoding, as its shader computes it:
// c clamped to [0, 1.9999998807907104]; below 2^-14 c x 2^34, else
// (exponent - 112) << 20 | the top 20 mantissa bits.
uint32_t EncodeDepth24Float(float d) {
  const float c = std::min(std::max(d, 0.0f), 1.9999998807907104f);
  // The two ranges meet without a gap: just below 2^-14 the product truncates to 0xFFFFF, and
  // 2^-14 itself has exponent 113, giving 1 << 20 = 0x100000.
  if (c < 0x1p-14f) return uint32_t(c * 0x1p34f);
  uint32_t b;
  std::memcpy(&b, &c, 4);
  // For 1.0 the biased exponent is 127, so the word is 15 << 20 = 0xF00000. The shift by 3 drops
  // the three lowest mantissa bits without rounding.
  return ((b >> 23) - 112) << 20 | ((b >> 3) & 0xFFFFF);
}

float DecodeWord(uint32_t format, uint32_t word) {
  const TextureFormatInfo info = GetTextureFormatInfo(format, false);
  // A value no depth word decodes to, so a conversion that writes nothing fails the comparison.
  float f = -12345.0f;
  ConvertTexels(info.conversion, &word, &f, 1);
  return f;
}

TEST(TexelConversion, DepthWordsOfBothDepthFormats) {
  // 24_8: the upper 24 bits as unorm, the stencil byte ignored.
  EXPECT_EQ(1.0f, DecodeWord(22, 0xFFFFFF00u));
  EXPECT_EQ(1.0f, DecodeWord(22, 0xFFFFFF37u));
  EXPECT_EQ(0.0f, DecodeWord(22, 0x000000FFu));
  // The divisor is 2^24 - 1, not 2^24, so 0x800000 comes out slightly above one half.
  EXPECT_EQ(float(0x800000) / 16777215.0f, DecodeWord(22, 0x80000037u));
  // 24_8_FLOAT: the depth resolve's words decode back to the depth.
  EXPECT_EQ(1.0f, DecodeWord(23, 0xF0000000u | 0x37));
  EXPECT_NE(GetTextureFormatInfo(22, false).conversion, GetTextureFormatInfo(23, false).conversion);
}

TEST(TexelConversion, FloatDepthRoundTripsThroughTheResolveEncoding) {
  // The floats directly on either side of the boundary, where the encoding changes from fixed
  // steps to exponent and mantissa.
  const float below = std::nextafter(0x1p-14f, 0.0f), above = std::nextafter(0x1p-14f, 1.0f);
  // Expected: the depth as the 24-bit word can hold it (three mantissa
  // bits fewer; below 2^-14 steps of 2^-34).
  struct Case {
    const char* what;
    float depth, want;
  };
  const Case cases[] = {
      {"zero", 0.0f, 0.0f},
      {"just below 2^-14", below, std::floor(below * 0x1p34f) * 0x1p-34f},
      {"2^-14", 0x1p-14f, 0x1p-14f},
      {"just above 2^-14", above, 0x1p-14f},
      {"one", 1.0f, 1.0f},
      {"half", 0.5f, 0.5f},
      {"largest", 1.9999998807907104f, 1.9999990463256836f},
      {"smallest step", 0x1p-34f, 0x1p-34f},
  };
  for (const Case& c : cases) {
    const uint32_t v = EncodeDepth24Float(c.depth);
    // The word must fit in 24 bits, as the shift by 8 below would otherwise lose its top bits. The
    // 0xA5 put in the low byte stands in the stencil's place and must not affect the depth.
    ASSERT_LT(v, 1u << 24) << c.what;
    EXPECT_EQ(c.want, DecodeWord(23, v << 8 | 0xA5)) << c.what << " word " << std::hex << v;
  }
  // Every value the encoding can produce decodes to a value that encodes
  // to the same word.
  std::mt19937 rng(3);
  for (int i = 0; i < 20000; ++i) {
    // Any 24-bit value is a valid code, so random bits need no filtering: a top nibble of 0
    // selects the fixed steps and 1 to 15 select an exponent.
    const uint32_t v = rng() & 0xFFFFFF;
    EXPECT_EQ(v, EncodeDepth24Float(DecodeWord(23, v << 8))) << std::hex << v;
  }
}

TEST(TexelConversion, Ctx1Block) {
  // p0..p3 = 0, 0, 255, 255; every index byte 0xE4 (indices 0, 1, 2, 3).
  const uint8_t block[8] = {0, 0, 255, 255, 0xE4, 0xE4, 0xE4, 0xE4};
  uint8_t out[4 * 16];
  std::memset(out, 0, sizeof out);
  DecodeBlockRow(kTexelCtx1, block, out, 1, 16);
  // Colours 0 and 1 are the stored pairs and the other two are blends with weights 168 and 88,
  // which sum to 256: (88 x 255 + 128) >> 8 = 88 and (168 x 255 + 128) >> 8 = 167.
  const uint8_t row[8] = {0, 0, 255, 255, 88, 88, 167, 167};
  // Rows are 16 bytes apart, but one block fills just 8 of them: four texels of two bytes.
  for (int r = 0; r < 4; ++r) EXPECT_EQ(0, std::memcmp(row, out + 16 * r, 8)) << "row " << r;
  // Other kinds write nothing.
  uint8_t untouched[64];
  std::memset(untouched, 0x5A, sizeof untouched);
  DecodeBlockRow(kTexelCopy, block, untouched, 1, 16);
  // The block kind belongs to DecodeBlockRow; given to ConvertTexels it must leave the output
  // alone.
  ConvertTexels(kTexelCtx1, block, untouched, 1);
  ConvertTexels(kTexelCopy, block, untouched, 1);
  ConvertTexels(kTexelUnsupported, block, untouched, 1);
  for (uint8_t b : untouched) ASSERT_EQ(0x5A, b);
}

TEST(TexelConversion, Ctx1BlocksSideBySide) {
  // Two blocks: the second's texels land 8 bytes to the right.
  const uint8_t blocks[16] = {10, 20, 30, 40, 0x00, 0x55, 0xAA, 0xFF, 1, 2, 3, 4, 0x1B, 0x1B, 0x1B, 0x1B};
  uint8_t out[4 * 16];
  DecodeBlockRow(kTexelCtx1, blocks, out, 2, 16);
  // Block 0 row 1 (index byte 0x55): every texel is colour 1 = (p3, p2).
  for (int t = 0; t < 4; ++t) {
    // Row 1 starts at byte 16. The pair is stored swapped, so p3 = 40 comes before p2 = 30.
    EXPECT_EQ(40, out[16 + 2 * t]);
    EXPECT_EQ(30, out[16 + 2 * t + 1]);
  }
  // Block 1, index byte 0x1B: indices 3, 2, 1, 0.
  const uint8_t c0[2] = {2, 1}, c1[2] = {4, 3};
  // The 128 rounds the shift to nearest: the first byte is (336 + 352 + 128) >> 8 = 3.
  const uint8_t c2[2] = {uint8_t((168 * 2 + 88 * 4 + 128) >> 8), uint8_t((168 * 1 + 88 * 3 + 128) >> 8)};
  const uint8_t c3[2] = {uint8_t((88 * 2 + 168 * 4 + 128) >> 8), uint8_t((88 * 1 + 168 * 3 + 128) >> 8)};
  const uint8_t* want[4] = {c3, c2, c1, c0};
  for (int t = 0; t < 4; ++t) EXPECT_EQ(0, std::memcmp(want[t], out + 8 + 2 * t, 2)) << t;
}

// ------------------------------------------------------------ SwapEndian

std::vector<uint8_t> RefSwap(uint32_t mode, const std::vector<uint8_t>& in) {
  // Starting from a copy makes mode 0 the identity and leaves an incomplete last group as it was
  // in the input.
  std::vector<uint8_t> out = in;
  mode &= 3;
  if (mode == 1) {
    for (size_t i = 0; i + 1 < in.size(); i += 2) out[i] = in[i + 1], out[i + 1] = in[i];
  } else if (mode == 2) {
    for (size_t i = 0; i + 3 < in.size(); i += 4) {
      for (int k = 0; k < 4; ++k) out[i + k] = in[i + 3 - k];
    }
  } else if (mode == 3) {
    // Mode 3 exchanges the two halves of each four bytes and keeps the order inside them: 1 2 3 4
    // becomes 3 4 1 2.
    for (size_t i = 0; i + 3 < in.size(); i += 4) {
      out[i] = in[i + 2], out[i + 1] = in[i + 3], out[i + 2] = in[i], out[i + 3] = in[i + 1];
    }
  }
  return out;
}

using SwapFn = void (*)(uint32_t, const void*, void*, size_t);

TEST(SwapEndian, EveryPathMatchesTheByteOrders) {
  const std::pair<const char*, SwapFn> paths[] = {
      {"public", &SwapEndian}, {"scalar", &detail::SwapEndianScalar}, {"vector", &detail::SwapEndianVector}};
  std::mt19937 rng(11);
  for (const auto& [name, swap] : paths) {
    for (int iteration = 0; iteration < 400; ++iteration) {
      // About three quarters of the runs stay below 80 bytes, where short lengths and leftover
      // tails are common; the rest go up to 4999.
      const size_t n = rng() % 4 ? rng() % 80 : rng() % 5000;
      const size_t misalign = rng() % 4;
      const uint32_t mode = rng() % 8;  // only the low two bits count
      std::vector<uint8_t> storage(n + misalign + 8);
      for (uint8_t& b : storage) b = uint8_t(rng());
      const std::vector<uint8_t> in(storage.begin() + misalign, storage.begin() + misalign + n);
      const std::vector<uint8_t> want = RefSwap(mode, in);
      // Out of place, into a buffer whose unwritten bytes stay as they were.
      std::vector<uint8_t> out(n + 8, 0x77);
      swap(mode, in.data(), out.data(), n);
      for (size_t i = 0; i < n; ++i) {
        // Out of place, an incomplete last group is not written at all: with n = 7, mode 1 writes
        // 6 bytes, modes 2 and 3 write 4, and mode 0 copies all 7.
        const bool written = (mode & 3) == 0 || ((mode & 3) == 1 ? i < (n & ~size_t{1}) : i < (n & ~size_t{3}));
        ASSERT_EQ(written ? want[i] : 0x77, out[i]) << name << " mode " << mode << " n " << n << " byte " << i;
      }
      // The 8 extra bytes catch a write past the end of the range.
      for (size_t i = n; i < out.size(); ++i) ASSERT_EQ(0x77, out[i]) << name;
      // In place gives the same bytes, trailing ones untouched.
      std::vector<uint8_t> place(storage);
      swap(mode, place.data() + misalign, place.data() + misalign, n);
      // The whole of want applies here, tail included: RefSwap kept the input's last bytes, and an
      // in-place swap leaves those same bytes where they are.
      ASSERT_TRUE(std::equal(want.begin(), want.end(), place.begin() + misalign)) << name << " in place, mode " << mode;
      // Modes 1-3 undo themselves.
      if ((mode & 3) != 0) {
        swap(mode, place.data() + misalign, place.data() + misalign, n);
        ASSERT_TRUE(std::equal(in.begin(), in.end(), place.begin() + misalign)) << name << " involution, mode " << mode;
      }
    }
  }
}

TEST(SwapEndian, Examples) {
  uint8_t buf[6] = {1, 2, 3, 4, 5, 6};
  // Six bytes hold one full group of four, so 5 and 6 keep their places.
  SwapEndian(2, buf, buf, 6);
  EXPECT_EQ(0, std::memcmp((const uint8_t[]){4, 3, 2, 1, 5, 6}, buf, 6));
  const uint8_t a[5] = {1, 2, 3, 4, 5};
  uint8_t b[5] = {9, 9, 9, 9, 9};
  // The fifth byte has no partner, so the destination keeps its 9.
  SwapEndian(1, a, b, 5);
  EXPECT_EQ(0, std::memcmp((const uint8_t[]){2, 1, 4, 3, 9}, b, 5));
  uint8_t c[4] = {1, 2, 3, 4};
  SwapEndian(0, c, c, 4);
  EXPECT_EQ(0, std::memcmp((const uint8_t[]){1, 2, 3, 4}, c, 4));
  // 4 & 3 = 0, and a plain copy has no groups to complete, so the odd fifth byte is written this
  // time.
  SwapEndian(4, a, b, 5);  // as mode 0: a copy
  EXPECT_EQ(0, std::memcmp(a, b, 5));
  SwapEndian(6, c, c, 4);  // as mode 2
  EXPECT_EQ(0, std::memcmp((const uint8_t[]){4, 3, 2, 1}, c, 4));
}

}  // namespace
}  // namespace norvi::gpu
