// Test window: an SDL2 window under X11 whose native handles feed the renderer's window source.
#include "test_window.h"

#include <SDL.h>
#include <SDL_syswm.h>

#include "gpu/backend/native_window.h"

namespace norvi::gpu::testing {

// `*window` is written and the renderer's source installed only once the window exists, so a
// failed call leaves both as they were.
std::string OpenRendererWindow(const char* title, uint32_t width, uint32_t height, bool resizable,
                               SDL_Window** window) {
  if (SDL_Init(SDL_INIT_VIDEO) != 0) return std::string("SDL_Init: ") + SDL_GetError();
  const Uint32 flags = SDL_WINDOW_SHOWN | (resizable ? SDL_WINDOW_RESIZABLE : 0);
  SDL_Window* w = SDL_CreateWindow(title, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, int(width),
                                   int(height), flags);
  if (w == nullptr) return std::string("SDL_CreateWindow: ") + SDL_GetError();
  if (window != nullptr) *window = w;
  // Both callbacks hold the window pointer by value, so they outlive this call but must not run
  // after the window is destroyed.
  SetNativeWindowSource({[w](plume::RenderWindow* out) {
                           SDL_SysWMinfo info;
                           // SDL_GetWindowWMInfo checks the caller's version and fails when it is
                           // not filled in.
                           SDL_VERSION(&info.version);
                           // The x11 handles are meaningful only under the X11 subsystem; under
                           // another, such as Wayland, `out` stays untouched.
                           if (!SDL_GetWindowWMInfo(w, &info) || info.subsystem != SDL_SYSWM_X11) return false;
                           out->display = info.info.x11.display;
                           out->window = static_cast<uint64_t>(info.info.x11.window);
                           return true;
                         },
                         [w](uint32_t* out_width, uint32_t* out_height) {
                           int x = 0, y = 0;
                           SDL_GetWindowSizeInPixels(w, &x, &y);
                           *out_width = static_cast<uint32_t>(x);
                           *out_height = static_cast<uint32_t>(y);
                           return true;
                         }});
  return std::string();
}

namespace {
SDL_Window* g_window = nullptr;
}

std::string OpenTestWindow(uint32_t width, uint32_t height) {
  return OpenRendererWindow("norvi test", width, height, true, &g_window);
}

void PumpWindowEvents() {
  SDL_Event e;
  // The events are dropped, but polling is what makes SDL take in pending window changes.
  while (SDL_PollEvent(&e)) {
  }
}

// Needs the window from OpenTestWindow. The size is checked up to 50 times, 20 ms apart, so one
// that never arrives ends the wait after about a second, without an error.
void ResizeTestWindow(uint32_t width, uint32_t height) {
  SDL_SetWindowSize(g_window, int(width), int(height));
  // Let the X server apply it before the surface is asked for its size.
  for (int i = 0; i < 50; ++i) {
    PumpWindowEvents();
    int x = 0, y = 0;
    SDL_GetWindowSizeInPixels(g_window, &x, &y);
    if (x == int(width) && y == int(height)) break;
    SDL_Delay(20);
  }
  SDL_Delay(50);
  PumpWindowEvents();
}

}  // namespace norvi::gpu::testing
