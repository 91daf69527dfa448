// The stream and fetch dumps over the null renderer, as their lines read: the fetch data's
// "[fetchdump] fetch" lines (guest, missing, inline and reused fetches, the first 48 of the run),
// the "[streamdump]" lines of a dumped vertex shader's streams (guest and converted words, the
// cached copy, an exported stream; the first 16 streams and every 64th after), and binds that
// are the same with the dump as without it. A process of its own: the dump key is read once.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gpu/backend/video_state.h"
#include "gpu/draw_types.h"
#include "gpu/guest/guest_memory.h"
#include "gpu/render/draw_binding.h"
#include "gpu/render/draw_constants.h"
#include "gpu/render/stream_cache.h"
#include "gpu/render/vertex_fills.h"
#include "gpu/render/vertex_streams.h"
#include "log_lines.h"
#include "one_stream_fixture.h"
#include "rex/cvar.h"
#include "shader_records.h"
#include "util/byte_order.h"
#include "vertex_element_fixture.h"

REX_DECLARE_FLAG_STRING(quelm_norvi_diag_stream_dump_vs);

namespace norvi::gpu {
namespace {

using morvex::util::StoreBE;

constexpr uint64_t kDumped = 0x0123456789ABCDEFull;

class DumpLinesTest : public testing::OneStreamTest {
 protected:
  void SetUp() override {
    // Before anything reads it (it is read once per run).
    quelm_norvi_diag_stream_dump_vs() = "0123456789abcdef";
    OneStreamTest::SetUp();
    geometry_.vertex_range = 3;
    vs_.host.hash = kDumped;
    call_.primitive = 4;
    call_.count = 3;
    lock_ = std::unique_lock<std::mutex>(State().mutex);
    ASSERT_TRUE(Video::EnsureCommandListLocked());
    SyncBindMemos(State().lists_opened);
  }
  void TearDown() override {
    if (lock_.owns_lock()) lock_.unlock();
    OneStreamTest::TearDown();
  }
  std::vector<std::string> Bind(const ShaderRecord& vs, const GpuStreams& exported = GpuStreams{}) {
    const size_t from = OpsNow();
    EXPECT_TRUE(BindOne(vs, exported));
    return OpsSince(from);
  }
  void Fetch(uint32_t k, uint32_t address, uint32_t size, uint32_t endian) {
    StoreBE<uint32_t>(image_.data() + 1152 + 8 * k, address | 3);
    StoreBE<uint32_t>(image_.data() + 1152 + 8 * k + 4, size | endian);
  }

  std::unique_lock<std::mutex> lock_;
};

// Words of the floats 2..7 (big-endian in guest memory, host order
// converted), from the IEEE bit patterns.
constexpr const char* kStreamLine =
    "[streamdump] vs 0123456789ABCDEF stream 0 cpu 00000100 stride 8 host stride 8 endian 2 first 1 count 3 prim 4 draw count 3: "
    "guest 40000000 40400000 | 40800000 40A00000 host 40000000 40400000 | 40800000 40A00000 ";

TEST_F(DumpLinesTest, ADumpedStreamLogsItsGuestAndConvertedWordsAndBindsAsWithoutTheDump) {
  testing::LogLines log(rex::LogGpu(), 4096);
  const std::vector<std::string> dumped = Bind(vs_);
  EXPECT_EQ(1, log.Count(kStreamLine));
  // Another shader's streams: no line, and the same binds once the memos
  // are forgotten (a new list).
  ShaderRecord other;
  other.host.hash = kDumped + 1;
  ASSERT_TRUE(Video::EnsureCommandListLocked());
  SyncBindMemos(State().lists_opened + 1);
  const std::vector<std::string> plain = Bind(other);
  EXPECT_EQ(dumped, plain);
  EXPECT_EQ(1, log.Count("[streamdump]"));

  // A stream past its buffer's end: no vertices to show.
  geometry_.first_vertex = 9;
  Bind(vs_);
  EXPECT_EQ(1, log.Count("[streamdump] vs 0123456789ABCDEF stream 0 cpu 00000100 stride 8 host stride 8 endian 2 first 9 count 0 prim 4 "
                         "draw count 3: guest host "));
  geometry_.first_vertex = 1;

  // Seen unchanged at three flushes, the stream gets a cached copy and is
  // bound from it.
  for (int i = 0; i < 3; ++i) {
    Bind(vs_);
    FlushVertexFills(cache_);
  }
  Bind(vs_);
  EXPECT_EQ(1, log.Count("[streamdump] stream 0: bound the cached copy (24 bytes)"));

  // A stream the GPU converted from an export.
  GpuStreams exported;
  exported.buffer[0] = const_cast<plume::RenderBuffer*>(g_bind.vertex[0].buffer);
  exported.size[0] = 64;
  Bind(vs_, exported);
  EXPECT_EQ(1, log.Count("[streamdump] vs 0123456789ABCDEF stream 0: the GPU-converted exported stream (64 bytes)"));

  // Seven streams dumped so far (the only ones of the run), one of them the
  // exported one. Of 128, the first 16 are logged, then the 64th and the
  // 128th; the cached copy's line comes with its stream's.
  EXPECT_EQ(6, log.Count("[streamdump] vs 0123456789ABCDEF stream 0 cpu"));
  for (int i = 0; i < 128 - 7; ++i) Bind(vs_);
  EXPECT_EQ(15 + 2, log.Count("[streamdump] vs 0123456789ABCDEF stream 0 cpu"));
  EXPECT_EQ(15 + 2 - 5, log.Count("[streamdump] stream 0: bound the cached copy (24 bytes)"));
}

// The fetch lines name each fetch's source, its shared word and where its
// bytes lie in the ring chunk, with the first four guest words.
TEST_F(DumpLinesTest, DumpedFetchDataLogsEachFetch) {
  testing::LogLines log(rex::LogGpu(), 4096);
  for (uint32_t i = 0; i < 0x20; ++i) physical_[0x200 + i] = static_cast<uint8_t>(i);
  Fetch(64, 0x200, 20, 2);
  Fetch(65, 0, 32, 1);
  const uint8_t inline_bytes[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xB0, 0xB1, 0xB2, 0xB3, 0xC0, 0xC1, 0xC2, 0xC3, 0xD0, 0xD1, 0xD2, 0xD3};
  DrawCall call;
  call.up_vertices = inline_bytes;
  call.up_stride = 8;
  call.up_vertex_count = 2;
  SharedConstants shared{};
  UploadRing& ring = *Video::UploadsLocked();
  // Other data first, so that offsets from the chunk and from the data differ.
  ASSERT_NE(nullptr, ring.Allocate(0x100, 16).host);
  const UploadRing::Allocation a = UploadVertexFetchData(ring, image_.data(), call, 1u | 1u << 1 | 1u << 31, shared, memory_, true);
  ASSERT_NE(nullptr, a.host);
  const uint64_t at = a.offset;
  EXPECT_EQ(1, log.Count(fmt::format("[fetchdump] fetch 64 src guest size 20 endian 2 exported 0 (slot 0 offset 0) shared {} at 832 chunk "
                                     "offset {} guest 00010203 04050607 08090A0B 0C0D0E0F",
                                     16 | 2, at + 16)));
  EXPECT_EQ(1, log.Count(fmt::format("[fetchdump] fetch 65 src none size 32 endian 1 exported 0 (slot 0 offset 0) shared {} at 836 chunk "
                                     "offset {} guest 00000000 00000000 00000000 00000000",
                                     48 | 1, at + 48)));
  EXPECT_EQ(1, log.Count(fmt::format("[fetchdump] fetch 95 src inline size 16 endian 2 exported 0 (slot 0 offset 0) shared {} at 956 chunk "
                                     "offset {} guest A0A1A2A3 B0B1B2B3 C0C1C2C3 D0D1D2D3",
                                     80 | 2, at + 80)));
  // The same guest bytes again before a flush: the first copy, its offset
  // from the chunk's start.
  const UploadRing::Allocation b = UploadVertexFetchData(ring, image_.data(), DrawCall{}, 1u, shared, memory_, true);
  ASSERT_NE(nullptr, b.host);
  EXPECT_EQ(1, log.Count(fmt::format("[fetchdump] fetch 64 src reused size 20 endian 2 exported 0 (slot 0 offset 0) shared {} at 832 chunk "
                                     "offset {} guest 00010203 04050607 08090A0B 0C0D0E0F",
                                     (at + 16) | 2, at + 16)));
  // Without the dump: nothing.
  UploadVertexFetchData(ring, image_.data(), DrawCall{}, 1u, shared, memory_);
  EXPECT_EQ(4, log.Count("[fetchdump]"));
  // 48 in the run: four logged, 44 more, then none.
  for (int i = 0; i < 50; ++i) UploadVertexFetchData(ring, image_.data(), DrawCall{}, 1u, shared, memory_, true);
  EXPECT_EQ(48, log.Count("[fetchdump]"));
  FlushVertexFills(cache_);
}

}  // namespace
}  // namespace norvi::gpu
