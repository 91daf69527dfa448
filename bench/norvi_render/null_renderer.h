// The renderer over plume's null backend with a reserved guest space, made once per benchmark program.
#pragma once

#include <memory>

#include "gpu/backend/native_window.h"
#include "gpu/backend/render_interface.h"
#include "gpu/backend/video_state.h"
#include "gpu/guest/guest_memory.h"
#include "plume/plume_null.h"

namespace morvex::bench {

// Stands up the renderer without a GPU or a real window: the constructor installs the guest memory
// view, the null interface factory and a fixed 1280 x 720 window source, and only then creates the
// host device, whose result is kept in ok.
struct NullRenderer {
  NullRenderer() {
    using namespace norvi::gpu;
    guest::SetGuestMemory(space.view());
    auto state = std::make_shared<plume::null::NullState>();
    detail::SetInterfaceFactoryForTesting([state] { return plume::null::CreateNullInterface(state); });
    SetNativeWindowSource({[](plume::RenderWindow* w) {
                             w->window = 1;
                             return true;
                           },
                           [](uint32_t* w, uint32_t* h) {
                             *w = 1280;
                             *h = 720;
                             return true;
                           }});
    ok = Video::CreateHostDevice();
  }
  // Must outlive the renderer's use of guest memory, because the constructor registers a view of
  // it.
  norvi::gpu::guest::ReservedGuestSpace space;
  bool ok = false;
};

}  // namespace morvex::bench
