// The application shell's view of the renderer: thin calls into norvi_engine.
#include "main/renderer_glue.h"

#include "gpu/backend/frame_capture.h"
#include "gpu/backend/native_window.h"
#include "gpu/d3d/render_queue_binding.h"
#include "gpu/d3d/shader_library.h"
#include "gpu/guest/kit_glue.h"
#include "gpu/render/draw_translation.h"
#include "gpu/renderer_choice.h"
#include "gpu/renderer_startup.h"
#include "rex/cvar.h"
#include "rex/ui/immediate_drawer.h"
#include "vblank/vblank.h"

namespace morvex::renderer_glue {

std::string RendererChoice() {
  // A missing setting counts as "default", so callers can compare names without a separate check.
  std::optional<std::string> v = rex::cvar::Query("morvex_renderer");
  return v ? *v : std::string("default");
}

bool RendererActive() {
  // Zero means the answer is not settled yet, and LatchActive supplies it; above zero is on, below
  // zero is off. Once it is set, a call costs just this atomic load.
  const int8_t v = quelm::norvi_gpu::detail::g_active.load(std::memory_order_acquire);
  if (v != 0) return v > 0;
  return quelm::norvi_gpu::detail::LatchActive();
}

void FallBackToDefault(const std::string& reason) { quelm::norvi_gpu::FallBackToDefault(reason); }

std::string FallbackReason() { return quelm::norvi_gpu::FallbackReason(); }

bool GameShadersBuiltIn() { return norvi::gpu::GameShadersBuiltIn(); }

void ConfigureRuntime(rex::RuntimeConfig& config) { norvi::gpu::ConfigureRuntime(config); }

bool StartRenderer(rex::ui::WindowedAppContext& context, rex::ui::Window* window,
                   std::function<rex::ui::ImGuiDrawer*()> drawer) {
  // The device set-up takes its surface from this window.
  norvi::gpu::UseKitWindow(window);
  return norvi::gpu::StartRenderer(context, std::move(drawer));
}

void ShutdownRenderer() { norvi::gpu::ShutdownRenderer(); }

void OnWindowResized() { norvi::gpu::OnWindowResized(); }

std::unique_ptr<rex::ui::ImmediateDrawer> CreateOverlayDrawer() { return norvi::gpu::CreateOverlayDrawer(); }

// Joins the title's Direct3D calls to the renderer in two steps: the glue first, and the queue
// just when that worked. On false the queue stays unbound, and OnPostSetup then does not start the
// vblank.
bool BindTitleDirect3D() {
  if (!norvi::gpu::kit::InstallKitGlue()) return false;
  norvi::gpu::BindRenderQueue();
  return true;
}

void StartVblank() { morvex::norvi_vblank::Start(); }
void StopVblank() { morvex::norvi_vblank::Stop(); }

bool CaptureFrame(RawImage& image, uint32_t timeout_ms) {
  norvi::gpu::RawImage captured;
  // The frame lands in a local first, so on failure the caller's image is left as it was.
  if (!norvi::gpu::CaptureFrame(captured, static_cast<int32_t>(timeout_ms))) return false;
  image.width = captured.width;
  image.height = captured.height;
  image.stride = captured.stride;
  // The local is not used again, so its pixel data can be handed over by a move.
  image.data = std::move(captured.data);
  return true;
}

}  // namespace morvex::renderer_glue
