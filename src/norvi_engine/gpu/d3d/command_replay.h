// Replay of a recorded guest command buffer on the render thread: the
// device image is rebuilt op by op from the recorded chunks and constant
// groups, and every recorded draw, clear and resolve is handed to the draw
// translation as a queued one would be, with the replay's constant sources
// (ReplayConstants) and the chain hint of the chunks its ops changed.
//
// Threads: QueueReplay on any thread; the replay itself runs on the render
// thread under the renderer state mutex, so its images need no lock.
#pragma once

#include <cstdint>
#include <memory>

#include "command_recording.h"

namespace norvi::gpu {

// Queues the replay; the task holds the run (and so its buffers) until it
// has run.
void QueueReplay(std::shared_ptr<ReplayRun> run, uint32_t command_buffer);

// Replays `command_buffer` of the run at depth 0 (render thread, state mutex
// held).
void ReplayRunLocked(const ReplayRun& run, uint32_t command_buffer);

}  // namespace norvi::gpu
