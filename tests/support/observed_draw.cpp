// Test double of the draw translation's entry: each draw hands its device image to the observer a test set, as do the kick flush and the service doubles.
//
// Linked as an object, with the observer's storage: the renderer's own draw
// translation, vertex flush and declaration cache are never pulled in
// beside it.
#include "draw_observer.h"

#include <utility>

#include "gpu/d3d/shader_library.h"
#include "gpu/render/draw_translation.h"

namespace norvi::gpu {

namespace {
DrawObserver g_observer;
}  // namespace

void SetDrawObserverForTesting(DrawObserver observer) { g_observer = std::move(observer); }
const DrawObserver& DrawObserverForTesting() { return g_observer; }

void ObserveServiceForTesting(ServiceCall call, uint32_t guest_address) {
  if (g_observer.service) g_observer.service(call, guest_address);
}

bool DrawStateLocked(const uint8_t* image, const DrawCall& call, const ReplayConstants* constants) {
  if (g_observer.draw) g_observer.draw(image, call, constants);
  return true;
}

void FlushVertexFillsLocked() { ObserveServiceForTesting(ServiceCall::kFlushVertexFills, 0); }

// No declaration cache here.
void ForgetVertexDeclarationLocked(uint32_t) {}

}  // namespace norvi::gpu
