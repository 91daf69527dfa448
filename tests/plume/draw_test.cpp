// plume's Vulkan backend on both software drivers: indexed draws with 16- and 32-bit indices, a base vertex, dynamic constant offsets and
// counted viewports; a set written between the draws of one recording.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dynamic_colour_frag.h"
#include "indexed_points_vert.h"
#include "headless_plume.h"

namespace {

// Points of indexed_points.vert coloured by dynamic_colour.frag's set 0,
// into an RGBA8 target: the layout of that one set and the pipeline.
template <typename Base>
class PointDraws : public Base {
 protected:
  struct Points {
    std::unique_ptr<plume::RenderPipelineLayout> layout;
    std::unique_ptr<plume::RenderShader> vs, ps;
    std::unique_ptr<plume::RenderPipeline> pipeline;
  };
  Points MakePoints(const plume::RenderDescriptorSetDesc& set_desc) {
    plume::RenderDevice* device = this->device_.get();
    Points p;
    plume::RenderPipelineLayoutDesc layout_desc;
    layout_desc.descriptorSetDescs = &set_desc;
    layout_desc.descriptorSetDescsCount = 1;
    p.layout = device->createPipelineLayout(layout_desc);
    p.vs = device->createShader(indexed_points_vert, sizeof(indexed_points_vert), "main", plume::RenderShaderFormat::SPIRV);
    p.ps = device->createShader(dynamic_colour_frag, sizeof(dynamic_colour_frag), "main", plume::RenderShaderFormat::SPIRV);
    if (!p.layout || !p.vs || !p.ps) return p;
    plume::RenderGraphicsPipelineDesc pd;
    pd.pipelineLayout = p.layout.get();
    pd.vertexShader = p.vs.get();
    pd.pixelShader = p.ps.get();
    pd.renderTargetCount = 1;
    pd.renderTargetFormat[0] = plume::RenderFormat::R8G8B8A8_UNORM;
    pd.primitiveTopology = plume::RenderPrimitiveTopology::POINT_LIST;
    p.pipeline = device->createGraphicsPipeline(pd);
    return p;
  }
  // Begins the list with the target cleared to zeros and the points' layout
  // and pipeline set.
  void Begin(const typename Base::ColourTarget& target, const Points& points) {
    plume::RenderCommandList* list = this->list_.get();
    list->begin();
    list->barriers(plume::RenderBarrierStage::GRAPHICS, {target.texture.get(), plume::RenderTextureLayout::COLOR_WRITE});
    list->setFramebuffer(target.framebuffer.get());
    const float clear[4] = {0, 0, 0, 0};
    list->clearColor(0, clear);
    list->setGraphicsPipelineLayout(points.layout.get());
    list->setPipeline(points.pipeline.get());
  }
  // Copies the width x 1 target into `readback` and runs the list.
  void ReadRow(const typename Base::ColourTarget& target, plume::RenderBuffer* readback, uint32_t width) {
    plume::RenderCommandList* list = this->list_.get();
    list->setFramebuffer(nullptr);
    list->barriers(plume::RenderBarrierStage::COPY, {target.texture.get(), plume::RenderTextureLayout::COPY_SOURCE});
    list->copyTextureRegion(
        plume::RenderTextureCopyLocation::PlacedFootprint(readback, plume::RenderFormat::R8G8B8A8_UNORM, width, 1, 1, width, 0),
        plume::RenderTextureCopyLocation::Subresource(target.texture.get()));
    this->Run();
  }
};

using PlumeDraw = PointDraws<morvex_test::HeadlessPlume<>>;
using PlumeDrawValidated = PointDraws<morvex_test::ValidatedPlume<>>;

TEST_F(PlumeDraw, IndexedPointsReadTheirIndicesAndTheDynamicOffsetsColour) {
  plume::RenderDevice* device = device_.get();
  plume::RenderCommandList* list = list_.get();

  constexpr uint32_t W = 4;
  const ColourTarget target = MakeColourTarget(W, 1);
  ASSERT_NE(nullptr, target.texture);
  ASSERT_NE(nullptr, target.framebuffer);

  // Red at offset 0, blue at 256.
  auto constants = device->createBuffer(plume::RenderBufferDesc::UploadBuffer(512, plume::RenderBufferFlag::CONSTANT));
  float* c = static_cast<float*>(constants->map());
  ASSERT_NE(nullptr, c);
  const float red[4] = {1, 0, 0, 1}, blue[4] = {0, 0, 1, 1};
  std::memcpy(c, red, 16);
  std::memcpy(c + 64, blue, 16);
  // 16-bit indices 1, 3 at 0; a 32-bit index 0 at 16.
  auto indices = device->createBuffer(plume::RenderBufferDesc::UploadBuffer(64, plume::RenderBufferFlag::INDEX));
  uint8_t* ib = static_cast<uint8_t*>(indices->map());
  ASSERT_NE(nullptr, ib);
  const uint16_t short_indices[2] = {1, 3};
  const uint32_t long_index = 0;
  std::memcpy(ib, short_indices, 4);
  std::memcpy(ib + 16, &long_index, 4);

  plume::RenderDescriptorRange range{plume::RenderDescriptorRangeType::DYNAMIC_CONSTANT_BUFFER, 1, 0, nullptr};
  plume::RenderDescriptorSetDesc set_desc;
  set_desc.descriptorRanges = &range;
  set_desc.descriptorRangesCount = 1;
  auto set = device->createDescriptorSet(set_desc);
  ASSERT_NE(nullptr, set);
  set->setBuffer(0, constants.get(), 16);
  const Points points = MakePoints(set_desc);
  ASSERT_NE(nullptr, points.pipeline);
  auto readback = device->createBuffer(plume::RenderBufferDesc::ReadbackBuffer(W * 4));

  Begin(target, points);
  // Two equal viewports and scissors, as for two targets.
  const plume::RenderViewport viewports[2] = {{0, 0, W, 1, 0, 1}, {0, 0, W, 1, 0, 1}};
  const plume::RenderRect scissors[2] = {{0, 0, W, 1}, {0, 0, W, 1}};
  list->setViewports(viewports, 2);
  list->setScissors(scissors, 2);
  const uint32_t at_red = 0, at_blue = 256;
  list->setGraphicsDescriptorSetDynamic(set.get(), 0, &at_red, 1);
  const plume::RenderIndexBufferView short_view{indices.get(), 0, 4, plume::RenderFormat::R16_UINT};
  list->setIndexBuffer(&short_view);
  list->drawIndexedInstanced(2, 1, 0, 0, 0);
  list->setGraphicsDescriptorSetDynamic(set.get(), 0, &at_blue, 1);
  const plume::RenderIndexBufferView long_view{indices.get(), 16, 4, plume::RenderFormat::R32_UINT};
  list->setIndexBuffer(&long_view);
  list->drawIndexedInstanced(1, 1, 0, 2, 0);  // index 0 + base vertex 2
  ReadRow(target, readback.get(), W);

  const uint8_t* px = static_cast<const uint8_t*>(readback->map());
  ASSERT_NE(nullptr, px);
  const uint8_t expected[W][4] = {{0, 0, 0, 0}, {255, 0, 0, 255}, {0, 0, 255, 255}, {255, 0, 0, 255}};
  for (uint32_t x = 0; x < W; ++x) {
    for (int k = 0; k < 4; ++k) EXPECT_EQ(expected[x][k], px[4 * x + k]) << "pixel " << x << " channel " << k;
  }
}

// A set bound once and written again before each of 20 draws of one
// recording (more versions than one pool of a set without update-after-bind
// holds): each draw reads what the set held when it was recorded, as on a
// device whose sets may be written while bound, and the validation layer
// sees no bound set written.
TEST_F(PlumeDrawValidated, EachDrawReadsTheSetAsItWasWrittenBeforeIt) {
  plume::RenderDevice* device = device_.get();
  plume::RenderCommandList* list = list_.get();
  constexpr uint32_t kDraws = 20, W = 4 * kDraws;
  const ColourTarget target = MakeColourTarget(W, 1);
  ASSERT_NE(nullptr, target.texture);
  ASSERT_NE(nullptr, target.framebuffer);
  // Draw k's colour at 256 k: bytes (12 k, 255 - 12 k, 255 for odd k, 255).
  auto constants = device->createBuffer(plume::RenderBufferDesc::UploadBuffer(256 * kDraws, plume::RenderBufferFlag::CONSTANT));
  auto* c = static_cast<uint8_t*>(constants->map());
  ASSERT_NE(nullptr, c);
  auto colour = [](uint32_t k, int channel) -> uint8_t {
    const uint8_t bytes[4] = {static_cast<uint8_t>(12 * k), static_cast<uint8_t>(255 - 12 * k), static_cast<uint8_t>(k & 1 ? 255 : 0), 255};
    return bytes[channel];
  };
  for (uint32_t k = 0; k < kDraws; ++k) {
    float f[4];
    for (int i = 0; i < 4; ++i) f[i] = colour(k, i) / 255.0f;
    std::memcpy(c + 256 * k, f, 16);
  }
  plume::RenderDescriptorRange range{plume::RenderDescriptorRangeType::CONSTANT_BUFFER, 1, 0, nullptr};
  plume::RenderDescriptorSetDesc set_desc;
  set_desc.descriptorRanges = &range;
  set_desc.descriptorRangesCount = 1;
  auto set = device->createDescriptorSet(set_desc);
  ASSERT_NE(nullptr, set);
  const Points points = MakePoints(set_desc);
  ASSERT_NE(nullptr, points.pipeline);
  auto readback = device->createBuffer(plume::RenderBufferDesc::ReadbackBuffer(W * 4));

  Begin(target, points);
  set->setBuffer(0, constants.get(), 16, 0);
  list->setGraphicsDescriptorSet(set.get(), 0);
  for (uint32_t k = 0; k < kDraws; ++k) {
    if (k != 0) set->setBuffer(0, constants.get(), 16, 256 * k);
    // Pixels 4k..4k+3; the shader's vertex 1 lands on 4k + 1.
    const plume::RenderViewport viewport{static_cast<float>(4 * k), 0, 4, 1, 0, 1};
    const plume::RenderRect scissor{static_cast<int32_t>(4 * k), 0, static_cast<int32_t>(4 * k + 4), 1};
    list->setViewports(&viewport, 1);
    list->setScissors(&scissor, 1);
    list->drawInstanced(1, 1, 1, 0);
  }
  ReadRow(target, readback.get(), W);

  const uint8_t* px = static_cast<const uint8_t*>(readback->map());
  ASSERT_NE(nullptr, px);
  for (uint32_t x = 0; x < W; ++x) {
    const bool drawn = x % 4 == 1;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(drawn ? colour(x / 4, i) : 0, px[4 * x + i]) << "pixel " << x << " channel " << i;
  }
}

}  // namespace
