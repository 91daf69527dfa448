// Native render window: the window's native handles for the swap chain, and its size in pixels.
//
// The window belongs to the kit's UI layer. Until the kit hands its window
// over (SetNativeWindowSource, called by whoever owns the window, on the UI
// thread before the renderer starts), there is no window and the set-up
// stops at its first step.
#pragma once

#include <cstdint>
#include <functional>

#include "plume/plume_render_interface.h"

namespace rex::ui {
class Window;
}

namespace norvi::gpu {

struct NativeWindowSource {
  // Fills the handles of the first window; false when it has none.
  std::function<bool(plume::RenderWindow*)> handles;
  // The window's drawable size in pixels; false when unknown.
  std::function<bool(uint32_t*, uint32_t*)> pixel_size;
};

// Replaces the source; an empty source means no window.
void SetNativeWindowSource(NativeWindowSource source);

// The kit's main window as the source (UI thread; the window outlives the
// renderer). Null clears the source.
void UseKitWindow(rex::ui::Window* window);

bool GetNativeRenderWindow(plume::RenderWindow* window);
bool GetRenderWindowPixelSize(uint32_t* width, uint32_t* height);

}  // namespace norvi::gpu
