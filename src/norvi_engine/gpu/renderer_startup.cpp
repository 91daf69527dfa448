// Renderer start-up, present pump and shutdown.
#include "gpu/renderer_startup.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "gpu/backend/native_window.h"
#include "gpu/backend/present.h"
#include "gpu/backend/video_state.h"
#include "gpu/overlay/overlay_layer.h"
#include "rex/logging.h"
#include "rex/ui/imgui_drawer.h"
#include "rex/ui/windowed_app_context.h"

namespace norvi::gpu {
namespace {

// Brings the renderer up, keeps the overlay drawn and presented at a steady pace, and takes it
// down again. A background thread posts a drawing step to the UI thread about every 16 ms, and
// that step draws the dialogs, or clears the overlay, and then presents. The two atomic flags are
// what the threads share: one ends the loop, the other keeps steps from piling up.
struct OverlayPump {
  std::thread thread;                // UI thread only
  std::atomic<bool> stop{true};
  std::atomic<bool> busy{false};
  ~OverlayPump() {
    stop.store(true);
    if (thread.joinable()) thread.join();
  }
};
OverlayPump g_pump;

void StopPump() {
  g_pump.stop.store(true);
  if (g_pump.thread.joinable()) g_pump.thread.join();
}

void PumpLoop(rex::ui::WindowedAppContext* context, DrawerGetter drawer) {
  while (!g_pump.stop.load(std::memory_order_acquire)) {
    // At most one step is queued or running. If the UI thread is slower than the pump, the pump
    // skips a turn and tries again after its sleep.
    if (!g_pump.busy.exchange(true)) {
      context->CallInUIThreadDeferred([drawer] {
        detail::PumpDrawStep(drawer);
        g_pump.busy.store(false, std::memory_order_release);
      });
    }
    std::this_thread::sleep_for(std::chrono::nanoseconds(16000000));
  }
}

}  // namespace

void ConfigureRuntime(rex::RuntimeConfig& config) {
  config.graphics_factory = nullptr;
  config.gpu_plugin.clear();
}

std::unique_ptr<OverlayDrawer> CreateOverlayDrawer() { return std::make_unique<OverlayDrawer>(); }

bool StartRenderer(rex::ui::WindowedAppContext& context, DrawerGetter drawer) {
  if (!Video::CreateHostDevice()) {
    REX_ERROR(rex::LogGpu(), "Renderer initialisation failed");
    return false;
  }
  REX_INFO(rex::LogGpu(), "Renderer: host device ready; starting the overlay and the present pump");
  rex::ui::WindowedAppContext* ui = &context;
  if (!overlay::Start([ui](std::function<void()> work) { ui->CallInUIThreadDeferred(std::move(work)); })) {
    REX_WARN(rex::LogGpu(), "Overlay input unavailable: no game window");
  }
  Video::SetOverlayHook([](plume::RenderCommandList* list, plume::RenderFramebuffer* fb, uint32_t w, uint32_t h) {
    OverlayDrawer::DrawLatestLocked(list, fb, w, h);
  });
  // Assigning to a std::thread that is still joinable ends the process, so an earlier pump must be
  // joined first.
  StopPump();
  g_pump.stop.store(false);
  g_pump.busy.store(false);
  g_pump.thread = std::thread(PumpLoop, ui, std::move(drawer));
  REX_INFO(rex::LogGpu(), "Renderer: presenting");
  return true;
}

void OnWindowResized() { Video::RequestResize(); }

void ShutdownRenderer() {
  // The pump goes first, so it posts no new step while the overlay and the video side are wound
  // down.
  StopPump();
  overlay::Stop();
  Video::BeginShutdown();
}

namespace detail {

void PumpDrawStep(const DrawerGetter& getter) {
  rex::ui::ImGuiDrawer* drawer = getter();  // an empty getter throws std::bad_function_call
  uint32_t w = 0, h = 0;
  if (drawer && drawer->HasDialogs() && GetRenderWindowPixelSize(&w, &h) && w != 0 && h != 0) {
    const uint64_t before = OverlayDrawer::FramesRecorded();
    drawer->Draw(w, h);
    // An unchanged count means that Draw recorded nothing, and the previous overlay would
    // otherwise stay on screen.
    if (OverlayDrawer::FramesRecorded() == before) OverlayDrawer::ClearLatest();
  } else {
    OverlayDrawer::ClearLatest();
  }
  presentation::PresentOverlayOnly();
}

bool PumpRunning() { return g_pump.thread.joinable() && !g_pump.stop.load(); }

}  // namespace detail

}  // namespace norvi::gpu
