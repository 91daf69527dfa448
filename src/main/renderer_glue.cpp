// The application shell's view of the renderer, for a build without it.
#include "main/renderer_glue.h"

#include <atomic>
#include <mutex>

#include "rex/cvar.h"
#include "rex/logging.h"
#include "rex/ui/immediate_drawer.h"

namespace morvex::renderer_glue {
namespace {
std::atomic<int> g_latch{0};  // 0 undecided, 1 active, -1 off
std::mutex g_reason_mutex;
std::string g_reason;  // guarded by g_reason_mutex

void SetReason(const std::string& reason) {
  std::lock_guard lock(g_reason_mutex);
  g_reason = reason;
}
}  // namespace

std::string RendererChoice() {
  std::optional<std::string> v = rex::cvar::Query("morvex_renderer");
  return v ? *v : std::string("default");
}

bool RendererActive() {
  int v = g_latch.load(std::memory_order_acquire);
  if (v != 0) return v > 0;
  // Without the renderer in the program, "norvi" cannot be honoured.
  int decided = -1;
  if (RendererChoice() == "norvi") SetReason("the Norvi renderer is not part of this build");
  g_latch.compare_exchange_strong(v, decided, std::memory_order_acq_rel);
  return g_latch.load(std::memory_order_acquire) > 0;
}

void FallBackToDefault(const std::string& reason) {
  int expected = 0;
  if (g_latch.compare_exchange_strong(expected, -1, std::memory_order_acq_rel)) {
    SetReason(reason);
  } else {
    REX_INFO(rex::LogCore(), "Renderer already decided; fallback not applied: {}", reason);
  }
}

std::string FallbackReason() {
  std::lock_guard lock(g_reason_mutex);
  return g_reason;
}

bool GameShadersBuiltIn() { return false; }

void ConfigureRuntime(rex::RuntimeConfig& config) {
  config.graphics_factory = nullptr;
  config.gpu_plugin.clear();
}
bool StartRenderer(rex::ui::WindowedAppContext&, std::function<rex::ui::ImGuiDrawer*()>) { return false; }
void ShutdownRenderer() {}
void OnWindowResized() {}
std::unique_ptr<rex::ui::ImmediateDrawer> CreateOverlayDrawer() { return nullptr; }
void StartVblank() {}
void StopVblank() {}
bool CaptureFrame(RawImage&, uint32_t) { return false; }

}  // namespace morvex::renderer_glue
