// Stand-in for the recompilation kit's immediate-drawer interface.
#include "rex/ui/immediate_drawer.h"

#include <algorithm>
#include <cmath>

namespace rex::ui {

// Turns a draw's scissor from UI coordinates into whole target pixels, and returns false when
// there is no target or the clipped area is empty, so that the caller can drop the draw.
bool ImmediateDrawer::ScissorToRenderTarget(const ImmediateDraw& draw, uint32_t* left,
                                            uint32_t* top, uint32_t* width,
                                            uint32_t* height) const {
  if (context_ == nullptr || context_->render_target_width == 0 ||
      context_->render_target_height == 0) {
    return false;
  }
  const uint32_t tw = context_->render_target_width, th = context_->render_target_height;
  if (!draw.scissor || coordinate_width_ <= 0 || coordinate_height_ <= 0) {
    *left = 0, *top = 0, *width = tw, *height = th;
    return true;
  }
  const float sx = tw / coordinate_width_, sy = th / coordinate_height_;
  // Near edges round down and far edges up, so partly covered pixels stay in: at scale 1.5, left 3
  // and width 4 span 4.5 to 10.5, giving pixel 4 and width 7.
  const float l = std::clamp(std::floor(draw.scissor_left * sx), 0.0f, float(tw));
  const float t = std::clamp(std::floor(draw.scissor_top * sy), 0.0f, float(th));
  const float r = std::clamp(std::ceil((draw.scissor_left + draw.scissor_width) * sx), 0.0f, float(tw));
  const float b = std::clamp(std::ceil((draw.scissor_top + draw.scissor_height) * sy), 0.0f, float(th));
  if (r <= l || b <= t) return false;
  *left = uint32_t(l), *top = uint32_t(t), *width = uint32_t(r - l), *height = uint32_t(b - t);
  return true;
}

}  // namespace rex::ui
