// Tables of resolve draws: the entries written where tables are checked whole, and the unsigned-integer texture that fills a depth resolve's stencil table.
#include "gpu/backend/render_interface.h"
#include "gpu/backend/video_state.h"
#include "gpu/render/resolves.h"

namespace norvi::gpu {
namespace {

struct NullStencil {
  std::unique_ptr<plume::RenderTexture> texture;
  std::unique_ptr<plume::RenderTextureView> view;
};

// Kept to the end of the process; dropped at the device's teardown.
NullStencil& Stencil() {
  static NullStencil* n = new NullStencil;
  return *n;
}

}  // namespace

bool NullStencilLocked(plume::RenderTexture*& texture, plume::RenderTextureView*& view) {
  VideoState& s = State();
  NullStencil& n = Stencil();
  plume::RenderCommandList* list = Video::CommandListLocked();
  if (!n.texture) {
    if (list == nullptr) return false;
    n.texture = s.device->createTexture(plume::RenderTextureDesc::Texture2D(1, 1, 1, plume::RenderFormat::R8_UINT));
    if (!TextureMade(s.device.get(), n.texture.get())) {
      n.texture.reset();
      return false;
    }
    n.view = n.texture->createTextureView(plume::RenderTextureViewDesc::Texture2D(plume::RenderFormat::R8_UINT));
    if (!n.view) {
      n.texture.reset();
      return false;
    }
    // Never read: only its layout has to match the tables'.
    list->barriers(plume::RenderBarrierStage::GRAPHICS, {n.texture.get(), plume::RenderTextureLayout::SHADER_READ});
  }
  texture = n.texture.get();
  view = n.view.get();
  return true;
}

void FillTable(VideoState& s, plume::RenderDescriptorSet* set, plume::RenderTexture* texture, plume::RenderTextureView* view) {
  for (uint32_t i = 1; i < s.texture_table_size; ++i) set->setTexture(i, texture, plume::RenderTextureLayout::SHADER_READ, view);
}

void DropResolveObjectsLocked() {
  NullStencil& n = Stencil();
  n.view.reset();
  n.texture.reset();
  DropResolveMipObjectsLocked();
}

}  // namespace norvi::gpu
