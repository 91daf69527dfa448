// Kick flush and the command recording proxy (which hands back the list itself in this system).
#pragma once

#include "plume/plume_render_interface.h"

namespace quelm::norvi_gpu {

namespace checks {
// Queues, behind every earlier item, the render-thread flush of the fills
// the frame's draws deferred. Any thread; does not wait.
void QueueKickFlush();
}  // namespace checks

namespace record {
// The list to record into: `list` itself (counted as a direct list).
plume::RenderCommandList* Wrap(plume::RenderCommandList* list);
bool IsProxy(const plume::RenderCommandList* list);
// False: the caller sets the constants on the list itself.
bool SetBlendConstants(plume::RenderCommandList* list, float r, float g, float b, float a);
void Drain();
void Shutdown();
// Takes (exchanges with 0) the list counters; logs nothing.
void Report(int seconds);
// Lists through the proxy and direct lists since the last report (tests).
void Counters(uint64_t* proxied, uint64_t* direct);
}  // namespace record

}  // namespace quelm::norvi_gpu
