// Test support: the renderer made over plume's recording null backend, with a fake window of a given size.
#pragma once

#include <cstdint>
#include <memory>

#include "gpu/backend/native_window.h"
#include "gpu/backend/render_interface.h"
#include "gpu/backend/video_state.h"
#include "plume/plume_null.h"

namespace norvi::gpu::testing {

// Resets the renderer and makes the next device a null one whose calls
// the returned state records; the window reports width x height.
inline std::shared_ptr<plume::null::NullState> UseNullRenderer(uint32_t width, uint32_t height) {
  detail::ResetStateForTesting();
  auto state = std::make_shared<plume::null::NullState>();
  detail::SetInterfaceFactoryForTesting([state] { return plume::null::CreateNullInterface(state); });
  SetNativeWindowSource({[](plume::RenderWindow* w) {
                           w->window = 1;
                           return true;
                         },
                         [width, height](uint32_t* w, uint32_t* h) {
                           *w = width;
                           *h = height;
                           return true;
                         }});
  return state;
}

inline void StopNullRenderer() {
  detail::ResetStateForTesting();
  detail::SetInterfaceFactoryForTesting({});
  SetNativeWindowSource({});
}

}  // namespace norvi::gpu::testing
