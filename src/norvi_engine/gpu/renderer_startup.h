// Renderer start-up, present pump and shutdown: what the application's hooks call while the renderer is active.
//
// Every function here runs on the UI thread. The pump's own thread only
// sleeps, posts one drawing step at a time to the UI thread and reads its
// flags.
#pragma once

#include <functional>
#include <memory>

#include "gpu/overlay/overlay_drawer.h"
#include "rex/runtime.h"

namespace rex::ui {
class ImGuiDrawer;
class WindowedAppContext;
}  // namespace rex::ui

namespace norvi::gpu {

using DrawerGetter = std::function<rex::ui::ImGuiDrawer*()>;

// The kit then creates no graphics system and loads no GPU plug-in.
void ConfigureRuntime(rex::RuntimeConfig& config);
// The kit's immediate drawer while the renderer is active.
std::unique_ptr<OverlayDrawer> CreateOverlayDrawer();
// True when the host device is ready and the pump runs. A second call
// stops and joins the first pump before starting the next.
bool StartRenderer(rex::ui::WindowedAppContext& context, DrawerGetter drawer);
// The swap chain is rebuilt at the next present.
void OnWindowResized();
void ShutdownRenderer();

namespace detail {
// The pump's drawing step, as posted to the UI thread (tests run it directly).
void PumpDrawStep(const DrawerGetter& drawer);
bool PumpRunning();
}  // namespace detail

}  // namespace norvi::gpu
