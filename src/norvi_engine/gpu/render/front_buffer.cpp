// The front buffer each present shows: the host texture a resolve wrote for the guest's front-buffer texture.
#include "gpu/draw_types.h"
#include "gpu/render/textures.h"

namespace norvi::gpu {

bool FrontBufferWrittenLocked(uint32_t address) {
  const HostTexture* t = FindHostTextureLocked(address);
  return t && t->texture && t->resolve_destination && t->written;
}

PresentImage FrontBufferImageLocked(uint32_t address) {
  HostTexture* t = FindHostTextureLocked(address);
  PresentImage image;
  if (t == nullptr || !t->texture || t->slot == ~0u) return image;
  image.texture = t->texture.get();
  image.layout = &t->layout;
  image.slot = static_cast<int32_t>(t->slot);
  image.width = t->scaled_width;
  image.height = t->scaled_height;
  image.shown_width = ScaleSize(t->width, t->scale);
  image.shown_height = ScaleSize(t->height, t->scale);
  return image;
}

}  // namespace norvi::gpu
