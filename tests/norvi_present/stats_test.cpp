// The statistics report with scripted counters and an injected clock; the A/B switch; the frame statistics; the resolve trace.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <string>

#include "gpu/stats/frame_stats.h"
#include "gpu/stats/stats_report.h"
#include "gpu/tuning.h"
#include "rex/logging.h"

namespace quelm::norvi_gpu {
namespace {

// Feeds the statistics code scripted counts and frame times, moves a fake clock by hand and checks
// the log text a ring buffer sink caught. The clock reads the fixture's now_, so a test that needs
// ten seconds adds them instead of waiting. The counters are global to the process, which is why
// the fixture resets them before a test body runs. In the report tests the first game frame opens
// the window, counts follow, and later game frames carry the clock to the report. The other tests
// cover the A/B halves, the rolling frame times and the resolve trace.
constexpr uint64_t kSecond = 1000000000ull;

class StatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rex::LoggingStarted()) rex::StartLogging();
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
    // Level and text alone, without a time, let tests compare whole lines such as "info|[trace]
    // frame end".
    sink_->set_pattern("%l|%v");
    logger_ = rex::GetLoggerRaw(rex::LogCore());
    ASSERT_NE(nullptr, logger_);
    logger_->set_level(spdlog::level::info);
    logger_->sinks().push_back(sink_);
    now_ = 5 * kSecond;
    // The lambda holds this fixture's address, so TearDown has to take the clock out before the
    // fixture is destroyed.
    SetStatsClockForTesting([this] { return now_; });
    ResetStatsForTesting();
    norvi::frame_stats::ResetForTesting();
    quelm_norvi_ab_target() = 0;
    quelm_norvi_ab_s() = 4;
  }
  void TearDown() override {
    // Removes whatever sink is last, so a test must not leave another one behind. The level is put
    // back because one test raises it to warn.
    logger_->sinks().pop_back();
    logger_->set_level(spdlog::level::info);
    SetStatsClockForTesting(nullptr);
    quelm_norvi_ab_target() = 0;
  }
  // Oldest line first. The line ends that the formatter adds are cut off, or the exact comparisons
  // would fail.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines = sink_->last_formatted();
    for (auto& l : lines) {
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    }
    return lines;
  }
  // Matches the text anywhere in a line and returns the oldest hit, or an empty string if there is
  // none. To check that a line begins with a text, callers test that find() on the result gives 0.
  std::string Find(const std::string& start) const {
    for (const auto& l : Lines()) {
      if (l.find(start) != std::string::npos) return l;
    }
    return std::string();
  }
  // Game frames one second apart until `seconds` after the first.
  void FramesFor(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      // The clock moves before the frame is counted, so ten calls after an opening frame end
      // exactly ten seconds after it.
      now_ += kSecond;
      StatsGameFrame();
    }
  }
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::logger* logger_ = nullptr;
  uint64_t now_ = 0;
};

TEST_F(StatsTest, ReportsAfterTenSecondsWithTheWindowsFiguresAndTakesTheCounters) {
  LatchTuning();
  StatsGameFrame();  // the first frame starts the record
  for (int i = 0; i < 3; ++i) CountKick();
  CountDrawSource(0);
  CountDrawSource(0);
  CountDrawSource(1);
  CountExactCheck(2 * 1048576, true, true);
  CountDrawKind(true, false, true, false);
  // The report prints means, not sums: five frames of 2.0 give 2.00 ms, and the GPU's 3.0 and 5.0
  // give 4.00 ms.
  for (int i = 0; i < 5; ++i) StatsRenderThreadFrame(2.0);
  StatsGpuFrame(3.0);
  StatsGpuFrame(5.0);
  FramesFor(9);
  EXPECT_EQ("", Find("[norvi] "));  // 9 s: no report yet
  FramesFor(1);
  const std::string line1 = Find("[norvi] 10.0 s:");
  // The opening frame is not counted: eleven calls make 10 frames in 10 s, 1.00 fps. Position 0
  // pins the start of the line and leaves its end free.
  EXPECT_EQ(0u, line1.find("info|[norvi] 10.0 s: 10 game frames (1.00 fps), render thread busy 2.00 ms a frame (5 frames), GPU 4.00 ms "
                           "a frame (2 frames); 0 draws, SharedConstants reused by 0 (quelm_norvi_shared_dedupe); cached streams: 1 "
                           "checks of 2.0 MB (1 of them, 2.0 MB, of a copy already checked in the frame; 0 answered by the interval "
                           "memo, 0.0 MB not read again; 3 kicks, 0 fence queries), 1 stale caught"))
      << line1;
  EXPECT_EQ("info|[norvi] draw sources: 2 immediate (a whole device copy each, 0.0 MB), 1 replayed from recorded command buffers (device deltas)",
            Find("[norvi] draw sources"));
  EXPECT_NE("", Find("[norvi] draw kinds: 1 depth-only (0 of them"));
  EXPECT_NE("", Find("[norvi] textures without store cards: 0 hashes"));
  EXPECT_NE("", Find("[latency] no frame presented; "));
  EXPECT_NE("", Find("[norvi] upload ring: 0.0 MB cleaned"));
  EXPECT_NE("", Find("[norvi] depth hand-over (quelm_deko3d_depth_handover): 0 resolves not drawn"));
  EXPECT_EQ("", Find("[norvi A/B]"));
  EXPECT_EQ("", Find("fetch data"));
  EXPECT_EQ(0u, g_kicks.load());
  EXPECT_EQ(0u, g_draw_sources[0].load());
  EXPECT_EQ(0u, g_kind_depth_only.load());
  // The next window starts empty.
  FramesFor(10);
  // The first report is still in the sink with the same opening words, so the zero figures are
  // needed to tell the second one from it.
  EXPECT_NE("", Find("[norvi] 10.0 s: 10 game frames (1.00 fps), render thread busy 0.00 ms a frame (0 frames), GPU 0.00 ms a frame (0 frames)"));
}

// Report lines name the file and line they come from, as every log line does
// (the log's pattern prints them as "[file:line]").
TEST_F(StatsTest, ReportLinesCarryTheirSourceLocation) {
  sink_->set_pattern("%s:%#|%v");
  LatchTuning();
  StatsGameFrame();
  CountDrawSource(0);
  FramesFor(10);
  const std::vector<std::string> lines = Lines();
  int report = 0;
  for (const std::string& l : lines) {
    // Other log lines may share the sink and come from other source files, so they are passed
    // over.
    if (l.find("|[norvi]") == std::string::npos && l.find("|[latency]") == std::string::npos) continue;
    ++report;
    SCOPED_TRACE(l);
    ASSERT_EQ(0u, l.find("stats_report.cpp:"));
    const size_t bar = l.find('|');
    // The prefix "stats_report.cpp:" is 17 characters long. With "stats_report.cpp:123|" the bar
    // is at 20, and the three characters from 17 on are the number.
    const std::string line_number = l.substr(17, bar - 17);
    ASSERT_FALSE(line_number.empty());
    EXPECT_GT(std::stoi(line_number), 0);
  }
  // Without a minimum the loop above would pass on an empty log.
  EXPECT_GE(report, 3);
}

TEST_F(StatsTest, WarningsAppearOnlyWithTheirCountersAndHiddenLinesFollowTheirRule) {
  LatchTuning();
  StatsGameFrame();
  CountFetchAlignment(true);
  CountFetchAlignment(false);
  CountExpAdjust(-1);
  CountExpAdjust(2);
  CountExpAdjust(3);
  CountHeaderDescDiffer(0x9);  // dwords 0 and 3
  CountKick();
  CountDrawKind(false, false, true, false);
  FramesFor(10);
  EXPECT_EQ("warning|[norvi] fetch data: 1 of 2 draws with an offset, slot or size off 16 bytes (the aw4 loads read the wrong words there)",
            Find("fetch data"));
  EXPECT_EQ(0u, Find("[norvi] exponent adjust: 3 texture binds with a fetch exponent adjust (1 negative, 2 positive)").find("warning|"));
  EXPECT_NE("", Find("[flash] header vs device (same data): 1 binds with other fields; by dword: 0 (signs, pitch, tiling) 1, 3 (swizzle, number format, exponent) 1, 4 (mip levels) 0"));
  // Above info: line 1 still takes its counters, line 8 keeps them.
  logger_->set_level(spdlog::level::warn);
  CountKick();
  CountDrawKind(false, false, true, false);
  FramesFor(10);
  EXPECT_EQ(0u, g_kicks.load());
  // One, not two: the report at info took the earlier count, and the hidden one left this count
  // alone.
  EXPECT_EQ(1u, g_kind_nothing.load());
  g_kind_nothing.store(0);
}

TEST_F(StatsTest, ABHalvesFlipAndTheOffWordFollowsTheRenderThreadAndClearsWhenTheTargetGoes) {
  quelm_norvi_ab_target() = 6;
  quelm_norvi_ab_s() = 4;
  StatsGameFrame();
  StatsRenderThreadFrame(1.0);
  EXPECT_EQ(0, g_ab_off.load());  // nothing off before the first flip
  FramesFor(3);
  StatsRenderThreadFrame(1.0);
  EXPECT_EQ(0, g_ab_off.load());
  FramesFor(1);  // 4 s since the start: to half 1 (on)
  // Time line from the first frame: nothing is off until 4 s, the on half runs from 4 to 8 s, the
  // off half from 8 s, and the report comes at 10 s. The on half therefore holds four frames in 4
  // s, and this call is its one render thread frame.
  StatsRenderThreadFrame(1.0);
  EXPECT_EQ(0, g_ab_off.load());
  FramesFor(4);  // to half 0 (off)
  StatsRenderThreadFrame(1.0);
  EXPECT_EQ(6, g_ab_off.load());
  FramesFor(2);  // 10 s: the report with both halves
  const std::string ab = Find("[norvi A/B]");
  EXPECT_EQ(0u, ab.find("info|[norvi A/B] quelm_norvi_exact_streams (target 6): on 1.00 fps, render thread 1.00 ms a frame, GPU 0.00 ms a frame (4 s); off "))
      << ab;
  // The target cleared at run time: the switch comes back on.
  quelm_norvi_ab_target() = 0;
  StatsRenderThreadFrame(1.0);
  EXPECT_EQ(0, g_ab_off.load());
}

TEST(AbTargetNameTest, NamesTheTargets) {
  EXPECT_STREQ("none", AbTargetName(10));
  EXPECT_STREQ("none (the GPU-queue late input, removed)", AbTargetName(19));
  EXPECT_STREQ("quelm_norvi_precise_barriers", AbTargetName(1));
  EXPECT_STREQ("none", AbTargetName(0));
  // Numbers outside the table, above or below, must give "none" too.
  EXPECT_STREQ("none", AbTargetName(20));
  EXPECT_STREQ("none", AbTargetName(-3));
}

TEST_F(StatsTest, FrameStatisticsKeepTheLast180TimesAndPublishEachSecond) {
  // Frames 10 ms apart: 181 frame times, the first dropped.
  for (int i = 0; i <= 181; ++i) {
    if (i == 50) now_ += 7000000;  // one 17 ms frame
    norvi::frame_stats::OnGameFrame();
    // GPU times stop after 100 frames, about one second in, so the later loop can show that an old
    // figure is kept.
    if (i < 100) norvi::frame_stats::OnGpuFrame(4.0);
    norvi::frame_stats::OnGameThreadWait(1.0);
    now_ += 10000000;
  }
  norvi::frame_stats::Snapshot s = norvi::frame_stats::Get();
  EXPECT_EQ(180u, s.time_count);
  EXPECT_NEAR(10.0, s.times[179], 1e-3);
  // The 17 ms frame (frame time 50, index 49 of 181) sits at 48 once the first is dropped.
  EXPECT_NEAR(17.0, s.times[48], 1e-3);
  EXPECT_TRUE(s.gpu_valid);
  EXPECT_NEAR(4.0, s.gpu_ms, 1e-9);
  EXPECT_NEAR(10.0, s.ms_per_frame, 0.1);
  // The 10 ms frame less the 1 ms wait. The single 17 ms frame lifts the mean over a second to
  // about 10.07 ms, which the 0.1 tolerance allows.
  EXPECT_NEAR(9.0, s.title_ms, 0.1);
  EXPECT_FALSE(s.render_valid);
  // A window without GPU frames keeps the previous figure.
  for (int i = 0; i < 120; ++i) {
    norvi::frame_stats::OnGameFrame();
    norvi::frame_stats::OnRenderThreadFrame(2.0);
    now_ += 10000000;
  }
  s = norvi::frame_stats::Get();
  EXPECT_TRUE(s.gpu_valid);
  EXPECT_NEAR(4.0, s.gpu_ms, 1e-9);
  EXPECT_TRUE(s.render_valid);
  EXPECT_NEAR(2.0, s.render_ms, 1e-9);
}

TEST_F(StatsTest, ResolveTraceMarksOneFrameInThirtySeconds) {
  quelm_norvi_diag_resolve_trace() = true;
  ResolveTraceFrameStart();
  EXPECT_EQ(1, g_trace_frame);
  // The clock has not moved: a traced frame ends at the next frame start, however little time has
  // passed.
  ResolveTraceFrameStart();
  EXPECT_EQ(0, g_trace_frame);
  now_ += 29 * kSecond;
  ResolveTraceFrameStart();
  EXPECT_EQ(0, g_trace_frame);
  now_ += kSecond;
  ResolveTraceFrameStart();
  EXPECT_EQ(1, g_trace_frame);
  // Switched off while a frame is being traced, the trace stops without its end line, hence two
  // starts and one end below.
  quelm_norvi_diag_resolve_trace() = false;
  ResolveTraceFrameStart();
  EXPECT_EQ(0, g_trace_frame);
  int starts = 0, ends = 0;
  for (const auto& l : Lines()) starts += l == "info|[trace] frame start", ends += l == "info|[trace] frame end";
  EXPECT_EQ(2, starts);
  EXPECT_EQ(1, ends);
}

}  // namespace
}  // namespace quelm::norvi_gpu
