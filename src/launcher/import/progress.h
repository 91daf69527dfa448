// The one channel between a launcher worker thread and the UI thread.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace morvex::launcher {

// Built fresh by the UI thread before each worker start and destroyed only
// after that worker was joined, so the worker's plain pointer stays valid.
//
// Threads: the worker appends lines and sets the fraction; the UI thread
// copies both with Snapshot once per frame and stores `cancel`. `mutex`
// guards `lines` and `fraction` and is held for one append, store or copy
// only, never across file or process work.
struct Progress {
  std::mutex mutex;
  // Appended only; never changed or removed. No upper bound.
  std::vector<std::string> lines;
  // 0..1; negative: the job has no measure (yet). Not clamped.
  float fraction = -1.0f;
  // Set by the UI thread, read by the worker at its checkpoints (seq_cst).
  // Never cleared while the record is in use.
  std::atomic<bool> cancel{false};

  // Appends the line unchanged (no prefix, no newline); empty is allowed.
  void Log(std::string line);
  void SetFraction(float value);
  // Copies every line and the fraction at one instant.
  std::vector<std::string> Snapshot(float& fraction_out);
};

}  // namespace morvex::launcher
