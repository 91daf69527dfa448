// Test window: an SDL2 window under X11 whose native handles feed the renderer's window source.
#pragma once

#include <cstdint>
#include <string>

struct SDL_Window;

namespace norvi::gpu::testing {

// Opens the window and hands its handles and pixel size to the renderer;
// an error text on failure. `window`, when given, receives the window.
std::string OpenRendererWindow(const char* title, uint32_t width, uint32_t height, bool resizable,
                               SDL_Window** window = nullptr);

// The one resizable window of a GPU test binary (the GPU environment opens
// it). Empty text on success.
std::string OpenTestWindow(uint32_t width, uint32_t height);
// Resizes it and waits until the X server has applied the size.
void ResizeTestWindow(uint32_t width, uint32_t height);
void PumpWindowEvents();

}  // namespace norvi::gpu::testing
