// Render thread and work queue: one process-wide queue of closures run in push order on one render thread.
//
// Any thread may push. The render thread is started by the first push and
// is never joined. Locked items run with the renderer state mutex held; no
// item runs while the queue mutex is held. After Stop, queued work still
// runs on the render thread, and so does anything pushed while it drains;
// once it has ended, pushes run on the pushing thread. Nothing overtakes
// queued work.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace norvi::gpu::render_thread {

using Closure = std::function<void()>;

void Queue(Closure closure);
void QueueUnlocked(Closure closure);
void QueuePrefetched(const void* first, const void* second, Closure closure);
void QueueFenceCompletion(uint32_t guest_address, uint32_t value, uint64_t marker);
void QueueCallbackMarker(uint64_t marker);
uint64_t CallbacksReached();
void CallbacksRun(uint64_t marker);
bool WaitForFenceProgress(uint32_t timeout_ms);
uint64_t QueueFrame(Closure closure);
uint64_t FramesDone();
void Drain();
// Asks the thread to end after the queued work. Off the render thread it
// also waits until the thread has ended.
void Stop();
void InstallLateInput();
uint32_t LateInputDelay();
std::string LateInputReport();

// True on the render thread only.
bool OnRenderThread();
// Whether the render thread is running (tests).
bool Running();

// Measures a wait inside render-thread work (subtracted from busy time).
class WaitScope {
 public:
  WaitScope();
  ~WaitScope();
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;

 private:
  uint64_t start_;
  bool on_render_thread_;
};

// The last figures the frame wrapper and QueueFrame reported (milliseconds),
// for the statistics report.
double LastRenderThreadFrameMs();
double LastGameThreadWaitMs();

}  // namespace norvi::gpu::render_thread
