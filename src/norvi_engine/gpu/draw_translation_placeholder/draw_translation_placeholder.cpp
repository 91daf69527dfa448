// Placeholders of the draw-translation services the renderer foundation calls that have not landed yet.
//
// A target of its own that the program links until the draw translation
// replaces them; each does what its callers rely on and no more. Nothing
// here is weak: a second definition of any of these names fails the link.
#include "gpu/render/draw_translation.h"

namespace norvi::gpu {

namespace detail {
void CompleteMemExportsLocked(uint32_t) {}
}  // namespace detail

}  // namespace norvi::gpu
