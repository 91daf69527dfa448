// Frame statistics: the frame-time list and the one-second window published as a snapshot.
#include "gpu/stats/frame_stats.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "gpu/stats/stats_report.h"

namespace norvi::frame_stats {
namespace {

// Collects frame, GPU, render-thread and wait times and turns them into averages about once a
// second. Events from several threads add to a running window under one mutex, and the game-frame
// event closes the window and fills the published snapshot. Readers get a copy of that snapshot,
// so its averages hold still between closings while the list of frame times grows with each frame.
struct Window {
  bool has_last = false;
  uint64_t last_frame = 0;
  uint64_t start = 0;
  uint32_t frames = 0;
  double longest = 0, gpu_ms = 0, render_ms = 0, wait_ms = 0;
  uint32_t gpu_frames = 0, render_frames = 0;
};

struct Record {
  std::mutex mutex;
  Snapshot published;
  Window window;
};
Record g_record;

}  // namespace

void OnGameFrame() {
  quelm::norvi_gpu::StatsGameFrame();
  const uint64_t now = quelm::norvi_gpu::StatsNowNs();
  std::lock_guard<std::mutex> lock(g_record.mutex);
  Window& w = g_record.window;
  Snapshot& p = g_record.published;
  if (w.has_last) {
    const double ms = static_cast<double>(now - w.last_frame) / 1e6;
    // The list is full at 180, so the oldest time is dropped and the other 179 move down, which
    // keeps it oldest first.
    if (p.time_count == 180) {
      std::memmove(p.times, p.times + 1, sizeof(float) * 179);
      p.time_count = 179;
    }
    p.times[p.time_count++] = static_cast<float>(ms);
    w.longest = std::max(w.longest, ms);
    w.frames += 1;
  } else {
    // The first frame has no predecessor to measure from; it only opens the window.
    w.start = now;
  }
  w.has_last = true;
  w.last_frame = now;
  const double seconds = static_cast<double>(now - w.start) / 1e9;
  if (seconds >= 1.0 && w.frames > 0) {
    p.fps = w.frames / seconds;
    p.ms_per_frame = seconds * 1000.0 / w.frames;
    p.longest_ms = w.longest;
    // With 60 frames in 1.02 s a frame takes 17 ms; 120 ms of waiting is 2 ms a frame, which
    // leaves 15.
    p.title_ms = std::max(0.0, p.ms_per_frame - w.wait_ms / w.frames);
    if (w.gpu_frames > 0) {
      p.gpu_ms = w.gpu_ms / w.gpu_frames;
      p.gpu_valid = true;
    }
    if (w.render_frames > 0) {
      p.render_ms = w.render_ms / w.render_frames;
      p.render_valid = true;
    }
    const uint64_t last = w.last_frame;
    // Sums restart, but the last frame time is carried over so the next interval is still
    // measured.
    w = Window{};
    w.has_last = true;
    w.last_frame = last;
    w.start = now;
  }
}

void OnRenderThreadFrame(double ms) {
  quelm::norvi_gpu::StatsRenderThreadFrame(ms);
  std::lock_guard<std::mutex> lock(g_record.mutex);
  g_record.window.render_ms += ms;
  g_record.window.render_frames += 1;
}

void OnGpuFrame(double ms) {
  quelm::norvi_gpu::StatsGpuFrame(ms);
  std::lock_guard<std::mutex> lock(g_record.mutex);
  g_record.window.gpu_ms += ms;
  g_record.window.gpu_frames += 1;
}

void OnGameThreadWait(double ms) {
  std::lock_guard<std::mutex> lock(g_record.mutex);
  g_record.window.wait_ms += ms;
}

Snapshot Get() {
  std::lock_guard<std::mutex> lock(g_record.mutex);
  return g_record.published;
}

void ResetForTesting() {
  std::lock_guard<std::mutex> lock(g_record.mutex);
  g_record.published = Snapshot{};
  g_record.window = Window{};
}

}  // namespace norvi::frame_stats
