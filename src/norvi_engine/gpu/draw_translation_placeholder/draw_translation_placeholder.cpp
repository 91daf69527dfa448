// Placeholders of the draw-translation and guest services the renderer foundation and the hooks call.
//
// A target of its own that the program links until the draw translation
// replaces it; each does what its callers rely on and no more. Nothing here
// is weak: a second definition of any of these names fails the link.
#include "gpu/render/draw_translation.h"

#include <atomic>
#include <utility>

#include "draw_observer.h"
#include "gpu/render/graphics_options.h"
#include "gpu/backend/video_state.h"
#include "gpu/draw_types.h"
#include "rex/cvar.h"
#include "rex/logging.h"
#include "shader_cache.h"
#include "shader_library.h"


namespace norvi::gpu {


namespace {
DrawObserver g_observer;
}  // namespace

void SetDrawObserverForTesting(DrawObserver observer) { g_observer = std::move(observer); }
const DrawObserver& DrawObserverForTesting() { return g_observer; }

void ObserveServiceForTesting(ServiceCall call, uint32_t guest_address) {
  if (g_observer.service) g_observer.service(call, guest_address);
}

namespace {
void Observe(ServiceCall call, uint32_t guest_address = 0) { ObserveServiceForTesting(call, guest_address); }
}  // namespace

void FlushVertexFillsLocked() { Observe(ServiceCall::kFlushVertexFills); }

void DrawStateLocked(const uint8_t* image, const DrawCall& call, const ReplayConstants* constants) {
  if (g_observer.draw) g_observer.draw(image, call, constants);
}

// No declaration cache exists yet.
void ForgetVertexDeclarationLocked(uint32_t) {}

}  // namespace norvi::gpu
