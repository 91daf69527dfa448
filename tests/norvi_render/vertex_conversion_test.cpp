// Vertex conversion against a per-vertex, per-component reference built from
// the fetch unit's decoding rules: field tables, byte orders and the
// swizzle table are spelled out here, apart from the converter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "gpu/d3d/host_vertex_layout.h"
#include "gpu/render/vertex_conversion.h"
#include "vertex_element_fixture.h"

namespace norvi::gpu {
namespace {

// ------------------------------------------------------------ reference

// Guest bytes b0 b1 b2 b3 of a word, reordered by the endian mode, then
// read as a little-endian word.
uint32_t RefWord(const uint8_t* b, uint32_t mode) {
  // Row is the mode, column the result byte counted from the least significant end, and the entry
  // is the guest byte that lands there. Bytes 11 22 33 44 in mode 1 pick b1, b0, b3, b2 and give
  // 0x33441122.
  static constexpr int kOrder[4][4] = {{0, 1, 2, 3}, {1, 0, 3, 2}, {3, 2, 1, 0}, {2, 3, 0, 1}};
  const int* o = kOrder[mode & 3];
  // Each byte is widened to uint32_t before the shift. A plain uint8_t would promote to int, and a
  // byte of 0x80 or more shifted by 24 would run into the sign bit.
  return uint32_t{b[o[0]]} | uint32_t{b[o[1]]} << 8 | uint32_t{b[o[2]]} << 16 | uint32_t{b[o[3]]} << 24;
}

// Selects the branch in RefComponent. The signed and integer flags matter to kField and kWord32
// alone; kHalf and kFloat decode the same whatever the flags say.
enum class Kind { kField, kHalf, kWord32, kFloat };
struct Component {
  // The shift counts from the least significant bit of the word after RefWord has reordered it,
  // not from the guest's first byte. Widths in kField rows must stay below 32, since the decoder
  // computes 1u << bits.
  int word, shift, bits;
};
struct FormatRow {
  uint32_t format;
  Kind kind;
  // Number of 32-bit words read per vertex. GuestBytes derives the element's guest size from it,
  // so it must cover the highest word index among the components.
  int words;
  // Order matters: component i fills slot i of the swizzle table in RefElement, so there may be at
  // most four.
  std::vector<Component> components;
};

const std::vector<FormatRow>& Formats() {
  // Built on the first call and kept for the whole run, so the references RowOf hands out stay
  // valid.
  static const std::vector<FormatRow> rows = {
      {6, Kind::kField, 1, {{0, 0, 8}, {0, 8, 8}, {0, 16, 8}, {0, 24, 8}}},
      {7, Kind::kField, 1, {{0, 0, 10}, {0, 10, 10}, {0, 20, 10}, {0, 30, 2}}},
      {16, Kind::kField, 1, {{0, 0, 11}, {0, 11, 11}, {0, 22, 10}}},
      {17, Kind::kField, 1, {{0, 0, 10}, {0, 10, 11}, {0, 21, 11}}},
      {25, Kind::kField, 1, {{0, 0, 16}, {0, 16, 16}}},
      {26, Kind::kField, 2, {{0, 0, 16}, {0, 16, 16}, {1, 0, 16}, {1, 16, 16}}},
      {31, Kind::kHalf, 1, {{0, 0, 16}, {0, 16, 16}}},
      {32, Kind::kHalf, 2, {{0, 0, 16}, {0, 16, 16}, {1, 0, 16}, {1, 16, 16}}},
      {33, Kind::kWord32, 1, {{0, 0, 32}}},
      {34, Kind::kWord32, 2, {{0, 0, 32}, {1, 0, 32}}},
      {35, Kind::kWord32, 4, {{0, 0, 32}, {1, 0, 32}, {2, 0, 32}, {3, 0, 32}}},
      {36, Kind::kFloat, 1, {{0, 0, 32}}},
      {37, Kind::kFloat, 2, {{0, 0, 32}, {1, 0, 32}}},
      {57, Kind::kFloat, 3, {{0, 0, 32}, {1, 0, 32}, {2, 0, 32}}},
      {38, Kind::kFloat, 4, {{0, 0, 32}, {1, 0, 32}, {2, 0, 32}, {3, 0, 32}}},
  };
  return rows;
}

const FormatRow& RowOf(uint32_t format) {
  for (const FormatRow& r : Formats()) {
    if (r.format == format) return r;
  }
  // A fatal assertion cannot be used in a function that returns a value. The failure is recorded
  // and the first row returned, so the caller goes on with a valid reference while the test still
  // fails.
  ADD_FAILURE() << "no row for format " << format;
  return Formats()[0];
}

float FromBits(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

float RefHalf(uint32_t h) {
  const bool negative = (h >> 15) & 1;
  const int e = (h >> 10) & 31;
  const int m = h & 1023;
  // An exponent of 31 means infinity or NaN. The ten mantissa bits move up by 13 to the top of the
  // 23-bit float mantissa, which keeps a NaN's payload; a zero mantissa gives infinity.
  if (e == 31) return FromBits((negative ? 0x80000000u : 0u) | 0x7F800000u | uint32_t(m) << 13);
  // Subnormals have no implicit leading bit, so 0x0001 is 1 * 2^-24. Normal values add 1024 for
  // that bit: 0x3C00 has e = 15 and m = 0, hence 1024 * 2^-10 = 1.
  const float magnitude = e == 0 ? std::ldexp(float(m), -24) : std::ldexp(float(1024 + m), e - 25);
  // Negating the magnitude, rather than subtracting it from zero, turns 0x8000 into -0.0f, which
  // the bytewise comparisons tell apart from +0.
  return negative ? -magnitude : magnitude;
}

// Expects w to hold words already put in order by RefWord. Returns the value before any swizzle is
// applied.
float RefComponent(const FormatRow& row, const Component& c, const uint32_t* w, bool is_signed, bool integer) {
  const uint32_t word = w[c.word];
  switch (row.kind) {
    case Kind::kFloat: return FromBits(word);
    case Kind::kHalf: return RefHalf((word >> c.shift) & 0xFFFF);
    case Kind::kWord32:
      if (integer) return is_signed ? float(int32_t(word)) : float(word);
      // The scale is a power of two, not 2^n - 1, but the top value still reaches 1: 0xFFFFFFFF
      // rounds to 2^32 when made a float, and 2^32 * 2^-32 is exactly 1.
      return is_signed ? std::max(float(int32_t(word)) * 0x1p-31f, -1.0f) : float(word) * 0x1p-32f;
    case Kind::kField: break;
  }
  const uint32_t raw = (word >> c.shift) & ((1u << c.bits) - 1);
  // Sign extension of an n-bit field.
  const int32_t sv = (raw & (1u << (c.bits - 1))) ? int32_t(raw) - (1 << c.bits) : int32_t(raw);
  if (integer) return is_signed ? float(sv) : float(raw);
  // Unsigned fields divide by their largest value, so 0x80 in eight bits is 128/255 and 0xFF is
  // exactly 1.
  if (!is_signed) return float(raw) / float((1u << c.bits) - 1);
  // The possible values are -2, -1, 0 and 1. Raw 2 sign-extends to -2 and is clamped to -1.
  if (c.bits == 2) return std::max(float(sv), -1.0f);  // the two-bit field is not divided
  // The negative range is one step longer than the positive one, so the lowest code needs the
  // clamp: -128/127 in eight bits becomes -1.
  return std::max(float(sv) / float((1 << (c.bits - 1)) - 1), -1.0f);
}

// One host vertex's element from one guest vertex.
void RefElement(const HostVertexElement& e, const uint8_t* guest_vertex, uint32_t mode, uint8_t* host_vertex) {
  const uint8_t* in = guest_vertex + e.guest_offset;
  uint8_t* out = host_vertex + e.host_offset;
  if (!e.convert) {
    // Mode 3 exchanges the two halves of a word, mode 1 the bytes within each half, and mode 2
    // does both. Exchanging halves on top of a mode is therefore an XOR with 3: 0 and 3 trade
    // places, and so do 1 and 2.
    const uint32_t m = e.swap_halves ? mode ^ 3 : mode;
    for (uint32_t j = 0; j < e.host_size / 4; ++j) {
      const uint32_t w = RefWord(in + 4 * j, m);
      std::memcpy(out + 4 * j, &w, 4);
    }
    return;
  }
  const FormatRow& row = RowOf(e.type.format);
  uint32_t w[4] = {};
  for (int j = 0; j < row.words; ++j) w[j] = RefWord(in + 4 * j, mode);
  // Slots 0 to 3 start with the defaults for components the format lacks, (0, 0, 0, 1); slots 4
  // and 5 are the constants 0 and 1. The loop below overwrites just the slots the format supplies,
  // so a two-component format keeps 0 in slot 2 and 1 in slot 3.
  float table[6] = {0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f};
  for (size_t i = 0; i < row.components.size(); ++i) {
    table[i] = RefComponent(row, row.components[i], w, e.type.is_signed, e.type.integer);
  }
  for (int i = 0; i < 4; ++i) {
    const uint8_t s = e.type.swizzle[i];
    // Selectors 6 and 7 have no slot of their own and read the constant 0. The mapping also keeps
    // the index inside the table.
    const float v = table[s >= 6 ? 4 : s];
    std::memcpy(out + 4 * i, &v, 4);
  }
}

std::vector<uint8_t> RefConvert(const HostVertexStream& stream, const uint8_t* src, uint32_t gs, uint32_t count,
                                uint32_t mode) {
  // The filler differs from the 0xAB that ExpectMatches puts in the converter's buffer. Host bytes
  // that neither side writes thus compare unequal, so a gap between elements in the host stride
  // fails the test.
  std::vector<uint8_t> out(size_t{count} * stream.stride, 0xCD);
  for (uint32_t v = 0; v < count; ++v) {
    for (const HostVertexElement& e : stream.elements) {
      RefElement(e, src + size_t{v} * gs, mode, out.data() + size_t{v} * stream.stride);
    }
  }
  return out;
}

// ------------------------------------------------------------ fixtures

uint32_t Type(uint32_t format, bool is_signed, bool integer, const uint8_t s[4]) {
  return testing::VertexType(format, is_signed, integer, s[0], s[1], s[2], s[3]);
}

constexpr auto El = testing::VertexElement;

uint32_t GuestBytes(uint32_t format) { return 4u * uint32_t(RowOf(format).words); }

std::vector<uint8_t> RandomBytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> b(n);
  for (uint8_t& x : b) x = uint8_t(rng());
  return b;
}

// Converts through the public entry and compares with the reference, byte
// for byte (NaNs included: payloads pass unchanged).
void ExpectMatches(const HostVertexStream& stream, const std::vector<uint8_t>& src, uint32_t gs, uint32_t count,
                   uint32_t mode, const std::string& what) {
  // The 16 extra bytes are a guard zone, checked after the conversion for writes beyond count *
  // stride.
  std::vector<uint8_t> got(size_t{count} * stream.stride + 16, 0xAB);
  ConvertVertices(stream, src.data(), gs, count, mode, got.data());
  const std::vector<uint8_t> want = RefConvert(stream, src.data(), gs, count, mode);
  // An empty vector's data() may be null, which memcmp must not be given even for zero bytes. A
  // failed ASSERT here leaves this helper alone; the calling test carries on with its next case.
  if (!want.empty()) ASSERT_EQ(0, std::memcmp(want.data(), got.data(), want.size())) << what;
  for (size_t i = want.size(); i < got.size(); ++i) ASSERT_EQ(0xAB, got[i]) << what << ": wrote past the end";
}

// ------------------------------------------------------------ tests

TEST(VertexConversion, EveryFormatNumberModeEndianAndSwizzle) {
  std::mt19937 rng(1234);
  // A leading 9 is a marker, not a selector: the loop replaces it with the identity of the format
  // at hand, which depends on its component count.
  const uint8_t kSwizzles[][4] = {{9, 9, 9, 9} /* identity */, {1, 0, 3, 2}, {1, 0, 4, 5}, {2, 1, 0, 3},
                                  {4, 5, 6, 7}, {7, 6, 5, 4},  {3, 3, 0, 6}};
  int converted = 0, copied = 0;
  for (const FormatRow& row : Formats()) {
    for (int num = 0; num < 4; ++num) {
      // Bit 0 of num is signedness and bit 1 is integer, so 0 to 3 run through all four
      // combinations.
      const bool is_signed = num & 1, integer = num & 2;
      for (const auto& s0 : kSwizzles) {
        uint8_t s[4];
        std::memcpy(s, s0, 4);
        if (s[0] == 9) {  // the format's identity
          const size_t n = row.components.size();
          // Components the format lacks select the constant 0, except the fourth, which selects 1.
          // Two components give (0, 1, 4, 5), three give (0, 1, 2, 5).
          for (size_t i = 0; i < 4; ++i) s[i] = uint8_t(i < n ? i : (i == 3 ? 5 : 4));
        }
        for (uint32_t mode = 0; mode < 4; ++mode) {
          const uint32_t offset = 4 * (rng() % 4);
          // The stride holds the leading offset, the element and up to two unused words, so the
          // converter must skip bytes on both sides of the element.
          const uint32_t gs = offset + GuestBytes(row.format) + 4 * (rng() % 3);
          const uint32_t count = 1 + rng() % 70;
          const GuestVertexElement el = El(0, uint16_t(offset), Type(row.format, is_signed, integer, s), 0, 0);
          const HostVertexLayout layout = BuildHostVertexLayout(&el, 1);
          ASSERT_EQ(1u, layout.streams[0].elements.size());
          (layout.streams[0].elements[0].convert ? converted : copied)++;
          const std::vector<uint8_t> src = RandomBytes(rng, size_t{gs} * count);
          ExpectMatches(layout.streams[0], src, gs, count, mode,
                        "format " + std::to_string(row.format) + " num " + std::to_string(num) + " mode " +
                            std::to_string(mode) + " swizzle " + std::to_string(s[0]) + std::to_string(s[1]) +
                            std::to_string(s[2]) + std::to_string(s[3]));
        }
      }
    }
  }
  // Both element kinds were exercised (the table is not all conversions).
  EXPECT_GT(converted, 0);
  // Without copied elements the comparisons would pass while the raw copy and its endian handling
  // went untested.
  EXPECT_GT(copied, 0);
}

TEST(VertexConversion, RandomDeclarationsStridesOffsetsAndCounts) {
  std::mt19937 rng(99);
  const uint8_t kUsages[][2] = {{0, 0}, {3, 0}, {5, 0}, {5, 1}, {10, 0}, {10, 1}, {6, 0}, {14 - 13, 0}};
  for (int iteration = 0; iteration < 300; ++iteration) {
    std::vector<GuestVertexElement> els;
    uint32_t offset = 0;
    // At most six elements, which keeps the kUsages[i] lookups within its eight pairs. Those pairs
    // are all different, so no declaration repeats a usage.
    const int n = 1 + int(rng() % 6);
    for (int i = 0; i < n; ++i) {
      const FormatRow& row = Formats()[rng() % Formats().size()];
      uint8_t s[4];
      for (uint8_t& x : s) x = uint8_t(rng() % 8);
      // About half the elements get the identity swizzle. Eight random selectors in four places
      // would seldom hit it, and the layout's choice between copying and converting would lean to
      // one side.
      if (rng() % 2) {
        const size_t c = row.components.size();
        for (size_t k = 0; k < 4; ++k) s[k] = uint8_t(k < c ? k : (k == 3 ? 5 : 4));
      }
      els.push_back(El(0, uint16_t(offset), Type(row.format, rng() % 2, rng() % 4 == 0, s), kUsages[i][0],
                       kUsages[i][1]));
      // Elements never overlap, and some are followed by an unused word. After the loop, offset is
      // the smallest stride that holds them all.
      offset += GuestBytes(row.format) + 4 * (rng() % 2);
    }
    // Declaration order need not follow the guest offsets.
    std::shuffle(els.begin(), els.end(), rng);
    const HostVertexLayout layout = BuildHostVertexLayout(els.data(), uint32_t(els.size()));
    const uint32_t gs = offset + 4 * (rng() % 4);
    // The small range includes zero vertices, which is the case the empty check in ExpectMatches
    // serves.
    const uint32_t count = rng() % 2 ? rng() % 40 : 500 + rng() % 1500;  // one batch, or several
    const uint32_t mode = rng() % 4;
    const std::vector<uint8_t> src = RandomBytes(rng, size_t{gs} * count);
    ExpectMatches(layout.streams[0], src, gs, count, mode, "iteration " + std::to_string(iteration));
  }
}

TEST(VertexConversion, WholeStreamAndGeneralPathsAgree) {
  std::mt19937 rng(7);
  const uint8_t f4[4] = {0, 1, 2, 3}, f3[4] = {0, 1, 2, 5}, f2[4] = {0, 1, 4, 5};
  struct Case {
    const char* what;
    std::vector<GuestVertexElement> els;
    uint32_t gs;
  };
  const Case cases[] = {
      {"float4", {El(0, 0, Type(38, false, false, f4), 0, 0)}, 16},
      {"float3 + color", {El(0, 0, Type(57, false, false, f3), 0, 0), El(0, 12, Type(6, false, false, f4), 10, 0)}, 16},
      {"half2 + ubyte4n + float2",
       {El(0, 0, Type(31, false, false, f2), 5, 0), El(0, 4, Type(6, true, false, f4), 3, 0),
        El(0, 8, Type(37, false, false, f2), 5, 1)},
       16},
  };
  for (const Case& c : cases) {
    const HostVertexLayout layout = BuildHostVertexLayout(c.els.data(), uint32_t(c.els.size()));
    const HostVertexStream& stream = layout.streams[0];
    // Equal guest and host strides are a precondition of the checks below: the output buffers are
    // sized from src, and the whole-stream path is expected to accept the layout.
    ASSERT_EQ(c.gs, stream.stride) << c.what;
    for (uint32_t mode = 0; mode < 4; ++mode) {
      const uint32_t count = 1 + rng() % 3000;
      const std::vector<uint8_t> src = RandomBytes(rng, size_t{c.gs} * count);
      std::vector<uint8_t> whole(src.size()), general(src.size());
      ASSERT_TRUE(detail::ConvertWholeStream(stream, src.data(), c.gs, count, mode, whole.data())) << c.what;
      detail::ConvertGeneral(stream, src.data(), c.gs, count, mode, general.data());
      // The two paths are compared with each other first, then the public entry with the
      // reference, so an error common to both paths would still show.
      EXPECT_EQ(0, std::memcmp(whole.data(), general.data(), src.size())) << c.what << " mode " << mode;
      ExpectMatches(stream, src, c.gs, count, mode, c.what);
    }
    // A guest stride with an extra word takes the general path and drops it.
    const uint32_t gs = c.gs + 4;
    const std::vector<uint8_t> src = RandomBytes(rng, size_t{gs} * 10);
    std::vector<uint8_t> out(size_t{stream.stride} * 10);
    // A false return says the path does not apply.
    EXPECT_FALSE(detail::ConvertWholeStream(stream, src.data(), gs, 10, 2, out.data())) << c.what;
    ExpectMatches(stream, src, gs, 10, 2, std::string(c.what) + " stride +4");
  }
}

// Hand-written words and their expected floats (bit-exact).
TEST(VertexConversion, EdgeValues) {
  struct Case {
    const char* what;
    uint32_t format;
    bool is_signed, integer;
    uint8_t swizzle[4];
    // The first component sits in the low bits, so it comes from the last guest bytes. 00 01 7C 00
    // becomes the word 0x00017C00, whose component 0 is 0x7C00 and component 1 is 0x0001.
    std::vector<uint8_t> guest;  // big-endian, endian mode 2 brings them to host order
    float want[4];
  };
  const float inf = INFINITY;
  const Case cases[] = {
      {"half 0x7C00 / 0x0001", 31, false, false, {0, 1, 4, 5}, {0x00, 0x01, 0x7C, 0x00}, {inf, 0x1p-24f, 0.0f, 1.0f}},
      {"half -0", 31, false, false, {0, 1, 4, 5}, {0x00, 0x00, 0x80, 0x00}, {-0.0f, 0.0f, 0.0f, 1.0f}},
      // Bytes 00, 00, FF, 80 from the least significant end.
      {"ubyte4n", 6, false, false, {0, 1, 2, 3}, {0x80, 0xFF, 0x00, 0x00}, {0.0f, 0.0f, 1.0f, 128.0f / 255.0f}},
      {"ubyte4n bgra", 6, false, false, {2, 1, 0, 3}, {0x80, 0xFF, 0x00, 0x00}, {1.0f, 0.0f, 0.0f, 128.0f / 255.0f}},
      {"byte4n -128", 6, true, false, {0, 1, 2, 3}, {0x7F, 0x01, 0xFF, 0x80}, {-1.0f, -1.0f / 127.0f, 1.0f / 127.0f, 1.0f}},
      {"32 unorm all ones", 33, false, false, {0, 4, 4, 5}, {0xFF, 0xFF, 0xFF, 0xFF}, {1.0f, 0.0f, 0.0f, 1.0f}},
      {"32 snorm most negative", 33, true, false, {0, 4, 4, 5}, {0x80, 0x00, 0x00, 0x00}, {-1.0f, 0.0f, 0.0f, 1.0f}},
      {"32 uint all ones", 33, false, true, {0, 4, 4, 5}, {0xFF, 0xFF, 0xFF, 0xFF}, {4294967296.0f, 0.0f, 0.0f, 1.0f}},
      {"selectors 6 and 7 read 0, 5 reads 1", 38, false, false, {6, 7, 5, 4},
       {0x3F, 0x80, 0, 0, 0x40, 0, 0, 0, 0x40, 0x40, 0, 0, 0x40, 0x80, 0, 0}, {0.0f, 0.0f, 1.0f, 0.0f}},
      {"2_10_10_10 snorm alpha not divided", 7, true, false, {0, 1, 2, 3}, {0x80, 0x00, 0x02, 0x00},
       {-1.0f, 0.0f, 0.0f, -1.0f}},
  };
  for (const Case& c : cases) {
    const GuestVertexElement el = El(0, 0, Type(c.format, c.is_signed, c.integer, c.swizzle), 0, 0);
    HostVertexLayout layout = BuildHostVertexLayout(&el, 1);
    // Forced through the conversion, whatever host format the layout chose.
    HostVertexStream stream;
    HostVertexElement e = layout.streams[0].elements.at(0);
    // With convert left at 0 the words would be copied undecoded, and got would not hold floats.
    // The host size and offset must change along with it, as the output is now four floats at the
    // start of a 16-byte vertex.
    e.convert = 1, e.swap_halves = 0, e.host_size = 16, e.host_offset = 0;
    stream.elements = {e};
    stream.stride = 16;
    float got[4];
    ConvertVertices(stream, c.guest.data(), uint32_t(c.guest.size()), 1, kEndian8in32, reinterpret_cast<uint8_t*>(got));
    // Compared as bytes because float equality would accept +0 where the half -0 case wants -0.
    EXPECT_EQ(0, std::memcmp(c.want, got, 16))
        << c.what << ": " << got[0] << " " << got[1] << " " << got[2] << " " << got[3];
  }
}

TEST(VertexConversion, SwappedHalvesComposeWithTheMode) {
  // A 16_16 normalised element with swizzle (1, 0, 4, 5): copied, halves
  // exchanged. Guest bytes A B C D with mode 1 come out as D C B A (8in32),
  // with mode 2 as B A D C (8in16).
  const uint8_t s[4] = {1, 0, 4, 5};
  const GuestVertexElement el = El(0, 0, Type(25, false, false, s), 0, 0);
  const HostVertexLayout layout = BuildHostVertexLayout(&el, 1);
  // If the layout chose a conversion or an unswapped copy, the byte patterns below would not test
  // the composition at all.
  ASSERT_EQ(1, layout.streams[0].elements[0].swap_halves);
  const uint8_t guest[8] = {0xA, 0xB, 0xC, 0xD, 0, 0, 0, 0};
  uint8_t out[4];
  ConvertVertices(layout.streams[0], guest, 8, 1, kEndian8in16, out);
  // Mode 1 alone gives B A D C; exchanging the halves of that gives D C B A, the same as one pass
  // in mode 2.
  EXPECT_EQ(0, std::memcmp((const uint8_t[]){0xD, 0xC, 0xB, 0xA}, out, 4));
  ConvertVertices(layout.streams[0], guest, 8, 1, kEndian8in32, out);
  EXPECT_EQ(0, std::memcmp((const uint8_t[]){0xB, 0xA, 0xD, 0xC}, out, 4));
}

TEST(VertexConversion, NothingWrittenForNoVerticesOrNoStride) {
  const uint8_t s[4] = {0, 1, 2, 3};
  const GuestVertexElement el = El(0, 0, Type(7, false, false, s), 0, 0);
  const HostVertexLayout layout = BuildHostVertexLayout(&el, 1);
  uint8_t guest[64] = {1, 2, 3};
  uint8_t out[64];
  std::memset(out, 0xEE, sizeof out);
  ConvertVertices(layout.streams[0], guest, 4, 0, 2, out);
  // A default-constructed stream has no elements, so five vertices still leave nothing to write.
  // The first call covers the opposite case, a real layout with a count of zero.
  HostVertexStream empty;
  ConvertVertices(empty, guest, 4, 5, 2, out);
  for (uint8_t b : out) ASSERT_EQ(0xEE, b);
}

}  // namespace
}  // namespace norvi::gpu
