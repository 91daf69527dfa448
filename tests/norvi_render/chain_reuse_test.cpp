// Delta-chain reuse of the viewport: taken while its chunks, targets, tiles and predication hold; recomputed otherwise; verification wins.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gpu/render/chain_reuse.h"
#include "gpu/render/draw_services.h"
#include "gpu/tuning.h"
#include "rex/logging.h"
#include "spdlog/sinks/ringbuffer_sink.h"
#include "util/byte_order.h"

namespace norvi::gpu {
namespace {

class ChainViewportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quelm::norvi_gpu::Latched();
    image_.assign(kDeviceImageBytes, 0);
    // X scale 640, offset 640, Y scale -360, offset 360, all enabled.
    SetXScale(640);
    morvex::util::StoreBE<float>(image_.data() + 10508, 640);
    morvex::util::StoreBE<float>(image_.data() + 10512, -360);
    morvex::util::StoreBE<float>(image_.data() + 10516, 360);
    morvex::util::StoreBE<uint32_t>(image_.data() + 10572, 0x3F);
    morvex::util::StoreBE<uint32_t>(image_.data() + 10440, 1280 | 720u << 16);
    SetTilesLocked(nullptr, 0);
    SetReplayPredicationLocked(0xFFFFFFFFu);
  }
  void SetXScale(float s) { morvex::util::StoreBE<float>(image_.data() + 10504, s); }
  // A chain draw after the previous one, with the given chunks marked.
  ChainHint Next(std::initializer_list<uint32_t> changed = {}) {
    ChainHint h;
    h.sequence = ++sequence_;
    for (uint32_t c : changed) h.chunks[c >> 6] |= 1ull << (c & 63);
    return h;
  }
  float Width(const ChainHint& hint, ReuseSwitches sw = {true, false}) { return ChainViewport(image_.data(), targets_, hint, sw).width; }

  std::vector<uint8_t> image_;
  ViewportTargets targets_{1280, 720, 1280, 720, 1, 1};
  uint64_t sequence_ = 100;
};

TEST_F(ChainViewportTest, ReusedWhileNothingItIsMadeFromChanged) {
  EXPECT_EQ(1280.0f, Width(Next()));
  // Rewritten without its chunk marked: the record answers (this is how a
  // reuse shows itself).
  SetXScale(320);
  EXPECT_EQ(1280.0f, Width(Next()));
  // A chunk outside the viewport's set changes nothing.
  EXPECT_EQ(1280.0f, Width(Next({34, 38, 40, 69})));
  for (uint32_t chunk : {35u, 36u, 37u, 39u, 73u}) {
    SetXScale(chunk);
    EXPECT_EQ(2.0f * chunk, Width(Next({chunk}))) << "chunk " << chunk;
  }
}

TEST_F(ChainViewportTest, RecomputedWhenTheChainBreaksOrItsInputsMove) {
  Width(Next());
  SetXScale(320);
  // A draw outside the chain, then one that skips a number.
  ChainHint none;
  EXPECT_EQ(640.0f, Width(none));
  SetXScale(300);
  Width(Next());
  SetXScale(310);
  ++sequence_;
  EXPECT_EQ(620.0f, Width(Next()));
  // New tiles, the same count as before (none): a new serial.
  SetXScale(330);
  SetTilesLocked(nullptr, 0);
  EXPECT_EQ(660.0f, Width(Next()));
  SetXScale(340);
  SetReplayPredicationLocked(3);
  EXPECT_EQ(680.0f, Width(Next()));
  SetXScale(350);
  targets_.scale_num = 2;
  EXPECT_EQ(1400.0f, Width(Next()));
  // Reuse off: always computed.
  targets_.scale_num = 1;
  SetXScale(360);
  Width(Next(), {false, false});
  SetXScale(370);
  EXPECT_EQ(740.0f, Width(Next(), {false, false}));
}

TEST_F(ChainViewportTest, VerificationLogsADifferenceAndUsesTheComputedViewport) {
  if (!rex::LoggingStarted()) rex::StartLogging();
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  sink->set_pattern("%v");
  spdlog::logger* logger = rex::GetLoggerRaw(rex::LogGpu());
  ASSERT_NE(nullptr, logger);
  logger->set_level(spdlog::level::info);
  logger->sinks().push_back(sink);
  Width(Next(), {true, true});
  EXPECT_EQ(1280.0f, Width(Next(), {true, true}));
  SetXScale(320);
  EXPECT_EQ(640.0f, Width(Next(), {true, true}));
  logger->sinks().pop_back();
  int warnings = 0;
  for (const std::string& line : sink->last_formatted()) {
    // Each line ends with its line break.
    if (line.rfind("quelm_norvi_chain_reuse_verify: the reused viewport differs from the one computed", 0) == 0) ++warnings;
  }
  EXPECT_EQ(1, warnings);
}

}  // namespace
}  // namespace norvi::gpu
