// Stand-in for the recompilation kit's immediate-drawer interface: the 2D
// batches the dialog layer draws, for whichever presenter shows them.
#pragma once

#include <cstdint>
#include <memory>

namespace rex::ui {

// The render target a UI pass draws into.
struct UIDrawContext {
  uint32_t render_target_width = 0;
  uint32_t render_target_height = 0;
};

class ImmediateTexture {
 public:
  ImmediateTexture(uint32_t width, uint32_t height) : width(width), height(height) {}
  virtual ~ImmediateTexture() = default;
  const uint32_t width;
  const uint32_t height;
};

// 20 bytes: position, texture coordinates, colour (RGBA bytes, red first).
struct ImmediateVertex {
  float x, y;
  float u, v;
  uint32_t color;
};
static_assert(sizeof(ImmediateVertex) == 20);

struct ImmediateDrawBatch {
  const ImmediateVertex* vertices = nullptr;
  int vertex_count = 0;
  const uint16_t* indices = nullptr;
  int index_count = 0;
};

enum class ImmediatePrimitiveType : uint32_t { kLines = 0, kTriangles = 1 };
enum class ImmediateTextureFilter : uint32_t { kNearest = 0, kLinear = 1 };

struct ImmediateDraw {
  ImmediatePrimitiveType primitive_type = ImmediatePrimitiveType::kTriangles;
  uint32_t count = 0;         // elements (indices when the batch has them)
  uint32_t index_offset = 0;  // first index
  uint32_t base_vertex = 0;
  ImmediateTexture* texture = nullptr;  // null: untextured
  bool scissor = false;
  // In the coordinate space given to Begin.
  float scissor_left = 0, scissor_top = 0, scissor_width = 0, scissor_height = 0;
};

// UI thread only, between the presenter's passes.
class ImmediateDrawer {
 public:
  virtual ~ImmediateDrawer() = default;
  // Null when the size is 0 or `data` (width x height x 4 bytes) is null.
  virtual std::unique_ptr<ImmediateTexture> CreateTexture(uint32_t width, uint32_t height,
                                                          ImmediateTextureFilter filter,
                                                          bool repeat, const uint8_t* data) = 0;
  // One UI pass in a coordinate space of `coordinate_width` x `..._height`.
  virtual void Begin(UIDrawContext& context, float coordinate_width, float coordinate_height) {
    context_ = &context;
    coordinate_width_ = coordinate_width;
    coordinate_height_ = coordinate_height;
  }
  virtual void BeginDrawBatch(const ImmediateDrawBatch& batch) = 0;
  virtual void Draw(const ImmediateDraw& draw) = 0;
  virtual void EndDrawBatch() = 0;
  virtual void End() { context_ = nullptr; }
  virtual void OnLeavePresenter() {}
  virtual void OnEnterPresenter() {}

 protected:
  // The draw's scissor in render-target pixels (the whole target without
  // one). False when it is empty or the pass has no target.
  bool ScissorToRenderTarget(const ImmediateDraw& draw, uint32_t* left, uint32_t* top,
                             uint32_t* width, uint32_t* height) const;
  UIDrawContext* context_ = nullptr;
  float coordinate_width_ = 0;
  float coordinate_height_ = 0;
};

}  // namespace rex::ui
