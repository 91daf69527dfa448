// Draw capture with the narrow chunk set (the default): the render side rebuilds what it reads.
#include "capture_harness.h"

namespace norvi::gpu::testing {
namespace {

class NarrowCapture : public CaptureHarness {
 protected:
  static void SetUpTestSuite() {
    // Latched at first use, so set before any capture.
    quelm_norvi_snapshot_deltas_verify() = true;
  }
};

#define CAPTURE_SUITE NarrowCapture
#include "draw_capture_cases.inc"

TEST_F(NarrowCapture, DeltaRecordCarriesOnlyChangedChunksAndDirtyGroups) {
  SnapshotDeltaReport();  // earlier cases' statistics
  std::memset(g_blocks[0], 0, 16);
  SnapshotDeltasNewFrame();
  Expect(kDeviceA);
  QueueDraw(kDeviceA, DrawCall{}, 0, 0);  // chain start: a whole copy
  // Nothing changed but two dirty groups: VS group 0 and PS group 63.
  g_blocks[0][0] |= 0x80;
  g_blocks[0][15] |= 0x01;
  Expect(kDeviceA);
  QueueDraw(kDeviceA, DrawCall{}, 0, 0);
  render_thread::Drain();
  const std::string report = SnapshotDeltaReport();
  // 12,888 + (32 + 2 x 64) bytes over two draws.
  EXPECT_NE(std::string::npos, report.find("2 draws, 6524 bytes kept a draw on average")) << report;
  EXPECT_NE(std::string::npos, report.find("0.0 chunks and 2.0 constant groups a delta")) << report;
  EXPECT_EQ(std::string(), SnapshotDeltaReport());
}

}  // namespace
}  // namespace norvi::gpu::testing

namespace norvi::gpu::testing {
namespace {

TEST_F(NarrowCapture, ClearsAndResolvesCarryTheBlockAndTheirParameters) {
  struct Seen {
    std::vector<uint8_t> image;
    uint32_t flags = 0;
    bool has_rect = false;
    ClearRect rect;
    uint32_t dest = 0;
    std::vector<uint8_t> fetch;
  };
  std::vector<Seen> seen;  // written on the render thread, read after Drain
  DrawObserver observer;
  observer.clear = [&](const uint8_t* image, uint32_t flags, const ClearRect* rect, const float*, float, uint32_t) {
    seen.push_back({std::vector<uint8_t>(image, image + kDeviceImageBytes), flags, rect != nullptr, rect ? *rect : ClearRect{}, 0, {}});
  };
  observer.resolve = [&](const uint8_t* image, uint32_t flags, const ClearRect* rect, uint32_t dest, const uint8_t* fetch, int32_t, int32_t, uint32_t, uint32_t, const float*, float, uint32_t) {
    seen.push_back({std::vector<uint8_t>(image, image + kDeviceImageBytes), flags, rect != nullptr, rect ? *rect : ClearRect{}, dest,
                    fetch ? std::vector<uint8_t>(fetch, fetch + 24) : std::vector<uint8_t>{}});
  };
  SetDrawObserverForTesting(observer);
  // The destination texture's header lives in the second block; its fetch
  // constant is at byte 28.
  for (int i = 0; i < 24; ++i) g_blocks[1][28 + i] = static_cast<uint8_t>(0xA0 + i);
  const std::vector<uint8_t> before(g_blocks[0], g_blocks[0] + kDeviceImageBytes);
  const float colour[4] = {1, 0, 0, 1};
  const ClearRect rect{1, 2, 30, 40};
  QueueClear(kDeviceA, 0x33, &rect, colour, 1.0f, 0);
  QueueResolve(kDeviceA, 0x7, nullptr, kDeviceB, 0, 0, 0, 0, nullptr, 0.0f, 0);
  QueueClear(0, 0, nullptr, colour, 0.0f, 0);  // no device: nothing
  render_thread::Drain();
  ASSERT_EQ(2u, seen.size());
  // Whole copies that leave the live block's dirty words as they were.
  EXPECT_EQ(before, seen[0].image);
  EXPECT_EQ(0, std::memcmp(before.data(), g_blocks[0], 40));
  EXPECT_EQ(0x33u, seen[0].flags);
  EXPECT_TRUE(seen[0].has_rect);
  EXPECT_EQ(40, seen[0].rect.y2);
  EXPECT_EQ(kDeviceB, seen[1].dest);
  EXPECT_FALSE(seen[1].has_rect);
  ASSERT_EQ(24u, seen[1].fetch.size());
  EXPECT_EQ(0xA0, seen[1].fetch[0]);
  EXPECT_EQ(0xB7, seen[1].fetch[23]);
}

}  // namespace
}  // namespace norvi::gpu::testing
