// Frame statistics: a short-window record of frame times for an on-screen display, fed by the same frame events as the report.
#pragma once

#include <cstdint>

namespace norvi::frame_stats {

struct Snapshot {
  double fps = 0;
  double ms_per_frame = 0;
  double longest_ms = 0;
  double title_ms = 0;  // a frame less the title thread's waits, at least 0
  double gpu_ms = 0;
  bool gpu_valid = false;
  double render_ms = 0;
  bool render_valid = false;
  float times[180] = {};  // oldest first
  uint32_t time_count = 0;
};

// The title's Swap, once a frame (title thread).
void OnGameFrame();
// Render thread, with its busy time of the frame.
void OnRenderThreadFrame(double ms);
// The frame-slot wait, with the frame's GPU time.
void OnGpuFrame(double ms);
// The title's thread waited for the renderer.
void OnGameThreadWait(double ms);
Snapshot Get();

void ResetForTesting();

}  // namespace norvi::frame_stats
