// What the application shell needs of the Direct3D-level renderer, in one
// place. The renderer lives in its own library (norvi_engine); the shell
// reaches it only through these.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rex/runtime.h"

namespace rex::ui {
class ImGuiDrawer;
class ImmediateDrawer;
class Window;
class WindowedAppContext;
}  // namespace rex::ui

namespace morvex::renderer_glue {

// The text of `morvex_renderer` ("default" when the key is unknown).
std::string RendererChoice();
// The renderer latch: decided on the first call. Any thread.
bool RendererActive();
// Turns the renderer off for this run while undecided.
void FallBackToDefault(const std::string& reason);
std::string FallbackReason();
// True when this build carries the title's shaders compiled in.
bool GameShadersBuiltIn();

// Start-up and shutdown, UI thread. `window` is the kit's main window the
// renderer presents into; it outlives the renderer.
void ConfigureRuntime(rex::RuntimeConfig& config);
bool StartRenderer(rex::ui::WindowedAppContext& context, rex::ui::Window* window,
                   std::function<rex::ui::ImGuiDrawer*()> drawer);
void ShutdownRenderer();
void OnWindowResized();
std::unique_ptr<rex::ui::ImmediateDrawer> CreateOverlayDrawer();
// Binds the title's Direct3D hooks to the runtime (guest memory, kernel
// exports, the title's routines) and to the render queue. Once, after the
// runtime is set up and before the title's first Direct3D call, with the
// renderer active; false when the runtime has no memory yet.
bool BindTitleDirect3D();
// The guest vertical-blank thread: started after BindTitleDirect3D,
// stopped before the renderer shuts down.
void StartVblank();
void StopVblank();

// One presented frame, RGBA, rows `stride` bytes apart.
struct RawImage {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stride = 0;
  std::vector<uint8_t> data;
};
// Waits up to `timeout_ms` for the next presented frame.
bool CaptureFrame(RawImage& image, uint32_t timeout_ms);

}  // namespace morvex::renderer_glue
