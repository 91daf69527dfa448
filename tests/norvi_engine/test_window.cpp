// Test window: an SDL2 window under X11 whose native handles feed the renderer's window source.
#include <SDL.h>
#include <SDL_syswm.h>

#include <string>

#include "gpu/backend/native_window.h"

namespace norvi::gpu::testing {

// Opens a 320 by 240 window and registers two callbacks that give the renderer its X11 handles and
// its size in pixels. An empty string means success; otherwise the text names the SDL call that
// failed. Both callbacks keep the raw window pointer, so the window must outlive them.
std::string OpenTestWindow() {
  if (SDL_Init(SDL_INIT_VIDEO) != 0) return std::string("SDL_Init: ") + SDL_GetError();
  SDL_Window* w = SDL_CreateWindow("norvi test", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 320, 240, SDL_WINDOW_SHOWN);
  if (w == nullptr) return std::string("SDL_CreateWindow: ") + SDL_GetError();
  SetNativeWindowSource({[w](plume::RenderWindow* out) {
                           SDL_SysWMinfo info;
                           // SDL_GetWindowWMInfo needs the caller's version filled in first.
                           SDL_VERSION(&info.version);
                           // info.info is a union, so its x11 member is valid only after this
                           // subsystem test.
                           if (!SDL_GetWindowWMInfo(w, &info) || info.subsystem != SDL_SYSWM_X11) return false;
                           out->display = info.info.x11.display;
                           out->window = static_cast<uint64_t>(info.info.x11.window);
                           return true;
                         },
                         [w](uint32_t* width, uint32_t* height) {
                           int x = 0, y = 0;
                           SDL_GetWindowSizeInPixels(w, &x, &y);
                           *width = static_cast<uint32_t>(x);
                           *height = static_cast<uint32_t>(y);
                           return true;
                         }});
  return std::string();
}

}  // namespace norvi::gpu::testing
