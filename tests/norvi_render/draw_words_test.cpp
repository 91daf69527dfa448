// The draw's own words over the null device (the blend constant a key reads, the vertex fetch data packed for the shaders) and the drops of draws the renderer cannot draw.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "gpu/backend/video_state.h"
#include "gpu/d3d/shader_records.h"
#include "gpu/draw_types.h"
#include "gpu/guest/guest_memory.h"
#include "gpu/pipelines/pipeline_key.h"
#include "gpu/render/draw_binding.h"
#include "gpu/render/draw_constants.h"
#include "gpu/render/stream_cache.h"
#include "gpu/render/vertex_fills.h"
#include "null_device_fixture.h"
#include "log_lines.h"
#include "util/byte_order.h"

namespace norvi::gpu {
namespace {

using morvex::util::StoreBE;

// A blend control word: colour source/destination factors, alpha
// source/destination factors, add.
uint32_t Blend(uint32_t cs, uint32_t cd, uint32_t as, uint32_t ad) { return cs | cd << 8 | as << 16 | ad << 24; }

TEST(DrawBlendConstant, TheFactorsDecideWhetherAndWhichConstantIsRead) {
  std::vector<uint8_t> image(kDeviceImageBytes, 0);
  StoreBE<float>(image.data() + 10464, 0.25f);
  StoreBE<float>(image.data() + 10468, 0.5f);
  StoreBE<float>(image.data() + 10472, 0.75f);
  StoreBE<float>(image.data() + 10476, 0.125f);
  struct Case {
    uint32_t targets;
    uint32_t blend[2];
    bool reads;
    float want[4];
  } cases[] = {
      // One, zero: no constant.
      {1, {Blend(1, 0, 1, 0), 0}, false, {}},
      // Constant colour as source.
      {1, {Blend(12, 0, 1, 0), 0}, true, {0.25f, 0.5f, 0.75f, 0.125f}},
      // One minus constant colour as destination.
      {1, {Blend(1, 13, 1, 0), 0}, true, {0.25f, 0.5f, 0.75f, 0.125f}},
      // Constant alpha in the colour factors only: alpha everywhere.
      {1, {Blend(14, 15, 1, 0), 0}, true, {0.125f, 0.125f, 0.125f, 0.125f}},
      // Only an alpha factor reads the constant: the colour words.
      {1, {Blend(1, 0, 12, 0), 0}, true, {0.25f, 0.5f, 0.75f, 0.125f}},
      // Target 1 reads it, but the key has one target.
      {1, {Blend(1, 0, 1, 0), Blend(12, 0, 1, 0)}, false, {}},
      {2, {Blend(1, 0, 1, 0), Blend(12, 0, 1, 0)}, true, {0.25f, 0.5f, 0.75f, 0.125f}},
      // Colour in target 0, alpha in target 1: the colour wins.
      {2, {Blend(12, 0, 1, 0), Blend(14, 0, 1, 0)}, true, {0.25f, 0.5f, 0.75f, 0.125f}},
      // No colour target: nothing to blend.
      {0, {Blend(12, 0, 1, 0), 0}, false, {}},
  };
  for (const Case& c : cases) {
    PipelineKey key;
    key.target_count = c.targets;
    key.blend_controls[0] = c.blend[0];
    key.blend_controls[1] = c.blend[1];
    float out[4] = {-1, -1, -1, -1};
    EXPECT_EQ(c.reads, DrawBlendConstant(image.data(), key, out)) << c.blend[0] << " " << c.blend[1];
    if (!c.reads) continue;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(c.want[i], out[i]) << c.blend[0] << " " << c.blend[1] << " " << i;
  }
}

class FetchDataTest : public testing::NullDeviceTest {
 protected:
  void SetUp() override {
    NullDeviceTest::SetUp();
    ASSERT_TRUE(ring_.Init(device_.get(), "upload ring 0", true, false));
    virtual_.assign(0x1000, 0);
    physical_.assign(0x4000, 0);
    memory_ = guest::GuestMemory(virtual_.data(), virtual_.size(), physical_.data(), static_cast<uint32_t>(physical_.size()));
    image_.assign(kDeviceImageBytes, 0);
    std::memset(shared_.bytes, 0xEE, sizeof shared_.bytes);
  }
  // Vertex fetch constant k (64..95): address and type 3, size and endian.
  void Fetch(uint32_t k, uint32_t address, uint32_t size, uint32_t endian) {
    StoreBE<uint32_t>(image_.data() + 1152 + 8 * k, address | 3);
    StoreBE<uint32_t>(image_.data() + 1152 + 8 * k + 4, size | endian);
  }
  uint32_t SharedWord(uint32_t at) const {
    uint32_t v;
    std::memcpy(&v, shared_.bytes + at, 4);
    return v;
  }
  UploadRing ring_;
  std::vector<uint8_t> virtual_, physical_, image_;
  guest::GuestMemory memory_;
  SharedConstants shared_;
  DrawCall call_;
};

TEST_F(FetchDataTest, FetchesArePackedAt16ByteStepsAfter16ZeroBytesAndCopiedAtTheFlush) {
  for (uint32_t i = 0; i < 0x100; ++i) physical_[0x200 + i] = static_cast<uint8_t>(i);
  for (uint32_t i = 0; i < 0x40; ++i) physical_[0x800 + i] = static_cast<uint8_t>(0xA0 + i);
  // Constant 64 (bit 0): 20 bytes, endian 2; constant 70 (bit 6): 64 bytes, endian 1.
  Fetch(64, 0x200, 20, 2);
  Fetch(70, 0x800, 64, 1);
  const UploadRing::Allocation a = UploadVertexFetchData(ring_, image_.data(), call_, 1u | 1u << 6, shared_, memory_);
  ASSERT_NE(nullptr, a.host);
  // 16 + 32 (20 rounded up) + 64. Constant k's word is at 576 + 4k.
  EXPECT_EQ(112u, SharedWord(972));
  EXPECT_EQ(16u | 2u, SharedWord(576 + 4 * 64));
  EXPECT_EQ(48u | 1u, SharedWord(576 + 4 * 70));
  // The fetches in between keep what the caller cleared them to, and so do
  // the words below constant 64.
  EXPECT_EQ(0xEEEEEEEEu, SharedWord(576 + 4 * 65));
  EXPECT_EQ(0xEEEEEEEEu, SharedWord(576));
  // Base plus offset is where the fetch's bytes lie.
  uint64_t address;
  std::memcpy(&address, shared_.bytes + 560, 8);
  EXPECT_EQ(a.device_address + 16, address + (SharedWord(576 + 4 * 64) & ~3u));
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(0, a.host[i]) << i;
  // The guest bytes arrive at the flush; the padding reads zeros.
  StreamCache cache(device_.get());
  FlushVertexFills(cache);
  for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(i, a.host[16 + i]) << i;
  for (uint32_t i = 20; i < 32; ++i) EXPECT_EQ(0, a.host[16 + i]) << i;
  for (uint32_t i = 0; i < 64; ++i) EXPECT_EQ(0xA0 + i, a.host[48 + i]) << i;
}

TEST_F(FetchDataTest, UnbackedAndMissingDataReadZerosAndInlineVerticesAreCopiedAtOnce) {
  // Constant 65: runs past the end of physical memory (only 0x100 bytes
  // backed); constant 66: address below 4 (no data).
  std::memset(physical_.data() + 0x3F00, 0x5A, 0x100);
  Fetch(65, 0x3F00, 0x200, 0);
  Fetch(66, 0, 32, 0);
  // Constant 95 of an inline-vertex draw: the draw's bytes, endian 2.
  const uint8_t inline_bytes[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
  call_.up_vertices = inline_bytes;
  call_.up_stride = 12;
  call_.up_vertex_count = 2;
  Fetch(95, 0x100, 0x1000, 0);
  std::memset(ring_.Allocate(4096, 256).host, 0xFF, 4096);
  const UploadRing::Allocation a = UploadVertexFetchData(ring_, image_.data(), call_, 1u << 1 | 1u << 2 | 1u << 31, shared_, memory_);
  ASSERT_NE(nullptr, a.host);
  // After 4,096 bytes of other data: offsets from the fetch data's start.
  ASSERT_EQ(4096u, a.offset);
  EXPECT_EQ(16u + 0x200 + 32 + 32, SharedWord(972));
  EXPECT_EQ(16u, SharedWord(576 + 4 * 65));
  EXPECT_EQ(16u + 0x200, SharedWord(576 + 4 * 66));
  EXPECT_EQ((16u + 0x200 + 32) | 2u, SharedWord(576 + 4 * 95));
  // The inline bytes are there before any flush.
  EXPECT_EQ(0, std::memcmp(a.host + 16 + 0x200 + 32, inline_bytes, 24));
  for (uint32_t i = 24; i < 32; ++i) EXPECT_EQ(0, a.host[16 + 0x200 + 32 + i]) << i;
  StreamCache cache(device_.get());
  FlushVertexFills(cache);
  for (uint32_t i = 0; i < 0x100; ++i) EXPECT_EQ(0x5A, a.host[16 + i]) << i;
  for (uint32_t i = 0x100; i < 0x200; ++i) EXPECT_EQ(0, a.host[16 + i]) << i;
  for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(0, a.host[16 + 0x200 + i]) << i;
}

// A fetch of bytes already copied this flush reads that copy while the new
// fetch data lies in the same chunk (the draw's base is then the chunk's
// start); after a flush, or in another chunk, it is copied again (the base
// is the draw's own data). Every offset, from the base, finds the guest
// bytes once the flush has run.
TEST_F(FetchDataTest, RepeatedFetchesShareOneCopyPerFlushAndChunk) {
  for (uint32_t i = 0; i < 0x40; ++i) physical_[0x400 + i] = static_cast<uint8_t>(0x30 + i);
  for (uint32_t i = 0; i < 0x20; ++i) physical_[0x600 + i] = static_cast<uint8_t>(0x90 + i);
  StreamCache cache(device_.get());
  struct Draw {
    UploadRing::Allocation a;
    uint32_t word64 = 0, word65 = 0, size = 0;
  };
  auto upload = [&](uint32_t mask) {
    Draw d;
    std::memset(shared_.bytes, 0xEE, sizeof shared_.bytes);
    d.a = UploadVertexFetchData(ring_, image_.data(), call_, mask, shared_, memory_);
    d.word64 = SharedWord(576 + 4 * 64);
    d.word65 = SharedWord(576 + 4 * 65);
    d.size = SharedWord(972);
    return d;
  };
  // The bytes the shaders find at an offset from a base at the chunk's
  // start or at the draw's data.
  auto read = [](const Draw& d, bool from_chunk, uint32_t word, uint32_t length) {
    const uint8_t* base = from_chunk ? d.a.host - d.a.offset : d.a.host;
    return std::vector<uint8_t>(base + (word & ~3u), base + (word & ~3u) + length);
  };
  std::vector<uint8_t> want64(physical_.begin() + 0x400, physical_.begin() + 0x440);
  std::vector<uint8_t> want65(physical_.begin() + 0x600, physical_.begin() + 0x620);
  Fetch(64, 0x400, 0x40, 2);
  Fetch(65, 0x600, 0x20, 1);

  ASSERT_NE(nullptr, ring_.Allocate(0x300, 16).host);
  const Draw first = upload(1u | 1u << 1);
  ASSERT_NE(nullptr, first.a.host);
  EXPECT_EQ(16u + 0x40 + 0x20, first.a.size);
  EXPECT_EQ(16u | 2u, first.word64);
  EXPECT_EQ((16u + 0x40) | 1u, first.word65);
  EXPECT_EQ(16u + 0x40 + 0x20, first.size);
  // Constant 65 moves to other bytes; constant 64 keeps its own.
  Fetch(65, 0x610, 0x10, 1);
  const Draw second = upload(1u | 1u << 1);
  ASSERT_NE(nullptr, second.a.host);
  EXPECT_EQ(first.a.buffer, second.a.buffer);
  EXPECT_EQ((first.a.offset + 16) | 2u, second.word64) << "the first draw's copy, from the chunk's start";
  EXPECT_EQ((second.a.offset + 16) | 1u, second.word65) << "a new copy after the zero bytes";
  EXPECT_EQ(16u + 0x10, second.a.size) << "no room for the reused fetch";
  EXPECT_EQ(second.a.offset + 16 + 0x10, second.size) << "readable up to the draw's own end";
  FlushVertexFills(cache);
  EXPECT_EQ(want64, read(first, false, first.word64, 0x40));
  EXPECT_EQ(want65, read(first, false, first.word65, 0x20));
  EXPECT_EQ(want64, read(second, true, second.word64, 0x40));
  EXPECT_EQ(std::vector<uint8_t>(want65.begin() + 0x10, want65.end()), read(second, true, second.word65, 0x10));

  // After the flush the guest bytes may have changed: copied again.
  for (uint32_t i = 0; i < 0x40; ++i) physical_[0x400 + i] = static_cast<uint8_t>(0xC0 + i);
  const Draw third = upload(1u);
  EXPECT_EQ(16u | 2u, third.word64);
  EXPECT_EQ(16u + 0x40, third.size);
  FlushVertexFills(cache);
  EXPECT_EQ(std::vector<uint8_t>(physical_.begin() + 0x400, physical_.begin() + 0x440), read(third, false, third.word64, 0x40));

  // The same bytes again, but the fetch data lands in a new chunk: the copy
  // in the old one is out of the shaders' reach.
  const Draw fourth = upload(1u);
  const UploadRing::Allocation rest = ring_.Allocate(UploadRing::kChunkBytes - ring_.offset(), 16);
  ASSERT_NE(nullptr, rest.host);
  const Draw fifth = upload(1u);
  ASSERT_NE(nullptr, fifth.a.host);
  EXPECT_NE(fourth.a.buffer, fifth.a.buffer);
  EXPECT_EQ(16u | 2u, fifth.word64);
  EXPECT_EQ(16u + 0x40, fifth.size);
  FlushVertexFills(cache);
  EXPECT_EQ(std::vector<uint8_t>(physical_.begin() + 0x400, physical_.begin() + 0x440), read(fifth, false, fifth.word64, 0x40));
}

TEST_F(FetchDataTest, NoFetchesStillGiveTheShadersSixteenZeroBytes) {
  const UploadRing::Allocation a = UploadVertexFetchData(ring_, image_.data(), call_, 0, shared_, memory_);
  ASSERT_NE(nullptr, a.host);
  EXPECT_EQ(16u, SharedWord(972));
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(0, a.host[i]);
}

}  // namespace
}  // namespace norvi::gpu

namespace norvi::gpu {
namespace {

// Drops come before anything is recorded: a vertex shader address without
// a record names the shader and its first two words, a declaration address
// that is no declaration names the declaration; the 17th drop of the run
// is silent.
TEST(DrawDrops, UnknownShadersAndDeclarationsAreDroppedWithTheirWordsSixteenTimes) {
  static guest::ReservedGuestSpace space;
  ASSERT_TRUE(space.ok());
  guest::SetGuestMemory(space.view());
  guest::Memory().Store32(0x40001000, 0x12345678);
  guest::Memory().Store32(0x40001004, 0x9ABCDEF0);
  std::vector<uint8_t> image(kDeviceImageBytes, 0);
  StoreBE<uint32_t>(image.data() + 12872, 0x40001000);
  testing::LogLines log(rex::LogGpu());
  std::lock_guard<std::mutex> lock(State().mutex);
  const DrawCall call{};
  for (int i = 0; i < 15; ++i) EXPECT_FALSE(DrawStateLocked(image.data(), call, nullptr));
  // A vertex shader the renderer knows (no table row) and a declaration
  // address that names no declaration.
  RegisterGuestShaderLocked({0x40002000, false, 0x1111});
  StoreBE<uint32_t>(image.data() + 12872, 0x40002000);
  StoreBE<uint32_t>(image.data() + 11992, 0x40001000);
  EXPECT_FALSE(DrawStateLocked(image.data(), call, nullptr));
  EXPECT_FALSE(DrawStateLocked(image.data(), call, nullptr));
  EXPECT_EQ(15, log.Count("Draw dropped: vertex shader 40001000 is not one the renderer knows (words 12345678 9ABCDEF0)"));
  EXPECT_EQ(1, log.Count("Draw dropped: vertex declaration 40001000 is not one the renderer knows (words 12345678 9ABCDEF0)"));
  EXPECT_EQ(16, log.Count("Draw dropped: "));
  ResetShaderRecordsForTesting();
}

}  // namespace
}  // namespace norvi::gpu
