// Geometry of a draw: guest indices in every endian mode, fan and quad expansion, the 16/32-bit switch, limits and the patch grid.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "gpu/draw_types.h"
#include "gpu/guest/guest_memory.h"
#include "gpu/render/geometry.h"
#include "gpu/render/stream_cache.h"
#include "gpu/render/upload_ring.h"
#include "null_device_fixture.h"
#include "plume/plume_null.h"
#include "util/byte_order.h"

namespace norvi::gpu {
namespace {

class GeometryTest : public testing::NullDeviceTest {
 protected:
  void SetUp() override {
    NullDeviceTest::SetUp();
    ASSERT_TRUE(ring_.Init(device_.get(), "upload ring 0", false, false));
  }
  // The host indices the geometry points at.
  std::vector<uint32_t> Uploaded(const Geometry& g) {
    std::vector<uint32_t> out;
    const uint8_t* base = static_cast<uint8_t*>(g.index_buffer->map(0)) + g.index_offset;
    for (uint32_t i = 0; i < g.index_count; ++i) {
      if (g.index_format == kIndexFormatR16) {
        uint16_t v;
        std::memcpy(&v, base + 2 * i, 2);
        out.push_back(v);
      } else {
        uint32_t v;
        std::memcpy(&v, base + 4 * i, 4);
        out.push_back(v);
      }
    }
    return out;
  }
  UploadRing ring_;
};

// Guest bytes as the title's CPU stores them (big-endian), and the indices a
// draw reads from them in each endian mode, worked out by hand from the
// swap of each whole 32-bit word.
TEST(GuestIndices, EndianModesApplyToWholeWords) {
  // Two words: 16-bit indices 1, 2 | 3, 4, or 32-bit 0x00010002, 0x00030004.
  alignas(4) const uint8_t bytes[8] = {0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04};
  struct Case {
    bool is32;
    uint32_t endian;
    bool second_half;
    uint32_t count;
    std::vector<uint32_t> expected;
  };
  const Case cases[] = {
      // 8in16: each index's own bytes exchanged, order kept.
      {false, 1, false, 4, {1, 2, 3, 4}},
      // 8in32: the word reversed, so its two indices change places.
      {false, 2, false, 4, {2, 1, 4, 3}},
      // 16in32: halves exchanged, bytes of each as stored.
      {false, 3, false, 4, {0x0200, 0x0100, 0x0400, 0x0300}},
      // None: the stored bytes read as host values.
      {false, 0, false, 4, {0x0100, 0x0200, 0x0300, 0x0400}},
      // An odd start index takes the other half of its word.
      {false, 1, true, 1, {2}},
      {false, 2, true, 1, {1}},
      {false, 3, true, 1, {0x0100}},
      {false, 0, true, 1, {0x0200}},
      {false, 2, true, 2, {1, 4}},
      {false, 1, true, 3, {2, 3, 4}},
      // A count ending inside a word.
      {false, 2, false, 3, {2, 1, 4}},
      {true, 2, false, 2, {0x00010002, 0x00030004}},
      {true, 0, false, 1, {0x02000100}},
      {true, 1, false, 1, {0x00020001}},
      {true, 3, false, 2, {0x01000200, 0x03000400}},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> out;
    ReadGuestIndices(bytes, c.second_half, c.count, c.is32, c.endian, out);
    EXPECT_EQ(c.expected, out) << (c.is32 ? "32" : "16") << "-bit mode " << c.endian << (c.second_half ? " odd" : "") << " count " << c.count;
  }
}

TEST(ExpandIndicesTable, FansAndQuadsBecomeTriangleLists) {
  struct Case {
    uint32_t primitive;
    std::vector<uint32_t> in, out;
  };
  const Case cases[] = {
      {kPrimQuadList, {10, 11, 12, 13}, {10, 11, 12, 10, 12, 13}},
      // A trailing partial quad is dropped.
      {kPrimQuadList, {0, 1, 2, 3, 4, 5}, {0, 1, 2, 0, 2, 3}},
      {kPrimQuadList, {0, 1, 2}, {}},
      {kPrimQuadList, {0, 1, 2, 3, 7, 6, 5, 4}, {0, 1, 2, 0, 2, 3, 7, 6, 5, 7, 5, 4}},
      {kPrimTriangleFan, {0, 1, 2, 3, 4}, {0, 1, 2, 0, 2, 3, 0, 3, 4}},
      {kPrimTriangleFan, {9, 8, 7}, {9, 8, 7}},
      {kPrimTriangleFan, {9, 8}, {}},
      {kPrimTriangleFan, {}, {}},
      // Every other primitive is left alone.
      {4, {0, 1, 2, 3}, {0, 1, 2, 3}},
      {kPrimRectangleList, {0, 1, 2}, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> list = c.in;
    ExpandIndices(c.primitive, list);
    EXPECT_EQ(c.out, list) << "primitive " << c.primitive << ", " << c.in.size() << " in";
  }
}

TEST_F(GeometryTest, IndexWidthSwitchesAtASpanOf65535) {
  struct Case {
    std::vector<uint32_t> indices;
    int32_t base_vertex;
    uint32_t format;
    std::vector<uint32_t> host;
    int32_t first_vertex;
    uint32_t range;
  };
  const Case cases[] = {
      {{5, 7, 6}, 0, kIndexFormatR16, {0, 2, 1}, 5, 3},
      {{5, 7, 6}, -5, kIndexFormatR16, {0, 2, 1}, 0, 3},
      {{100, 100 + 65534}, 3, kIndexFormatR16, {0, 65534}, 103, 65535},
      {{100, 100 + 65535}, 0, kIndexFormatR32, {0, 65535}, 100, 65536},
      {{0, 0x1FFFFF}, 0, kIndexFormatR32, {0, 0x1FFFFF}, 0, 0x200000},
  };
  for (const Case& c : cases) {
    Geometry g;
    ASSERT_TRUE(UploadIndexList(ring_, c.indices, c.base_vertex, g));
    EXPECT_EQ(1, g.indexed);
    EXPECT_EQ(c.format, g.index_format);
    EXPECT_EQ(c.host.size(), g.index_count);
    EXPECT_EQ(c.host.size() * (c.format == kIndexFormatR16 ? 2 : 4), g.index_bytes);
    EXPECT_EQ(0u, g.index_offset % 16);
    EXPECT_EQ(c.host, Uploaded(g));
    EXPECT_EQ(c.first_vertex, g.first_vertex);
    EXPECT_EQ(c.range, g.vertex_range);
  }
  // A span of 2,097,152 vertices or more, or nothing to draw, is refused.
  Geometry g;
  EXPECT_FALSE(UploadIndexList(ring_, {0, 0x200000}, 0, g));
  EXPECT_FALSE(UploadIndexList(ring_, {}, 0, g));
}

TEST_F(GeometryTest, DrawsWithoutIndices) {
  struct Case {
    uint32_t primitive, start, count;
    bool ok, indexed;
    std::vector<uint32_t> host;
  };
  const Case cases[] = {
      {4, 7, 3, true, false, {}},
      {6, 0, 0x200000, true, false, {}},
      {4, 0, 0x200001, false, false, {}},
      {4, 0, 0, false, false, {}},
      {kPrimTriangleFan, 20, 5, true, true, {0, 1, 2, 0, 2, 3, 0, 3, 4}},
      {kPrimQuadList, 4, 6, true, true, {0, 1, 2, 0, 2, 3}},
      // Nothing left after expansion.
      {kPrimTriangleFan, 0, 2, false, true, {}},
  };
  for (const Case& c : cases) {
    DrawCall call;
    call.primitive = c.primitive;
    call.start_vertex = c.start;
    call.count = c.count;
    Geometry g;
    ASSERT_EQ(c.ok, PrepareVertices(ring_, call, g)) << c.primitive << " x " << c.count;
    if (!c.ok) continue;
    EXPECT_EQ(static_cast<int32_t>(c.start), g.first_vertex);
    EXPECT_EQ(c.count, g.vertex_range);
    EXPECT_EQ(c.indexed ? 1 : 0, g.indexed);
    if (c.indexed) {
      EXPECT_EQ(c.host, Uploaded(g));
    } else {
      EXPECT_EQ(c.count, g.vertex_count);
    }
  }
}

TEST_F(GeometryTest, GuestIndicesAtAnOddStartAreReadFromTheirWord) {
  // A quad list of 16-bit indices stored big-endian from byte 0; the draw
  // starts at index 1, in the second half of the first word.
  alignas(4) const uint8_t bytes[12] = {0x00, 0x09, 0x00, 0x10, 0x00, 0x11, 0x00, 0x12, 0x00, 0x13, 0x00, 0x14};
  struct Case {
    uint32_t endian;
    std::vector<uint32_t> host;
    int32_t first;
  };
  const Case cases[] = {
      // 8in16: indices 0x10 0x11 0x12 0x13 -> one quad.
      {1, {0, 1, 2, 0, 2, 3}, 0x10 + 2},
      // 8in32: the word pairs read 0x10 0x09 | 0x12 0x11 | 0x14 0x13; from
      // the second index on: 0x09 0x12 0x11 0x14.
      {2, {0, 9, 8, 0, 8, 11}, 0x09 + 2},
  };
  for (const Case& c : cases) {
    DrawCall call;
    call.primitive = kPrimQuadList;
    call.indexed = 1;
    call.base_vertex = 2;
    IndexSource src{bytes + 2, 4, false, c.endian};
    Geometry g;
    ASSERT_TRUE(PrepareIndices(ring_, call, src, g)) << c.endian;
    EXPECT_EQ(c.host, Uploaded(g)) << c.endian;
    EXPECT_EQ(c.first, g.first_vertex) << c.endian;
  }
  DrawCall call;
  Geometry g;
  EXPECT_FALSE(PrepareIndices(ring_, call, IndexSource{bytes, 0x400001, false, 1}, g));
  EXPECT_FALSE(PrepareIndices(ring_, call, IndexSource{nullptr, 3, false, 1}, g));
}

TEST(TessellationGrid, GridFactorFollowsTheLevelsAndTheIndexLimit) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto bits = [](float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
  };
  const std::vector<uint32_t> factors = {bits(3.0f), bits(2000.0f), bits(1.5f)};
  struct Case {
    uint32_t primitive, count;
    float max_level, min_level;
    bool adaptive;
    uint32_t h, vertices;
  };
  const Case cases[] = {
      {kPrimTrianglePatch, 1, 2.5f, 0, false, 4, 48},
      {kPrimQuadPatch, 1, 2.5f, 0, false, 4, 96},
      {kPrimQuadPatch, 1, 0, 5.0f, false, 6, 216},
      {kPrimQuadPatch, 1, 100, 0, false, 64, 64 * 64 * 6},
      // 200 x 6 x 59^2 = 4,177,200 fits the 4,194,304 limit; 60^2 would not.
      {kPrimQuadPatch, 200, 100, 0, false, 59, 59 * 59 * 6},
      {kPrimTrianglePatch, 0x200000, 100, 0, false, 1, 3},
      // Adaptive: the largest factor below 1024 (3) caps the level at 4.
      {kPrimQuadPatch, 1, 100, 0, true, 4, 96},
      {kPrimQuadPatch, 1, nan, 0, false, 1, 6},
      {kPrimTrianglePatch, 1, -5, -5, false, 1, 3},
  };
  for (const Case& c : cases) {
    DrawCall call;
    call.primitive = c.primitive;
    call.count = c.count;
    call.base_vertex = 7;
    TessellationLevels levels{c.max_level, c.min_level, c.adaptive, c.adaptive ? &factors : nullptr};
    Geometry g;
    uint32_t tess[3] = {};
    ASSERT_TRUE(PrepareTessellationGrid(call, levels, g, tess)) << c.count << " " << c.max_level;
    EXPECT_EQ(c.h, tess[1]) << c.count << " " << c.max_level;
    EXPECT_EQ(c.primitive == kPrimQuadPatch ? 2u : 1u, tess[0]);
    EXPECT_EQ(7u, tess[2]);
    EXPECT_EQ(c.vertices, g.vertex_count);
    EXPECT_EQ(c.count, g.patch_count);
    EXPECT_EQ(1, g.tessellated);
    EXPECT_EQ(7, g.first_vertex);
  }
  for (uint32_t count : {0u, 0x200001u}) {
    DrawCall call;
    call.primitive = kPrimQuadPatch;
    call.count = count;
    Geometry g;
    uint32_t tess[3];
    EXPECT_FALSE(PrepareTessellationGrid(call, TessellationLevels{}, g, tess)) << count;
  }
}

}  // namespace
}  // namespace norvi::gpu

namespace norvi::gpu {
namespace {

class IndexCacheTest : public GeometryTest {
 protected:
  void SetUp() override {
    GeometryTest::SetUp();
    cache_ = std::make_unique<StreamCache>(device_.get());
    call_.primitive = 4;
    call_.indexed = 1;
    call_.base_vertex = 10;
  }
  void Store(const std::vector<uint16_t>& indices) {
    for (size_t i = 0; i < indices.size(); ++i) {
      guest_[2 * i] = static_cast<uint8_t>(indices[i] >> 8);
      guest_[2 * i + 1] = static_cast<uint8_t>(indices[i]);
    }
  }
  Geometry Draw() {
    Geometry g;
    EXPECT_TRUE(PrepareIndices(ring_, call_, IndexSource{guest_, 6, false, 1}, g, cache_.get()));
    return g;
  }
  const CachedIndices* Entry() { return cache_->FindIndices(IndexKey{reinterpret_cast<uint64_t>(guest_), 6, 4, 1, 0}); }
  alignas(4) uint8_t guest_[12] = {};
  DrawCall call_;
  std::unique_ptr<StreamCache> cache_;
};

TEST_F(IndexCacheTest, AListSeenUnchangedOnThreeFramesIsDrawnFromItsCopy) {
  Store({4, 5, 6, 6, 5, 7});
  const std::vector<uint32_t> host = {0, 1, 2, 2, 1, 3};
  for (int frame = 0; frame < 3; ++frame) {
    // Several draws in one frame are one sighting.
    for (int draw = 0; draw < 2; ++draw) {
      const Geometry g = Draw();
      EXPECT_EQ(host, Uploaded(g));
      EXPECT_EQ(static_cast<uint32_t>(frame), Entry()->run) << frame;
    }
    cache_->AdvanceFrame(0);
  }
  ASSERT_FALSE(Entry()->copy.empty());
  const Geometry g = Draw();
  EXPECT_EQ(Entry()->copy.buffer, g.index_buffer);
  EXPECT_EQ(Entry()->copy.offset, g.index_offset);
  EXPECT_EQ(host, Uploaded(g));
  EXPECT_EQ(kIndexFormatR16, g.index_format);
  EXPECT_EQ(14, g.first_vertex);
  EXPECT_EQ(4u, g.vertex_range);
  // Rewritten in place: the next interval's check drops the copy and the
  // new indices are drawn from the ring.
  Store({4, 5, 6, 6, 5, 9});
  cache_->AdvanceInterval();
  const Geometry changed = Draw();
  EXPECT_NE(Entry()->copy.buffer, changed.index_buffer);
  EXPECT_TRUE(Entry()->copy.empty());
  EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 2, 1, 5}), Uploaded(changed));
  EXPECT_EQ(6u, changed.vertex_range);
}

TEST_F(IndexCacheTest, AListChangingEveryFrameIsNeverCopiedAndGoesVolatile) {
  for (uint16_t frame = 0; frame < 6; ++frame) {
    Store({0, 1, 2, 2, 1, static_cast<uint16_t>(3 + frame)});
    const Geometry g = Draw();
    EXPECT_EQ(static_cast<uint32_t>(3 + frame), Uploaded(g)[5]);
    cache_->AdvanceFrame(0);
  }
  EXPECT_TRUE(Entry()->copy.empty());
  EXPECT_EQ(1, Entry()->is_volatile);
  EXPECT_EQ(3u, Entry()->changes);
}

}  // namespace
}  // namespace norvi::gpu

namespace norvi::gpu {
namespace {

// A small guest space: virtual memory for the index buffer object, a
// physical store for its data.
class DeviceGeometryTest : public GeometryTest {
 protected:
  void SetUp() override {
    GeometryTest::SetUp();
    virtual_.assign(0x10000, 0);
    physical_.assign(0x10000, 0);
    memory_ = guest::GuestMemory(virtual_.data(), virtual_.size(), physical_.data(), static_cast<uint32_t>(physical_.size()));
    image_.assign(kDeviceImageBytes, 0);
  }
  void BindIndexBuffer(uint32_t object, uint32_t word0, uint32_t data) {
    morvex::util::StoreBE<uint32_t>(image_.data() + 12612, object);
    morvex::util::StoreBE<uint32_t>(virtual_.data() + object, word0);
    morvex::util::StoreBE<uint32_t>(virtual_.data() + object + 24, data);
  }
  std::vector<uint8_t> virtual_, physical_, image_;
  guest::GuestMemory memory_;
};

TEST_F(DeviceGeometryTest, IndicesComeFromTheBoundObjectOrTheDraw) {
  // 16-bit indices 7, 8, 9, 10 stored big-endian at physical 0x100.
  const uint8_t data[8] = {0, 7, 0, 8, 0, 9, 0, 10};
  std::memcpy(physical_.data() + 0x100, data, 8);
  DrawCall call;
  call.primitive = 4;
  call.indexed = 1;
  call.count = 3;
  call.start_index = 1;
  // Endian mode 2 (bits 29-30): each word's two indices change places, so
  // from the second index on: 7 | 10 9.
  BindIndexBuffer(0x1000, 0x40000000, 0x100);
  Geometry g;
  ASSERT_TRUE(PrepareGeometry(image_.data(), call, g, ring_, nullptr, memory_));
  EXPECT_EQ((std::vector<uint32_t>{0, 3, 2}), Uploaded(g));
  EXPECT_EQ(7, g.first_vertex);
  // Mode 1: in order, 8 9 10.
  BindIndexBuffer(0x1000, 0x20000000, 0x100);
  ASSERT_TRUE(PrepareGeometry(image_.data(), call, g, ring_, nullptr, memory_));
  EXPECT_EQ((std::vector<uint32_t>{0, 1, 2}), Uploaded(g));
  EXPECT_EQ(8, g.first_vertex);
  // Inline 32-bit indices are in guest byte order.
  const uint8_t inline_indices[8] = {0, 0, 0, 5, 0, 0, 0, 3};
  DrawCall up = call;
  up.up_indices = inline_indices;
  up.index32 = 1;
  up.start_index = 0;
  up.count = 2;
  ASSERT_TRUE(PrepareGeometry(image_.data(), up, g, ring_, nullptr, memory_));
  EXPECT_EQ((std::vector<uint32_t>{2, 0}), Uploaded(g));
  EXPECT_EQ(3, g.first_vertex);
}

TEST_F(DeviceGeometryTest, DrawsWithoutReadableIndicesAreLeftOut) {
  DrawCall call;
  call.primitive = 4;
  call.indexed = 1;
  call.count = 3;
  Geometry g;
  struct Case {
    const char* what;
    uint32_t object, word0, data;
  };
  const Case cases[] = {
      {"no index buffer", 0, 0, 0},
      {"no data address", 0x1000, 0, 0},
      {"object outside guest memory", 0xFFF0, 0, 0x100},
      // Physical data past the end of the store.
      {"data past the store", 0x1000, 0, 0xFFFE},
      {"virtual data past the view", 0x1000, 0, 0x8000FFFE},
  };
  for (const Case& c : cases) {
    if (c.object != 0 && c.object + 28 <= virtual_.size()) {
      BindIndexBuffer(c.object, c.word0, c.data);
    } else {
      morvex::util::StoreBE<uint32_t>(image_.data() + 12612, c.object);
    }
    EXPECT_FALSE(PrepareGeometry(image_.data(), call, g, ring_, nullptr, memory_)) << c.what;
  }
  call.count = 0x400001;
  BindIndexBuffer(0x1000, 0, 0x100);
  EXPECT_FALSE(PrepareGeometry(image_.data(), call, g, ring_, nullptr, memory_));
}

TEST_F(DeviceGeometryTest, AdaptivePatchesReadTheirEdgeFactors) {
  // Quad patches, maximum level 30, adaptive; factors 2, 5, 3, 1 (floats,
  // big-endian, endian mode 2) cap the level at 5 + 1.
  morvex::util::StoreBE<float>(image_.data() + 10620, 30.0f);
  morvex::util::StoreBE<uint32_t>(image_.data() + 10616, 2);
  const float factors[4] = {2, 5, 3, 1};
  for (int i = 0; i < 4; ++i) morvex::util::StoreBE<float>(physical_.data() + 0x200 + 4 * i, factors[i]);
  BindIndexBuffer(0x1000, 0x40000000, 0x200);
  DrawCall call;
  call.primitive = kPrimQuadPatch;
  call.count = 1;
  Geometry g;
  uint32_t tess[3] = {};
  ASSERT_TRUE(PrepareTessellation(image_.data(), call, g, tess, memory_));
  EXPECT_EQ(6u, tess[1]);
  // Not adaptive: the maximum level rules.
  morvex::util::StoreBE<uint32_t>(image_.data() + 10616, 1);
  ASSERT_TRUE(PrepareTessellation(image_.data(), call, g, tess, memory_));
  EXPECT_EQ(31u, tess[1]);
  call.primitive = 4;
  EXPECT_FALSE(PrepareTessellation(image_.data(), call, g, tess, memory_));
}

}  // namespace
}  // namespace norvi::gpu
