// Render-thread tasks that carry more than one guest word: the closure is
// parked under a ticket and the queue's one-word task takes it out and runs
// it. A ticket runs once; tickets are never reused while parked.
//
// Threads: any thread queues; the render thread (or the caller, while no
// render thread runs) takes and runs. The parcel table has its own mutex,
// never held while a closure runs.
#pragma once

#include <cstddef>
#include <functional>

namespace norvi::gpu {

// Queues `fn` behind everything queued before, under the renderer state
// mutex when `locked` (see QueueTask).
void QueueParcelTask(std::function<void()> fn, bool locked);
// Closures parked and not yet run (tests).
size_t ParkedParcelCount();

}  // namespace norvi::gpu
