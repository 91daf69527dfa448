// Stand-in for the recompilation kit's own GPU path, reduced to what this
// build shows: a black frame with the dialog layer drawn over it, through
// Vulkan. There is no emulation of the guest GPU behind it.
#pragma once

#include <memory>
#include <string>

#include "rex/ui/immediate_drawer.h"

namespace rex::ui {
class Window;
}

namespace rex {

class Presenter : public ui::ImmediateDrawer {
 public:
  // UI thread. Null with a reason in `error` when Vulkan or the window's
  // surface is not available.
  static std::unique_ptr<Presenter> Create(ui::Window* window, std::string* error);
  ~Presenter() override = default;

  // UI thread: clears the window to black, draws the UI pass recorded
  // since the last present (if any) and presents. False when the frame
  // could not be shown (the swap chain is rebuilt on the next call).
  virtual bool Present() = 0;
  // Number of frames presented so far.
  virtual uint64_t presented_frames() const = 0;
};

}  // namespace rex
