// Tuning latch defaults, the closed enhancement gate, accessors and the runtime-facing answers.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <vector>

#include "gpu/draw_timing.h"
#include "gpu/runtime_exports.h"
#include "gpu/tuning.h"
#include "rex/logging.h"

namespace quelm::norvi_gpu {
namespace {

// Checks how option flags become tuning values. Some are copied once into a latched record that
// later flag writes do not reach, while the memory policy and txq accessors follow their flags
// from call to call. The flags and the record are shared by the whole process, so this test has to
// make the first latch itself.
TEST(Tuning, DefaultsLatchAsTheKeysSayAndGatedFieldsStayOff) {
  // Set before the first latch in this process; neither may switch on.
  quelm_norvi_store_cards() = true;
  quelm_norvi_blend_skip() = true;
  const LatchedTuning& t = Latched();
  // Reads the record as bytes, so each number below is a byte offset and every field must stay one
  // byte wide. Together the two lists name offsets 0 to 35 once each; a new field needs a place in
  // one of them.
  const uint8_t* f = reinterpret_cast<const uint8_t*>(&t);
  const int kOff[] = {0, 1, 2, 3, 4, 16, 17, 18, 23, 26, 27, 28, 29, 30, 31, 34, 35};
  const int kOn[] = {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 19, 20, 21, 22, 24, 25, 32, 33};
  for (int i : kOff) EXPECT_EQ(0, f[i]) << "field " << i;
  for (int i : kOn) EXPECT_EQ(1, f[i]) << "field " << i;
  // Later changes do not reach the latched record.
  quelm_norvi_half_pixel_offset() = false;
  // A repeated latch call keeps the first record, so the field stays 1 although its flag is now
  // false.
  LatchTuning();
  EXPECT_EQ(1, Latched().half_pixel_offset);
  quelm_norvi_half_pixel_offset() = true;
}

TEST(Tuning, GateAndRuntimeExportsAnswerOff) {
  for (auto g : {EnhancementGroup::kCpu, EnhancementGroup::kGpu}) {
    // The second argument asks for the enhancement, and the closed gate still answers false.
    EXPECT_FALSE(EnhancementActive(g, true));
    EXPECT_FALSE(EnhancementActive(g, false));
  }
  for (int32_t sel : {0, 1, 2, -1}) EXPECT_EQ(0u, RexStoreCardsHostBytes(sel));
  EXPECT_EQ(0, g_quelm_store_cards);
  EXPECT_EQ(7u, PrebuildWorkers(7));
  // An absolute path comes back unchanged, while a bare file name is made absolute and keeps its
  // name.
  EXPECT_EQ(std::filesystem::path("/abs/x.bin"), NextToExecutable("/abs/x.bin"));
  EXPECT_EQ("pipeline_list.bin", NextToExecutable("pipeline_list.bin").filename());
  EXPECT_TRUE(NextToExecutable("pipeline_list.bin").is_absolute());
  EXPECT_NE(PmullHash("abc", 3, 9), PmullHash("abc", 3, 10));
}

// PmullHash is XXH3-64 with the given seed: the published sanity values of
// XXH3, over its sanity buffer (bytes from a multiplicative generator).
TEST(Tuning, PmullHashIsXxh3WithTheSeed) {
  constexpr uint64_t kPrime64 = 11400714785074694797ull;
  std::vector<uint8_t> buffer(16);
  uint64_t gen = 2654435761u;
  for (uint8_t& b : buffer) {
    // Each byte is the top eight bits of the 64-bit state, which then wraps on multiplication. The
    // first state is below 2^56, so the first byte is 0.
    b = static_cast<uint8_t>(gen >> 56);
    gen *= kPrime64;
  }
  // Lengths 0, 1 and 6 take different short-input branches of XXH3.
  struct Case {
    size_t length;
    uint64_t seed, hash;
  } cases[] = {{0, 0, 0x2D06800538D394C2ull},
               {0, kPrime64, 0xA8A6B918B2F0364Aull},
               {1, 0, 0xC44BDFF4074EECDBull},
               {1, kPrime64, 0x032BE332DD766EF8ull},
               {6, 0, 0x27B56A84CD2D7325ull}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.hash, PmullHash(buffer.data(), c.length, c.seed)) << c.length << " seed " << c.seed;
  }
}

struct PolicyCase {
  bool policy;
  uint32_t n;
  uint32_t resets;
};

TEST(Tuning, MemoryPolicyAccessors) {
  quelm_norvi_memory_policy() = false;
  EXPECT_EQ(0u, TextureReserveBytes());
  EXPECT_EQ(0x30000000u, StreamCacheMaxBytes(0x30000000));
  EXPECT_EQ(3600u, StreamCacheIdleFrames(3600));
  // With the policy off, the caller's own numbers come back unchanged.
  EXPECT_EQ(300u, UploadTrimResets(300, 2));
  quelm_norvi_memory_policy() = true;
  EXPECT_EQ(201326592u, TextureReserveBytes());
  // 128 MiB replaces the 768 MiB passed in.
  EXPECT_EQ(134217728u, StreamCacheMaxBytes(0x30000000));
  EXPECT_EQ(600u, StreamCacheIdleFrames(3600));
  // The expected counts fit 900 / n, with n = 0 taken as 1 and a floor of 1: 900 / 2 = 450, while
  // 900 / 1000 gives 0 and becomes 1.
  const PolicyCase cases[] = {{true, 2, 450}, {true, 0, 900}, {true, 1, 900}, {true, 1000, 1}};
  for (const auto& c : cases) EXPECT_EQ(c.resets, UploadTrimResets(300, c.n)) << c.n;
  quelm_norvi_memory_policy() = false;
  EXPECT_FALSE(UploadCached());
}

TEST(Tuning, TxqModeVerifyWins) {
  quelm_deko3d_txq_verify() = true;
  EXPECT_EQ(2, TxqMode());
  quelm_deko3d_txq_verify() = false;
  quelm_deko3d_txq_constants() = false;
  EXPECT_EQ(0, TxqMode());
  quelm_deko3d_txq_constants() = true;
  EXPECT_EQ(1, TxqMode());
}

TEST(DrawTiming, OffByDefaultAndReportsNothing) {
  namespace timing = morvex::norvi_timing;
  rex::StartLogging();
  spdlog::logger* core = rex::GetLoggerRaw(rex::LogCore());
  ASSERT_NE(nullptr, core);
  std::ostringstream written;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(written);
  // Only the message text is captured, so the final comparison is free of timestamps and levels.
  sink->set_pattern("%v");
  core->sinks().push_back(sink);
  const auto level = core->level();
  core->set_level(spdlog::level::info);

  EXPECT_FALSE(timing::On());
  EXPECT_FALSE(timing::RectFallbackPlain());
  timing::CountDraw(true, true);
  timing::CountBind();
  { timing::Scope scope(timing::Part::kDraw); }
  timing::Report(10.0, 0);  // off: nothing written, nothing divided
  REX_INFO(rex::LogCore(), "marker");  // the capture itself works
  core->flush();

  core->set_level(level);
  // The sink refers to the local stream, so it has to leave the shared logger before this function
  // returns.
  core->sinks().pop_back();
  EXPECT_EQ("marker\n", written.str());
}

}  // namespace
}  // namespace quelm::norvi_gpu
