// Export streams as the draw path gathers them from a shader's export
// constants: which constants become streams, their ranges and clamps, the
// duplicates and the limit of four; element sizes by guest format.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gpu/draw_types.h"
#include "gpu/render/mem_export.h"
#include "shader_cache.h"
#include "util/byte_order.h"

namespace norvi::gpu {
namespace {

using morvex::util::StoreBE32;

// Element bytes by Xenos format, from the format list: 1 x 1 formats of
// 32, 64 and 128 bits; the 96-bit one, block formats and narrower ones 0.
TEST(MemExportElements, BytesByGuestFormat) {
  // Each pair is a format number and the bytes expected for one element. A 0 means the format
  // cannot be exported: the gather cases below use 57 and 18 and expect no stream from either.
  const struct {
    uint32_t format, bytes;
  } cases[] = {{6, 4},  {7, 4},  {16, 4}, {25, 4},  {31, 4},  {33, 4}, {36, 4}, {26, 8}, {32, 8},  {34, 8},
               {37, 8}, {35, 16}, {38, 16}, {57, 0}, {18, 0}, {20, 0}, {60, 0}, {2, 0},  {4, 0},  {30, 0},
               {0, 0},  {63, 4}};
  for (const auto& c : cases) EXPECT_EQ(c.bytes, MemExportElementBytes(c.format)) << "format " << c.format;
}

// One shader constant to plant in the image: reg counts four-word constants from the base given to
// Entry, and words are in host order until Entry stores them.
struct Constant {
  uint32_t reg;
  uint32_t words[4];
};

// Stream constant words: address word (tag 0x40000000 | address / 4),
// unused, format word (endian 0-2, format 8-13, number format 16-18),
// element count 0-22.
constexpr uint32_t Address(uint32_t a) { return 0x40000000u | a / 4; }
// Shifts bind tighter than the ors, so Format(38, 2, 3) is 2 | 0x2600 | 0x30000 = 0x32602.
// Arguments are not masked, so one too wide for its field would spill into the next.
constexpr uint32_t Format(uint32_t format, uint32_t endian, uint32_t number = 0) { return endian | format << 8 | number << 16; }

// Holds the constant image and the shader entries that the gather call reads through raw pointers,
// so both must outlive the call.
class GatherTest : public ::testing::Test {
 protected:
  void SetUp() override { image_.assign(kDeviceImageBytes, 0); }
  // A new entry each time: the empty-mask memo is keyed by the entry.
  const ShaderCacheEntry* Entry(const std::vector<Constant>& constants, uint32_t base = 1920) {
    // Held by unique_ptr so that the returned pointer stays good when the vector grows. Entries
    // are kept until the fixture goes, so no later entry can reuse an address and hit an old memo.
    entries_.emplace_back(std::make_unique<ShaderCacheEntry>());
    ShaderCacheEntry& e = *entries_.back();
    std::memset(&e, 0, sizeof(e));
    for (const Constant& c : constants) {
      // One bit per constant, 32 to a word: constant 250 sets bit 26 of word 7.
      e.streamConstants[c.reg / 32] |= 1u << (c.reg % 32);
      // A constant takes 16 bytes, so constant 250 at base 1920 starts at byte 5920. The words are
      // stored big-endian, as the gather code expects them.
      for (uint32_t k = 0; k < 4; ++k) StoreBE32(image_.data() + base + 16 * c.reg + 4 * k, c.words[k]);
    }
    return &e;
  }
  // Leaves base at its default, which has to agree with the default base of Entry or the planted
  // words would not be found.
  FloatConstants Constants() const {
    FloatConstants c;
    c.image = image_.data();
    return c;
  }
  std::vector<uint8_t> image_;
  std::vector<std::unique_ptr<ShaderCacheEntry>> entries_;
};

// Length is element count times element bytes: 4 of format 38 give 4 * 16 = 64. At 0x1FFFFF00, 100
// elements would need 1600 bytes, but only 0x100 remain below 0x20000000. Duplicates are judged by
// address and length alone, so the first constant's format and endian stay.
TEST_F(GatherTest, ConstantsBecomeStreams) {
  struct Case {
    const char* name;
    std::vector<Constant> constants;
    // Expected streams in ascending constant order, as address, length, format, endian and number
    // format.
    std::vector<MemExportStream> want;
  } cases[] = {
      {"one stream", {{250, {Address(0x00100000), 0, Format(38, 2, 3), 4}}}, {{0x00100000, 64, 38, 2, 3}}},
      {"count in bits 0-22 only", {{10, {Address(0x1000), 0, Format(6, 0), 0xFF800003u}}}, {{0x1000, 12, 6, 0, 0}}},
      {"no tag: not an export", {{250, {0x00100000 / 4, 0, Format(38, 2), 4}}}, {}},
      {"no elements", {{250, {Address(0x00100000), 0, Format(38, 2), 0}}}, {}},
      {"96-bit elements", {{250, {Address(0x00100000), 0, Format(57, 2), 4}}}, {}},
      {"block format", {{250, {Address(0x00100000), 0, Format(18, 2), 4}}}, {}},
      {"bits 27-29 of the address word set", {{250, {0x48000000u, 0, Format(38, 2), 4}}}, {}},
      {"clamped to the end of physical memory", {{7, {Address(0x1FFFFF00), 0, Format(38, 0), 100}}}, {{0x1FFFFF00, 0x100, 38, 0, 0}}},
      {"clamped to 64 MiB", {{7, {Address(0x01000000), 0, Format(38, 0), 0x7FFFFF}}}, {{0x01000000, 64u << 20, 38, 0, 0}}},
      {"the same range twice gives one stream",
       {{20, {Address(0x2000), 0, Format(6, 2), 8}}, {21, {Address(0x2000), 0, Format(25, 1), 8}}},
       {{0x2000, 32, 6, 2, 0}}},
      {"the same address with another length is its own",
       {{20, {Address(0x2000), 0, Format(6, 2), 8}}, {21, {Address(0x2000), 0, Format(6, 2), 9}}},
       {{0x2000, 32, 6, 2, 0}, {0x2000, 36, 6, 2, 0}}},
      {"a fifth stream is ignored",
       {{1, {Address(0x1000), 0, Format(6, 2), 1}},
        {2, {Address(0x2000), 0, Format(6, 2), 1}},
        {3, {Address(0x3000), 0, Format(6, 2), 1}},
        {200, {Address(0x4000), 0, Format(6, 2), 1}},
        {255, {Address(0x5000), 0, Format(6, 2), 1}}},
       {{0x1000, 4, 6, 2, 0}, {0x2000, 4, 6, 2, 0}, {0x3000, 4, 6, 2, 0}, {0x4000, 4, 6, 2, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    image_.assign(kDeviceImageBytes, 0);
    // One zeroed slot beyond the limit, so that a fifth stream written by mistake shows up in the
    // last check.
    MemExportStream out[kMaxMemExportStreams + 1] = {};
    uint32_t count = 0;
    GatherMemExportStreams(Entry(c.constants), Constants(), out, count);
    // Must be fatal: the loop below indexes want by count. A mismatch also ends the test, so later
    // cases do not run.
    ASSERT_EQ(c.want.size(), count);
    for (uint32_t i = 0; i < count; ++i) {
      EXPECT_EQ(c.want[i].address, out[i].address) << i;
      EXPECT_EQ(c.want[i].length, out[i].length) << i;
      EXPECT_EQ(c.want[i].format, out[i].format) << i;
      EXPECT_EQ(c.want[i].endian, out[i].endian) << i;
      EXPECT_EQ(c.want[i].number_format, out[i].number_format) << i;
    }
    EXPECT_EQ(0u, out[kMaxMemExportStreams].length) << "nothing past the fourth";
  }
}

// The pixel shader's streams follow the vertex shader's; a range both
// export is held once.
TEST_F(GatherTest, TheSecondShaderAppends) {
  MemExportStream out[kMaxMemExportStreams];
  uint32_t count = 0;
  GatherMemExportStreams(Entry({{250, {Address(0x1000), 0, Format(38, 2), 2}}}), Constants(), out, count);
  FloatConstants pixel = Constants();
  // Must be the same base that Entry gets for the pixel shader below, since constant numbers are
  // relative to it.
  pixel.base = kPixelConstants;
  const ShaderCacheEntry* ps = Entry({{3, {Address(0x1000), 0, Format(38, 2), 2}}, {4, {Address(0x8000), 0, Format(37, 2), 2}}},
                                     kPixelConstants);
  // Passing the same array and count makes this call append. Constant 3 repeats the range already
  // held, so only constant 4 adds a stream, at index 1.
  GatherMemExportStreams(ps, pixel, out, count);
  ASSERT_EQ(2u, count);
  EXPECT_EQ(0x1000u, out[0].address);
  EXPECT_EQ(0x8000u, out[1].address);
  // Two elements of format 37 at 8 bytes each.
  EXPECT_EQ(16u, out[1].length);
}

// In a replay, groups the recording did not write come from the outer
// image.
TEST_F(GatherTest, ReplayGroupsComeFromTheOuterImage) {
  const ShaderCacheEntry* e = Entry({{250, {Address(0x1000), 0, Format(38, 2), 2}}});
  std::vector<uint8_t> outer(kDeviceImageBytes, 0);
  const uint32_t words[4] = {Address(0x9000), 0, Format(38, 2), 3};
  // Same constant slot as in image_, but with another address and count, so the result shows which
  // image was read.
  for (uint32_t k = 0; k < 4; ++k) StoreBE32(outer.data() + 1920 + 16 * 250 + 4 * k, words[k]);
  ReplayConstants replay;
  replay.outer_image = outer.data();
  FloatConstants c = Constants();
  c.replay = &replay;
  const uint32_t group = 250 / 4;
  for (const bool written : {true, false}) {
    SCOPED_TRACE(written ? "written by the recording" : "from the outer image");
    // Groups are four constants each, numbered from the top bit down: constant 250 is in group 62,
    // which is bit 1. Clearing that bit alone sends the group to the outer image.
    c.from_image = written ? ~0ull : ~(1ull << (63 - group));
    MemExportStream out[kMaxMemExportStreams];
    uint32_t count = 0;
    GatherMemExportStreams(e, c, out, count);
    ASSERT_EQ(1u, count);
    EXPECT_EQ(written ? 0x1000u : 0x9000u, out[0].address);
    // Two elements of 16 bytes in the recorded image, three in the outer one.
    EXPECT_EQ(written ? 32u : 48u, out[0].length);
  }
}

}  // namespace
}  // namespace norvi::gpu
