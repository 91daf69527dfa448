/*
 * Checks the log record that an import worker fills and the UI thread reads: its fresh state, that
 * lines and fraction come back unaltered, and that a snapshot takes both at one instant.
 */
#include "launcher/import/progress.h"

#include <gtest/gtest.h>

#include <thread>

namespace morvex::launcher {
namespace {

TEST(Progress, FreshRecordHasNoLinesAndNoMeasure) {
  Progress progress;
  float fraction = 0.0f;
  EXPECT_TRUE(progress.Snapshot(fraction).empty());
  // Starting the variable at 0 proves that Snapshot wrote the -1 that stands for no measure.
  EXPECT_EQ(-1.0f, fraction);
  EXPECT_FALSE(progress.cancel.load());
}

TEST(Progress, LinesKeepTheirOrderAndEmptyLinesAndTheFractionIsNotClamped) {
  Progress progress;
  progress.Log("first");
  progress.Log("");
  progress.Log("  third  ");
  progress.SetFraction(1.5f);
  float fraction = 0.0f;
  EXPECT_EQ((std::vector<std::string>{"first", "", "  third  "}), progress.Snapshot(fraction));
  EXPECT_EQ(1.5f, fraction);
  progress.cancel.store(true);
  EXPECT_EQ(3u, progress.Snapshot(fraction).size());
}

// A worker writing while the UI thread copies: every snapshot is a prefix
// of the final list, and the fraction belongs to the same instant.
TEST(Progress, SnapshotsWhileAWorkerWritesAreConsistentPrefixes) {
  Progress progress;
  constexpr int kLines = 5000;
  std::thread worker([&] {
    for (int i = 0; i < kLines; ++i) {
      // Both fields change under one hold of the mutex: after line "4" is added the fraction is 5,
      // the number of lines. A snapshot that copied them under separate locks could break that
      // equality.
      std::lock_guard lock(progress.mutex);
      progress.lines.push_back(std::to_string(i));
      progress.fraction = static_cast<float>(i + 1);
    }
  });
  size_t last = 0;
  while (last < static_cast<size_t>(kLines)) {
    float fraction = 0.0f;
    const std::vector<std::string> lines = progress.Snapshot(fraction);
    ASSERT_GE(lines.size(), last);
    if (!lines.empty()) {
      EXPECT_EQ(static_cast<float>(lines.size()), fraction);
      EXPECT_EQ(std::to_string(lines.size() - 1), lines.back());
    }
    last = lines.size();
  }
  worker.join();
}

}  // namespace
}  // namespace morvex::launcher
