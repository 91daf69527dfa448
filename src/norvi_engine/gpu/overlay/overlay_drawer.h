// Overlay drawer: the kit's immediate drawer, recorded on the UI thread and drawn inside each present.
//
// Recording (CreateTexture, Begin ... End, FramesRecorded, ClearLatest) runs
// on the UI thread. DrawLatestLocked runs on the presenting thread with the
// renderer state mutex held. A published frame is immutable and shared by
// reference counting; the latest-frame lock guards only the reference.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "plume/plume_render_interface.h"
#include "rex/ui/immediate_drawer.h"

namespace norvi::gpu {

struct OverlayTextureData {
  uint32_t width = 0, height = 0;
  uint32_t sampler_index = 0;  // 0 linear clamp, 1 point clamp
  std::vector<uint8_t> pixels;  // RGBA; released once uploaded
  std::unique_ptr<plume::RenderTexture> texture;
  std::unique_ptr<plume::RenderTextureView> view;
  int32_t slot = -1;
  bool creation_failed = false;
  ~OverlayTextureData();
};

class OverlayTexture : public rex::ui::ImmediateTexture {
 public:
  OverlayTexture(uint32_t width, uint32_t height, std::shared_ptr<OverlayTextureData> data)
      : rex::ui::ImmediateTexture(width, height), data(std::move(data)) {}
  std::shared_ptr<OverlayTextureData> data;
};

class OverlayDrawer : public rex::ui::ImmediateDrawer {
 public:
  struct Frame {
    uint32_t target_width = 0, target_height = 0;
    float scale[2] = {0, 0};
    float translate[2] = {-1.0f, 1.0f};
    std::vector<rex::ui::ImmediateVertex> vertices;
    std::vector<uint16_t> indices;
    struct Batch {
      uint32_t first_vertex = 0, vertex_count = 0, first_index = 0, index_count = 0;
    };
    std::vector<Batch> batches;
    struct DrawCall {
      uint32_t batch = 0;
      bool lines = false;
      uint32_t count = 0, first_index = 0, base_vertex = 0;
      int32_t left = 0, top = 0, right = 0, bottom = 0;
      std::shared_ptr<OverlayTextureData> texture;
    };
    std::vector<DrawCall> draws;
  };

  OverlayDrawer() = default;
  ~OverlayDrawer() override;

  std::unique_ptr<rex::ui::ImmediateTexture> CreateTexture(uint32_t width, uint32_t height, rex::ui::ImmediateTextureFilter filter,
                                                           bool repeat, const uint8_t* data) override;
  void Begin(rex::ui::UIDrawContext& context, float coordinate_width, float coordinate_height) override;
  void BeginDrawBatch(const rex::ui::ImmediateDrawBatch& batch) override;
  void Draw(const rex::ui::ImmediateDraw& draw) override;
  void EndDrawBatch() override;
  void End() override;

  static uint64_t FramesRecorded();
  static bool HasLatest();
  static void ClearLatest();
  // The latest published frame (tests).
  static std::shared_ptr<const Frame> Latest();

  static void DrawLatestLocked(plume::RenderCommandList* list, plume::RenderFramebuffer* framebuffer, uint32_t width, uint32_t height);

  // A draw call's scissor in framebuffer pixels; false when empty.
  static bool ScaleScissor(const Frame::DrawCall& call, float scale_x, float scale_y, uint32_t width, uint32_t height,
                           plume::RenderRect* out);

 private:
  std::unique_ptr<Frame> frame_;
};

}  // namespace norvi::gpu
