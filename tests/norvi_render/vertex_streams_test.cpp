// Vertex streams over the null renderer: the draw's vertex range, one conversion per flush, a first vertex past the end, stride 0, cached copies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gpu/backend/video_state.h"
#include "gpu/draw_types.h"
#include "gpu/guest/guest_memory.h"
#include "gpu/render/draw_binding.h"
#include "gpu/render/stream_cache.h"
#include "gpu/render/vertex_fills.h"
#include "gpu/render/vertex_streams.h"
#include "one_stream_fixture.h"
#include "shader_records.h"
#include "util/byte_order.h"
#include "vertex_element_fixture.h"

namespace norvi::gpu {
namespace {

class VertexStreamsTest : public testing::OneStreamTest {
 protected:
  std::vector<std::string> Bind(std::vector<float>* converted = nullptr) {
    const size_t from = OpsNow();
    EXPECT_TRUE(BindOne(vs_));
    if (converted) {
      const auto& v = g_bind.vertex[0];
      FlushVertexFills(cache_);
      const uint8_t* p = static_cast<const uint8_t*>(const_cast<plume::RenderBuffer*>(v.buffer)->map()) + v.offset;
      converted->assign(v.size / 4, 0);
      std::memcpy(converted->data(), p, v.size);
    }
    return OpsSince(from);
  }
};

TEST_F(VertexStreamsTest, TheDrawsVertexRangeIsConvertedOncePerFlush) {
  std::lock_guard<std::mutex> lock(State().mutex);
  ASSERT_TRUE(Video::EnsureCommandListLocked());
  SyncBindMemos(State().lists_opened);
  const std::vector<std::string> first = Bind();
  ASSERT_EQ(2u, first.size());
  EXPECT_EQ(0u, first[0].find("vertex buffers 0 ("));
  EXPECT_NE(std::string::npos, first[0].find(" 16 stride 8)"));
  EXPECT_EQ("vertex buffers 16 (0 16 stride 0)", first[1]);
  // The same stream again before the flush: the same range, nothing bound.
  EXPECT_TRUE(Bind().empty());
  std::vector<float> v;
  Bind(&v);
  EXPECT_EQ((std::vector<float>{2, 3, 4, 5}), v);
}

TEST_F(VertexStreamsTest, AFirstVertexPastTheEndBindsOneZeroVertexAndStrideZeroOneVertex) {
  std::lock_guard<std::mutex> lock(State().mutex);
  ASSERT_TRUE(Video::EnsureCommandListLocked());
  SyncBindMemos(State().lists_opened);
  geometry_.first_vertex = 4;
  std::vector<float> v;
  const std::vector<std::string> past = Bind(&v);
  EXPECT_EQ((std::vector<float>{0, 0}), v);
  // Bound with stride 0: the draw's other vertices read that zero vertex
  // too, never past the allocation.
  ASSERT_FALSE(past.empty());
  EXPECT_NE(std::string::npos, past[0].find(" 8 stride 0)")) << past[0];
  // Stride 0 (no stride anywhere): vertex 0 for every vertex.
  image_[12704] = 0;
  geometry_.first_vertex = 3;
  const std::vector<std::string> ops = Bind(&v);
  ASSERT_FALSE(ops.empty());
  EXPECT_NE(std::string::npos, ops[0].find("stride 0)"));
  EXPECT_EQ((std::vector<float>{0, 1}), v);
}

TEST_F(VertexStreamsTest, AStreamUnchangedAtThreeFlushesIsBoundFromItsCopy) {
  std::lock_guard<std::mutex> lock(State().mutex);
  ASSERT_TRUE(Video::EnsureCommandListLocked());
  SyncBindMemos(State().lists_opened);
  std::vector<float> v;
  for (int i = 0; i < 3; ++i) Bind(&v);
  const StreamKey key{reinterpret_cast<uint64_t>(physical_.data() + 0x108), 77, 0, 8, 2, 2};
  const CachedStream* e = cache_.FindStream(key);
  ASSERT_NE(nullptr, e);
  ASSERT_FALSE(e->copy.empty());
  Bind();
  EXPECT_EQ(e->copy.buffer, g_bind.vertex[0].buffer);
  EXPECT_EQ(e->copy.offset, g_bind.vertex[0].offset);
  std::vector<float> copy(4);
  std::memcpy(copy.data(), e->copy.host, 16);
  EXPECT_EQ((std::vector<float>{2, 3, 4, 5}), copy);
}

}  // namespace
}  // namespace norvi::gpu
