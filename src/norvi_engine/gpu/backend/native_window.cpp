// Native render window: the window source and the lookups the set-up makes.
#include "gpu/backend/native_window.h"

#include <mutex>

#include "rex/logging.h"
#include "rex/ui/window.h"

namespace norvi::gpu {
namespace {
// Holds one process-wide pair of callbacks that give the window's native handles and its pixel
// size, replaced as a whole under a mutex. The lookups copy the callback they need under that
// mutex and call it only after letting the mutex go, so a callback may itself set a new source
// without deadlock. While no source is set both lookups fail, the handle lookup with a logged
// error and the size lookup silently.
std::mutex g_mutex;
NativeWindowSource g_source;
}  // namespace

void SetNativeWindowSource(NativeWindowSource source) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_source = std::move(source);
}

void UseKitWindow(rex::ui::Window* window) {
  if (window == nullptr) {
    SetNativeWindowSource({});
    return;
  }
  SetNativeWindowSource({[window](plume::RenderWindow* out) {
                           out->display = window->native_display();
                           out->window = reinterpret_cast<uint64_t>(window->native_handle());
                           // A zero handle reports failure, but out has been written by then, so
                           // its content counts only when this returns true.
                           return out->window != 0;
                         },
                         [window](uint32_t* width, uint32_t* height) {
                           *width = window->GetPixelWidth();
                           *height = window->GetPixelHeight();
                           return *width != 0 || *height != 0;
                         }});
}

bool GetNativeRenderWindow(plume::RenderWindow* window) {
  std::function<bool(plume::RenderWindow*)> handles;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    handles = g_source.handles;
  }
#if defined(__APPLE__)
  if (!handles) {
    REX_ERROR(rex::LogGpu(), "No SDL window for the Metal surface");
    return false;
  }
  if (!handles(window)) {
    REX_ERROR(rex::LogGpu(), "No NSWindow / CAMetalLayer for the SDL window");
    return false;
  }
  REX_INFO(rex::LogGpu(), "Vulkan surface on the window's CAMetalLayer (MoltenVK)");
#else
  if (!handles) {
    REX_ERROR(rex::LogGpu(), "No SDL window for the Vulkan surface");
    return false;
  }
  if (!handles(window)) {
    REX_ERROR(rex::LogGpu(), "No X11 window for the SDL window");
    return false;
  }
  REX_INFO(rex::LogGpu(), "Vulkan surface on the window's X11 window");
#endif
  return true;
}

bool GetRenderWindowPixelSize(uint32_t* width, uint32_t* height) {
  std::function<bool(uint32_t*, uint32_t*)> size;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    size = g_source.pixel_size;
  }
  if (!size) return false;
  // The callback fills locals, so the caller's two values stay untouched when it reports no size.
  uint32_t w = 0, h = 0;
  if (!size(&w, &h)) return false;
  *width = w;
  *height = h;
  return true;
}

}  // namespace norvi::gpu
