// Test window: an SDL2 window under X11 whose native handles feed the renderer's window source.
#include <SDL.h>

#include <string>

#include "test_window.h"

namespace norvi::gpu::testing {
namespace {
SDL_Window* g_window = nullptr;
}

std::string OpenPresentWindow(uint32_t width, uint32_t height) {
  return OpenRendererWindow("norvi present test", width, height, true, &g_window);
}

void PumpWindowEvents() {
  SDL_Event e;
  while (SDL_PollEvent(&e)) {
  }
}

void ResizePresentWindow(uint32_t width, uint32_t height) {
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
