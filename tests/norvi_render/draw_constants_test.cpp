// Float constant uploads (sizes, reuse, literals, replay sources) and the viewport table (tiles, predication, half-pixel, pass-through, scale).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gpu/render/draw_constants.h"
#include "gpu/render/draw_services.h"
#include "gpu/tuning.h"
#include "null_device_fixture.h"
#include "plume/plume_null.h"
#include "shader_cache.h"
#include "util/byte_order.h"

namespace norvi::gpu {
namespace {

using morvex::util::StoreBE;

// Builds device images as big-endian bytes, runs the constant upload and the viewport computation
// on them, and checks the results in host order. The constant tests mark used registers in a
// 256-bit mask and pass a ConstantUpload record from call to call, which lets an unchanged draw
// get its earlier ring range back. The viewport table writes register words at fixed byte offsets
// and sets the tiles and the replay predication before each computation. Tuning, tiles and
// predication are global, so that fixture puts them back after its test.
void Put(std::vector<uint8_t>& image, uint32_t offset, uint32_t v) { StoreBE<uint32_t>(image.data() + offset, v); }
void PutF(std::vector<uint8_t>& image, uint32_t offset, float f) {
  uint32_t v;
  // Copies the bits, not the value: 1.0f is stored as the word 0x3F800000, most significant byte
  // first.
  std::memcpy(&v, &f, 4);
  Put(image, offset, v);
}
uint32_t HostWord(const UploadRing::Allocation& a, uint32_t byte) {
  uint32_t v;
  // No byte swap here, so a comparison holds only if the upload has already turned the word into
  // host order. `byte` counts from the start of the allocation.
  std::memcpy(&v, a.host + byte, 4);
  return v;
}

class ConstantsTest : public testing::NullDeviceTest {
 protected:
  void SetUp() override {
    NullDeviceTest::SetUp();
    ASSERT_TRUE(ring_.Init(device_.get(), "upload ring 0", true, false));
    // Leave the ring's memory dirty, so that zeros must be written.
    UploadRing::Allocation dirty = ring_.Allocate(1 << 20, 256);
    std::memset(dirty.host, 0xFF, 1 << 20);
    // Rewinds without clearing, so the tests' allocations start in the 1 MiB just filled and a
    // skipped zero shows as 0xFFFFFFFF.
    ring_.Reset();
    image_.assign(kDeviceImageBytes, 0);
    // Constant r of the vertex stage: word w = 0x01000000 x w + r.
    for (uint32_t r = 0; r < 256; ++r) {
      // Each word is different, so a mixed-up register or component shows: c11's fourth word is
      // 0x0300000B. Only c0's first word is 0.
      for (uint32_t w = 0; w < 4; ++w) Put(image_, kVertexConstants + 16 * r + 4 * w, 0x01000000u * w + r);
    }
    // A raw pointer into image_: the tests may change its bytes but must not resize it.
    constants_.image = image_.data();
    constants_.base = kVertexConstants;
  }
  // Sets one bit per register over eight 32-bit words: register 40 is bit 8 of word 1. `mask` must
  // have room for 32 bytes, and registers must be below 256.
  static void Mask(uint32_t* mask, std::initializer_list<uint32_t> regs) {
    std::memset(mask, 0, 32);
    for (uint32_t r : regs) mask[r >> 5] |= 1u << (r & 31);
  }

  UploadRing ring_;
  std::vector<uint8_t> image_;
  FloatConstants constants_;
};

// Registers go up in groups of four, 64 bytes each, and the block ends with the last group in use.
// c5 is in group 1, so 2 x 64 = 128 bytes; c251 is in group 62, so 63 x 64 = 4032. With no
// register in use the block is still 16 bytes, not empty.
TEST_F(ConstantsTest, UploadSizesFollowTheLastUsedGroup) {
  struct Case {
    std::initializer_list<uint32_t> regs;
    uint32_t bytes;
  };
  const Case cases[] = {
      {{}, 16},
      {{0}, 64},
      {{5}, 128},
      {{3, 4}, 128},
      {{251}, 4032},
      // Group 63 in use: the block and the 16 zero bytes a read of c256 finds.
      {{252}, 4112},
      {{0, 255}, 4112},
  };
  for (const Case& c : cases) {
    uint32_t mask[8];
    Mask(mask, c.regs);
    // A fresh record for each case, so no case can be answered with the range of the one before.
    ConstantUpload up;
    UploadRing::Allocation a = UploadFloatConstants(ring_, constants_, mask, up, nullptr);
    ASSERT_NE(nullptr, a.host);
    EXPECT_EQ(c.bytes, a.size) << c.regs.size();
    // Starts are multiples of 256 although sizes such as 64 or 4112 are not.
    EXPECT_EQ(0u, a.offset % 256);
    for (uint32_t r : c.regs) {
      // Each word of a used constant in host order.
      for (uint32_t w = 0; w < 4; ++w) EXPECT_EQ(0x01000000u * w + r, HostWord(a, 16 * r + 4 * w)) << "c" << r << " word " << w;
    }
    if (c.bytes == 4112) {
      for (uint32_t b = 4096; b < 4112; b += 4) EXPECT_EQ(0u, HostWord(a, b)) << b;
    }
  }
}

TEST_F(ConstantsTest, UnusedRegistersOfAGroupAndUnusedGroupsReadZero) {
  uint32_t mask[8];
  // c9 is in group 9 / 4 = 2, so the block spans three groups, 3 x 64 = 192 bytes.
  Mask(mask, {9});
  ConstantUpload up;
  UploadRing::Allocation a = UploadFloatConstants(ring_, constants_, mask, up, nullptr);
  ASSERT_EQ(192u, a.size);
  // Group 2 (c8..c11) is uploaded whole; groups 0 and 1 are zeros.
  EXPECT_EQ(8u, HostWord(a, 16 * 8));
  // c11 is not in the mask, yet its last word, at byte 188, is filled: copying goes by group, not
  // by register.
  EXPECT_EQ(0x0300000Bu, HostWord(a, 16 * 11 + 12));
  // Bytes 0 to 127 are groups 0 and 1. The image holds non-zero values for them, so zeros here
  // mean they were cleared rather than copied.
  for (uint32_t b = 0; b < 128; b += 4) EXPECT_EQ(0u, HostWord(a, b)) << b;
}

TEST_F(ConstantsTest, AnUnchangedDrawReusesItsUploadUntilTheRingIsRewound) {
  uint32_t mask[8];
  Mask(mask, {0, 1, 40});
  // The one record kept through all the calls below; what it remembers of the last upload decides
  // whether a range is reused.
  ConstantUpload up;
  const UploadRing::Allocation first = UploadFloatConstants(ring_, constants_, mask, up, nullptr);
  ASSERT_NE(nullptr, first.host);
  // An equal offset is the sign of reuse: a new allocation would have moved on in the ring.
  EXPECT_EQ(first.offset, UploadFloatConstants(ring_, constants_, mask, up, nullptr).offset);
  // A register outside the mask changes nothing.
  Put(image_, kVertexConstants + 16 * 100, 0xDEADBEEF);
  EXPECT_EQ(first.offset, UploadFloatConstants(ring_, constants_, mask, up, nullptr).offset);
  // A subset of the uploaded registers reuses it too.
  uint32_t fewer[8];
  Mask(fewer, {1});
  EXPECT_EQ(first.offset, UploadFloatConstants(ring_, constants_, fewer, up, nullptr).offset);
  // A used register that changed is uploaded again.
  Put(image_, kVertexConstants + 16 * 40 + 8, 0x12345678);
  const UploadRing::Allocation second = UploadFloatConstants(ring_, constants_, mask, up, nullptr);
  EXPECT_NE(first.offset, second.offset);
  // Byte 648 is the third word of c40, the one just changed.
  EXPECT_EQ(0x12345678u, HostWord(second, 16 * 40 + 8));
  // A register the last upload did not hold.
  uint32_t more[8];
  // c200 has not changed, but the last upload ended with group 10, at 11 x 64 = 704 bytes, and
  // c200 would start at byte 3200.
  Mask(more, {0, 1, 40, 200});
  const UploadRing::Allocation third = UploadFloatConstants(ring_, constants_, more, up, nullptr);
  EXPECT_NE(second.offset, third.offset);
  // After the ring's rewind the old range belongs to a new frame.
  ring_.Reset();
  const UploadRing::Allocation fourth = UploadFloatConstants(ring_, constants_, more, up, nullptr);
  ASSERT_NE(nullptr, fourth.host);
  // The contents are checked rather than the offset, since a rewound ring may hand out an offset
  // it gave before.
  EXPECT_EQ(200u, HostWord(fourth, 16 * 200));
  // Reuse works again within the new frame.
  EXPECT_EQ(fourth.offset, UploadFloatConstants(ring_, constants_, more, up, nullptr).offset);
}

TEST_F(ConstantsTest, ReplayGroupsComeFromTheOuterImageUnlessWrittenByTheDraw) {
  std::vector<uint8_t> outer(kDeviceImageBytes, 0);
  Put(outer, kVertexConstants + 16 * 4, 0xAAAA0004);
  Put(outer, kVertexConstants + 16 * 8, 0xAAAA0008);
  ReplayConstants replay;
  replay.outer_image = outer.data();
  // Starts with all bits set, so the zero expected at the end must have been written by the
  // upload.
  uint64_t changed = ~0ull;
  FloatConstants c = constants_;
  c.replay = &replay;
  // Group g has bit 63 - g, counted from the top: group 2 is bit 61. A set bit takes the group
  // from the draw's own image, a clear one from the outer image.
  c.from_image = 1ull << (63 - 2);  // group 2 (c8..c11) written by the draw
  c.changed = &changed;
  c.source = 5;
  uint32_t mask[8];
  Mask(mask, {4, 8});
  ConstantUpload up;
  UploadRing::Allocation a = UploadFloatConstants(ring_, c, mask, up, nullptr);
  EXPECT_EQ(0xAAAA0004u, HostWord(a, 16 * 4));
  // The image's 8, not the outer 0xAAAA0008, because group 2 is marked as written by the draw.
  EXPECT_EQ(8u, HostWord(a, 16 * 8));
  EXPECT_EQ(0u, changed);
}

TEST_F(ConstantsTest, LiteralsOverwriteTheirRegistersAndTieReuseToTheShader) {
  ShaderCacheEntry entry{};
  entry.literalOffset = 0;
  entry.literalCount = 2;
  // An equal copy at another address. Since only the address differs, the last check shows that
  // reuse goes by the entry itself and not by its contents.
  ShaderCacheEntry other = entry;
  uint32_t mask[8];
  // Both registers are in group 0, so without literals the block would be 64 bytes.
  Mask(mask, {0, 2});
  ConstantUpload up;
  UploadRing::Allocation a = UploadFloatConstants(ring_, constants_, mask, up, &entry);
  // The literal at c10 grows the block to (10 + 1) x 16 bytes; those at c2
  // and c10 are stored as the table holds them.
  EXPECT_EQ(176u, a.size);
  // Byte 4 is c0's second word: a register without a literal keeps the image's value.
  EXPECT_EQ(0x01000000u, HostWord(a, 4));
  // Bytes 32 and 44 are the first and last words of c2, which the mask uses too: the literal wins
  // over the image.
  EXPECT_EQ(0x11111111u, HostWord(a, 32));
  EXPECT_EQ(0x44444444u, HostWord(a, 44));
  EXPECT_EQ(0x3F800000u, HostWord(a, 160));
  EXPECT_EQ(0x40800000u, HostWord(a, 172));
  EXPECT_EQ(a.offset, UploadFloatConstants(ring_, constants_, mask, up, &entry).offset);
  // Another shader's literals are not in this upload.
  EXPECT_NE(a.offset, UploadFloatConstants(ring_, constants_, mask, up, &other).offset);
}

// Saves the latched tuning and puts it back afterwards, because the table overwrites the
// half-pixel setting in the global copy. Tiles and replay predication are cleared both before and
// after, so neither an earlier test nor this one leaves a tiling behind.
class ViewportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The result is dropped; the call comes before the copy so that g_latched is filled in when it
    // is saved.
    quelm::norvi_gpu::Latched();
    saved_ = quelm::norvi_gpu::g_latched;
    image_.assign(kDeviceImageBytes, 0);
    SetTilesLocked(nullptr, 0);
    // All ones selects every tile, which amounts to no predication.
    SetReplayPredicationLocked(0xFFFFFFFFu);
  }
  void TearDown() override {
    quelm::norvi_gpu::g_latched = saved_;
    SetTilesLocked(nullptr, 0);
    SetReplayPredicationLocked(0xFFFFFFFFu);
  }
  quelm::norvi_gpu::LatchedTuning saved_;
  std::vector<uint8_t> image_;
};

// Hand-worked viewports of a 1280 x 720 target.
TEST_F(ViewportTest, Table) {
  // The target cut into an upper and a lower half; tile 1 has its origin at (0, 360).
  const ClearRect two_tiles[2] = {{0, 0, 1280, 360}, {0, 360, 1280, 720}};
  struct Case {
    const char* what;
    // Scale and offset per axis. The viewport starts at offset - |scale| and is 2 x |scale| long:
    // ys -400 with yo 360 gives y -40 and height 800. Depth runs from zo to zo + zs, clamped to
    // 0..1: zs 3 with zo -1 would be -1..2 and becomes 0..1.
    float xs, xo, ys, yo, zs, zo;
    // Bit 0 enables the X scale, so 0x3E drops just that one and its scale reads as 1. With 0 the
    // scales read as 1 and the offsets as 0. In the rows that turn scales off, the viewport covers
    // the whole target and the result is pass-through.
    uint32_t enables;
    bool half_pixel;
    // With 1 here the half-pixel shift is left out even when the setting is on.
    uint32_t centre;
    int32_t window_x, window_y;  // window offset, when not both 0
    // Left, top, right, bottom. If right or bottom lies before left or top it is raised to it,
    // giving an empty rectangle: 100, 100, 50, 50 becomes 100, 100, 100, 100.
    uint32_t scissor[4];
    uint32_t tiles;  // 0 or 2
    // The first comes from the image, the second from the replay. 0x0C in either one picks tile 1
    // of the two.
    uint32_t predication, replay;
    // Render scale as a fraction. 3/2 makes 1280 x 720 into 1920 x 1080 and the half-pixel shift
    // 0.75, while the unscaled size stays as it was.
    uint32_t num, den;
    uint32_t guest_w, guest_h;
    ViewportResult r;
  };
  // Two rows traced. Window offset: the scissor 0..1280 by 0..720 moves to -16..1264 by 8..728 and
  // is cut to 0..1264 by 8..720. Tile 1: the tile-local viewport at y 0 and the scissor 0..360
  // both move down by 360, giving y 360 and 360..720.
  const Case cases[] = {
      {"half-pixel on", 640, 640, -360, 360, 1, 0, 0x3F, true, 0, 0, 0, {0, 0, 1280, 720}, 0, 0, ~0u, 1, 1, 1280, 720,
       {0.5f, 0.5f, 1280, 720, 0, 1, 0, 0, 1280, 720, 1280, 720, 0, 1, 1, 0, 0, 0, 0}},
      {"half-pixel off", 640, 640, -360, 360, 1, 0, 0x3F, false, 0, 0, 0, {0, 0, 1280, 720}, 0, 0, ~0u, 1, 1, 1280, 720,
       {0, 0, 1280, 720, 0, 1, 0, 0, 1280, 720, 1280, 720, 0, 1, 1, 0, 0, 0, 0}},
      {"centres at half coordinates", 640, 640, -360, 360, 1, 0, 0x3F, true, 1, 0, 0, {0, 0, 1280, 720}, 0, 0, ~0u, 1, 1, 1280, 720,
       {0, 0, 1280, 720, 0, 1, 0, 0, 1280, 720, 1280, 720, 0, 1, 1, 0, 0, 0, 0}},
      {"positive Y scale: pass-through", 640, 640, 360, 360, 1, 0, 0x3F, true, 0, 0, 0, {0, 0, 1280, 720}, 0, 0, ~0u, 1, 1, 1280, 720,
       {0, 0, 1280, 720, 0, 1, 0, 0, 1280, 720, 1280, 720, 1, 640, 360, 640.5f, 360.5f, 0, 0}},
      {"X scale disabled: pass-through with scale 1", 640, 640, -360, 360, 1, 0, 0x3E, false, 0, 0, 0, {0, 0, 1280, 720}, 0, 0, ~0u, 1, 1,
       1280, 720, {0, 0, 1280, 720, 0, 1, 0, 0, 1280, 720, 1280, 720, 1, 1, -360, 640, 360, 0, 0}},
      {"depth range clamped", 640, 640, -360, 360, 3, -1, 0x3F, false, 0, 0, 0, {0, 0, 1280, 720}, 0, 0, ~0u, 1, 1, 1280, 720,
       {0, 0, 1280, 720, 0, 1, 0, 0, 1280, 720, 1280, 720, 0, 1, 1, 0, 0, 0, 0}},
      {"depth range", 640, 640, -360, 360, 0.5f, 0.25f, 0x3F, false, 0, 0, 0, {0, 0, 1280, 720}, 0, 0, ~0u, 1, 1, 1280, 720,
       {0, 0, 1280, 720, 0.25f, 0.75f, 0, 0, 1280, 720, 1280, 720, 0, 1, 1, 0, 0, 0, 0}},
      {"render scale 3/2", 640, 640, -360, 360, 1, 0, 0x3F, true, 0, 0, 0, {0, 0, 1280, 720}, 0, 0, ~0u, 3, 2, 1280, 720,
       {0.75f, 0.75f, 1920, 1080, 0, 1, 0, 0, 1920, 1080, 1280, 720, 0, 1, 1, 0, 0, 0, 0}},
      // Window offset (-16, 8): viewport and scissor move; the scissor is
      // cut by the viewport's extent and the target.
      {"window offset", 640, 640, -360, 360, 1, 0, 0x3F, false, 0, -16, 8, {0, 0, 1280, 720}, 0, 0, ~0u, 1, 1, 1280, 720,
       {-16, 8, 1280, 720, 0, 1, 0, 8, 1264, 720, 1280, 720, 0, 1, 1, 0, 0, 0, 0}},
      {"inverted scissor collapses", 1, 0, 1, 0, 1, 0, 0, false, 0, 0, 0, {100, 100, 50, 50}, 0, 0, ~0u, 1, 1, 1280, 720,
       {0, 0, 1280, 720, 0, 1, 100, 100, 100, 100, 1280, 720, 1, 1, 1, 0, 0, 0, 0}},
      // A scissor reaching a smaller object's edge covers the target.
      {"scissor at the object's edge", 1, 0, 1, 0, 1, 0, 0, false, 0, 0, 0, {0, 0, 1000, 600}, 0, 0, ~0u, 1, 1, 1000, 600,
       {0, 0, 1280, 720, 0, 1, 0, 0, 1280, 720, 1280, 720, 1, 1, 1, 0, 0, 0, 0}},
      // Tile 1 alone predicated: its origin moves the tile-local viewport.
      {"tile 1", 640, 640, -180, 180, 1, 0, 0x3F, false, 0, 0, 0, {0, 0, 1280, 360}, 2, 0x0C, ~0u, 1, 1, 1280, 720,
       {0, 360, 1280, 360, 0, 1, 0, 360, 1280, 720, 1280, 720, 0, 1, 1, 0, 0, 0, 360}},
      {"tile 1 by the replay's predication", 640, 640, -180, 180, 1, 0, 0x3F, false, 0, 0, 0, {0, 0, 1280, 360}, 2, 0, 0x0C, 1, 1, 1280,
       720, {0, 360, 1280, 360, 0, 1, 0, 360, 1280, 720, 1280, 720, 0, 1, 1, 0, 0, 0, 360}},
      // Predication 0 reads as all ones: both tiles, so none.
      {"both tiles", 640, 640, -180, 180, 1, 0, 0x3F, false, 0, 0, 0, {0, 0, 1280, 360}, 2, 0, ~0u, 1, 1, 1280, 720,
       {0, 0, 1280, 360, 0, 1, 0, 0, 1280, 360, 1280, 720, 0, 1, 1, 0, 0, 0, 0}},
      // 2 x 400 > 720.5: larger than the surface, so not tile-local.
      {"tile given up", 640, 640, -400, 360, 1, 0, 0x3F, false, 0, 0, 0, {0, 0, 1280, 720}, 2, 0x0C, ~0u, 1, 1, 1280, 720,
       {0, -40, 1280, 800, 0, 1, 0, 0, 1280, 720, 1280, 720, 0, 1, 1, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // Written for each row, as the setting is global and would otherwise carry over from the row
    // before.
    quelm::norvi_gpu::g_latched.half_pixel_offset = c.half_pixel ? 1 : 0;
    PutF(image_, 10504, c.xs);
    PutF(image_, 10508, c.xo);
    PutF(image_, 10512, c.ys);
    PutF(image_, 10516, c.yo);
    PutF(image_, 10520, c.zs);
    PutF(image_, 10524, c.zo);
    Put(image_, 10572, c.enables);
    Put(image_, 10688, c.centre);
    const bool window = c.window_x != 0 || c.window_y != 0;
    // Bit 16 is set only in a row with a window offset; elsewhere it is cleared, since the image
    // is shared by all rows.
    Put(image_, 10568, window ? 0x10000 : 0);
    // Two 15-bit two's complement fields, x low and y high: -16 becomes 0x7FF0, and with y 8 the
    // word is 0x00087FF0.
    Put(image_, 10432, (static_cast<uint32_t>(c.window_x) & 0x7FFF) | (static_cast<uint32_t>(c.window_y) & 0x7FFF) << 16);
    Put(image_, 10436, c.scissor[0] | c.scissor[1] << 16);
    // x in the low half, y in the high half: 1280 and 720 pack to 0x02D00500.
    Put(image_, 10440, c.scissor[2] | c.scissor[3] << 16);
    Put(image_, 12884, c.predication);
    // Rows without tiles pass null and 0, which clears the tiling of an earlier row.
    SetTilesLocked(c.tiles ? two_tiles : nullptr, c.tiles);
    SetReplayPredicationLocked(c.replay);
    ViewportTargets t{1280, 720, c.guest_w, c.guest_h, c.num, c.den};
    const ViewportResult r = ComputeViewport(image_.data(), t);
    // Exact comparison works for the floats too: the expected values are whole numbers, halves and
    // quarters, which a float holds exactly.
    EXPECT_EQ(c.r.x, r.x) << c.what;
    EXPECT_EQ(c.r.y, r.y) << c.what;
    EXPECT_EQ(c.r.width, r.width) << c.what;
    EXPECT_EQ(c.r.height, r.height) << c.what;
    EXPECT_EQ(c.r.min_depth, r.min_depth) << c.what;
    EXPECT_EQ(c.r.max_depth, r.max_depth) << c.what;
    EXPECT_EQ(c.r.scissor_left, r.scissor_left) << c.what;
    EXPECT_EQ(c.r.scissor_top, r.scissor_top) << c.what;
    EXPECT_EQ(c.r.scissor_right, r.scissor_right) << c.what;
    EXPECT_EQ(c.r.scissor_bottom, r.scissor_bottom) << c.what;
    EXPECT_EQ(c.r.width_unscaled, r.width_unscaled) << c.what;
    EXPECT_EQ(c.r.height_unscaled, r.height_unscaled) << c.what;
    EXPECT_EQ(c.r.pass_through, r.pass_through) << c.what;
    EXPECT_EQ(c.r.x_scale, r.x_scale) << c.what;
    EXPECT_EQ(c.r.y_scale, r.y_scale) << c.what;
    EXPECT_EQ(c.r.x_offset, r.x_offset) << c.what;
    EXPECT_EQ(c.r.y_offset, r.y_offset) << c.what;
    EXPECT_EQ(c.r.tile_x, r.tile_x) << c.what;
    EXPECT_EQ(c.r.tile_y, r.tile_y) << c.what;
  }
}

// The chain counter is shared by the whole process, so the first check needs a run in which no
// number was taken earlier.
TEST(DrawServices, ChainNumbersStartAtTwoAndTilesCarryASerial) {
  EXPECT_EQ(2u, NextChainSeq());
  EXPECT_EQ(3u, NextChainSeq());
  // Read first and compared as a difference, because the viewport tests also set tiles and move
  // the serial on.
  const uint64_t serial = TilesSerialLocked();
  const ClearRect tiles[2] = {{0, 0, 8, 8}, {8, 0, 16, 8}};
  SetTilesLocked(tiles, 2);
  EXPECT_EQ(2u, TilesLocked().size());
  // The same count again is a new tiling for the memos.
  SetTilesLocked(tiles, 2);
  EXPECT_EQ(serial + 2, TilesSerialLocked());
  // A null pointer means no tiles whatever the count says; the 5 is ignored.
  SetTilesLocked(nullptr, 5);
  EXPECT_TRUE(TilesLocked().empty());
  // The setter returns the value it replaces: all ones before, then the 3 set here. The second
  // call also restores the neutral value for later tests.
  EXPECT_EQ(0xFFFFFFFFu, SetReplayPredicationLocked(3));
  EXPECT_EQ(3u, SetReplayPredicationLocked(0xFFFFFFFFu));
}

}  // namespace
}  // namespace norvi::gpu
