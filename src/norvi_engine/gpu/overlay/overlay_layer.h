// Overlay dialog layer: the renderer's own dialogs, drawn by every present after the kit's overlay.
//
// Idle in this program: its input never starts and nothing registers a
// dialog or fills its texture requests and draw list, so DrawLocked draws
// nothing. AddDialog/RemoveDialog may run on any thread; DrawLocked needs
// the renderer state mutex.
#pragma once

#include <cstdint>
#include <functional>

#include "plume/plume_render_interface.h"

namespace norvi::gpu::overlay {

class Dialog {
 public:
  virtual ~Dialog() = default;
};

using Poster = std::function<void(std::function<void()>)>;

// Always false: there is no game window for the layer's input.
bool Start(Poster poster);
void Stop();
void AddDialog(Dialog* dialog);
void RemoveDialog(Dialog* dialog);
// Dialogs registered (tests).
size_t DialogCount();
void DrawLocked(plume::RenderCommandList* list, uint32_t width, uint32_t height);

}  // namespace norvi::gpu::overlay
