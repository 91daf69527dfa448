// A pipeline layout of nine sets on devices that bind fewer (SwiftShader 4,
// lavapipe 8): the leading image and sampler sets are folded into one, the
// shaders follow, and what is written into a set bound at a folded index,
// before or after it was bound, is what the draw reads.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "folded_table_frag.h"
#include "headless_plume.h"
#include "indexed_points_vert.h"

namespace {

using plume::RenderDescriptorRange;
using plume::RenderDescriptorRangeType;
using plume::RenderDescriptorSetDesc;
using plume::RenderFormat;
using plume::RenderTextureLayout;

// Checks how a pipeline layout with more descriptor sets than the device can bind is made to fit,
// and when it is refused. The fixture adds a one-texel upload to the headless device, and
// everything shares one command list, so each recording runs from begin to Run before the next
// starts. The first test builds nine sets from three descriptions, draws one point, rewrites a
// texture entry, draws a second point and reads both pixels back. The second test offers nine sets
// that cannot be folded and expects no layout.
class PlumeFolding : public morvex_test::ValidatedPlume<> {
 protected:
  // A 1 x 1 RGBA8 texture holding `texel`, ready to sample.
  std::unique_ptr<plume::RenderTexture> Texel(const uint8_t texel[4]) {
    auto t = device_->createTexture(plume::RenderTextureDesc::Texture2D(1, 1, 1, RenderFormat::R8G8B8A8_UNORM));
    // Destroyed when this method returns, so the code relies on Run having finished the copy by
    // then.
    auto upload = device_->createBuffer(plume::RenderBufferDesc::UploadBuffer(256));
    std::memcpy(upload->map(), texel, 4);
    list_->begin();
    list_->barriers(plume::RenderBarrierStage::COPY, {t.get(), RenderTextureLayout::COPY_DEST});
    list_->copyTextureRegion(plume::RenderTextureCopyLocation::Subresource(t.get()),
                             plume::RenderTextureCopyLocation::PlacedFootprint(upload.get(), RenderFormat::R8G8B8A8_UNORM, 1, 1, 1, 1, 0));
    // Leaves the texture in the layout that the later setTexture calls name for it.
    list_->barriers(plume::RenderBarrierStage::GRAPHICS, {t.get(), RenderTextureLayout::SHADER_READ});
    Run();
    return t;
  }
};

TEST_F(PlumeFolding, NineSetsDrawFromTheFoldedImageAndSamplerTables) {
  // On a device that binds nine sets nothing would need folding and the test would prove nothing,
  // so it stops here.
  ASSERT_LT(device_->getCapabilities().maxBoundDescriptorSets, 9u);
  constexpr uint32_t W = 4;
  RenderDescriptorRange tex_range{RenderDescriptorRangeType::TEXTURE, 4, 0, nullptr};
  RenderDescriptorSetDesc textures;
  textures.descriptorRanges = &tex_range;
  textures.descriptorRangesCount = 1;
  // The table is declared boundless but capped at four entries, the same count as its range.
  textures.lastRangeIsBoundless = true;
  textures.boundlessRangeSize = 4;
  RenderDescriptorRange smp_range{RenderDescriptorRangeType::SAMPLER, 2, 0, nullptr};
  RenderDescriptorSetDesc samplers;
  samplers.descriptorRanges = &smp_range;
  samplers.descriptorRangesCount = 1;
  RenderDescriptorRange ubo_range{RenderDescriptorRangeType::DYNAMIC_CONSTANT_BUFFER, 1, 0, nullptr};
  RenderDescriptorSetDesc ubo;
  ubo.descriptorRanges = &ubo_range;
  ubo.descriptorRangesCount = 1;
  // The first six sets hold only images or samplers; folded into one, they leave 1 + 3 = 4 sets,
  // which just fits a limit of 4. The copies still point at the three ranges above, so those must
  // outlive the layout's creation.
  const RenderDescriptorSetDesc sets[9] = {textures, samplers, textures, textures, textures, samplers, ubo, ubo, ubo};
  plume::RenderPipelineLayoutDesc layout_desc;
  layout_desc.descriptorSetDescs = sets;
  layout_desc.descriptorSetDescsCount = 9;
  auto layout = device_->createPipelineLayout(layout_desc);
  ASSERT_NE(nullptr, layout);

  // One set object per description is enough: each is bound at several indices of the layout
  // below.
  auto texture_set = device_->createDescriptorSet(textures);
  auto sampler_set = device_->createDescriptorSet(samplers);
  auto ubo_set = device_->createDescriptorSet(ubo);
  ASSERT_NE(nullptr, texture_set);
  ASSERT_NE(nullptr, sampler_set);
  ASSERT_NE(nullptr, ubo_set);
  // The channels differ, so a swapped channel or the wrong texture shows up in the pixel.
  const uint8_t a[4] = {0x40, 0x80, 0xC0, 0xFF}, b[4] = {0xFF, 0x00, 0x20, 0x80};
  auto tex_a = Texel(a);
  auto tex_b = Texel(b);
  auto view_a = tex_a->createTextureView(plume::RenderTextureViewDesc::Texture2D(RenderFormat::R8G8B8A8_UNORM));
  auto view_b = tex_b->createTextureView(plume::RenderTextureViewDesc::Texture2D(RenderFormat::R8G8B8A8_UNORM));
  plume::RenderSamplerDesc nearest;
  // With nearest filtering and a 1 x 1 texture, the sample is the stored texel itself, so exact
  // bytes can be compared.
  nearest.minFilter = nearest.magFilter = plume::RenderFilter::NEAREST;
  nearest.mipmapMode = plume::RenderMipmapMode::NEAREST;
  nearest.addressU = nearest.addressV = nearest.addressW = plume::RenderTextureAddressMode::CLAMP;
  auto sampler = device_->createSampler(nearest);
  // Every entry holds a texture before the sets are first bound (a device
  // without partially bound sets needs them all); entry 2 changes after.
  for (uint32_t i = 0; i < 4; ++i) texture_set->setTexture(i, tex_a.get(), RenderTextureLayout::SHADER_READ, view_a.get());
  sampler_set->setSampler(0, sampler.get());
  sampler_set->setSampler(1, sampler.get());

  // Draw constants: scale, then the texture index; one block per 256 bytes.
  auto constants = device_->createBuffer(plume::RenderBufferDesc::UploadBuffer(512, plume::RenderBufferFlag::CONSTANT));
  uint8_t* c = static_cast<uint8_t*>(constants->map());
  const float one[4] = {1, 1, 1, 1}, no_red[4] = {0, 1, 1, 1};
  // The first draw reads entry 1, which stays tex_a throughout; the second reads entry 2, the one
  // replaced between the draws.
  const uint32_t first_index = 1, second_index = 2;
  std::memcpy(c, one, 16);
  std::memcpy(c + 16, &first_index, 4);
  std::memcpy(c + 256, no_red, 16);
  std::memcpy(c + 256 + 16, &second_index, 4);
  // The descriptor covers 32 bytes, enough for the 16-byte scale and the 4-byte index after it.
  // The dynamic offset given at bind time, 0 or 256, picks the block.
  ubo_set->setBuffer(0, constants.get(), 32);

  auto vs = device_->createShader(indexed_points_vert, sizeof(indexed_points_vert), "main", plume::RenderShaderFormat::SPIRV);
  auto ps = device_->createShader(folded_table_frag, sizeof(folded_table_frag), "main", plume::RenderShaderFormat::SPIRV);
  plume::RenderGraphicsPipelineDesc pd;
  pd.pipelineLayout = layout.get();
  pd.vertexShader = vs.get();
  pd.pixelShader = ps.get();
  pd.renderTargetCount = 1;
  pd.renderTargetFormat[0] = RenderFormat::R8G8B8A8_UNORM;
  pd.primitiveTopology = plume::RenderPrimitiveTopology::POINT_LIST;
  auto pipeline = device_->createGraphicsPipeline(pd);
  ASSERT_NE(nullptr, pipeline);

  auto [target, framebuffer] = MakeColourTarget(W, 1);
  ASSERT_NE(nullptr, framebuffer);

  // The pixel number is passed as the first vertex, and the point lands on the pixel of that
  // number. Only the first call clears, so the second keeps the pixel already drawn.
  auto draw = [&](uint32_t pixel, uint32_t constants_at, bool clear) {
    list_->begin();
    list_->barriers(plume::RenderBarrierStage::GRAPHICS, {target.get(), RenderTextureLayout::COLOR_WRITE});
    list_->setFramebuffer(framebuffer.get());
    if (clear) {
      const float zero[4] = {0, 0, 0, 0};
      list_->clearColor(0, zero);
    }
    list_->setGraphicsPipelineLayout(layout.get());
    list_->setPipeline(pipeline.get());
    list_->setViewports(plume::RenderViewport{0, 0, W, 1, 0, 1});
    list_->setScissors(plume::RenderRect{0, 0, W, 1});
    // Sets are bound by their index in the nine-set layout; callers never see the folded
    // numbering. Together the three loops cover 0 to 8, each index once.
    for (uint32_t index : {0u, 2u, 3u, 4u}) list_->setGraphicsDescriptorSet(texture_set.get(), index);
    for (uint32_t index : {1u, 5u}) list_->setGraphicsDescriptorSet(sampler_set.get(), index);
    for (uint32_t index : {6u, 7u, 8u}) list_->setGraphicsDescriptorSetDynamic(ubo_set.get(), index, &constants_at, 1);
    list_->drawInstanced(1, 1, pixel, 0);
    list_->setFramebuffer(nullptr);
    Run();
  };
  draw(1, 0, true);
  // Written after the set was bound at its folded indices.
  texture_set->setTexture(2, tex_b.get(), RenderTextureLayout::SHADER_READ, view_b.get());
  // Offset 256 selects the scale without red and texture index 2, so this pixel shows tex_b only
  // if the write above reached the folded table.
  draw(2, 256, false);

  auto readback = device_->createBuffer(plume::RenderBufferDesc::ReadbackBuffer(W * 4));
  list_->begin();
  // The draws leave the target in the colour-write layout, so it has to change before it can be a
  // copy source.
  list_->barriers(plume::RenderBarrierStage::COPY, {target.get(), RenderTextureLayout::COPY_SOURCE});
  list_->copyTextureRegion(plume::RenderTextureCopyLocation::PlacedFootprint(readback.get(), RenderFormat::R8G8B8A8_UNORM, W, 1, 1, W, 0),
                           plume::RenderTextureCopyLocation::Subresource(target.get()));
  Run();
  const uint8_t* px = static_cast<const uint8_t*>(readback->map());
  ASSERT_NE(nullptr, px);
  // Pixel 1 is texel a times one. Pixel 2 is texel b with red scaled away: 0xFF becomes 0x00 and
  // the rest is unchanged. Pixels 0 and 3 keep the clear value.
  const uint8_t expected[W][4] = {{0, 0, 0, 0}, {0x40, 0x80, 0xC0, 0xFF}, {0x00, 0x00, 0x20, 0x80}, {0, 0, 0, 0}};
  for (uint32_t x = 0; x < W; ++x) {
    for (int k = 0; k < 4; ++k) EXPECT_EQ(expected[x][k], px[4 * x + k]) << "pixel " << x << " channel " << k;
  }
}

// A dynamic buffer takes its offset when its set is bound, and here the very first set holds one,
// so there is no leading run of image or sampler sets to merge. Nine sets then exceed the limit,
// and creation must return null instead of a layout that cannot be bound.
TEST_F(PlumeFolding, LeadingSetsWithDynamicBuffersAreNotFolded) {
  RenderDescriptorRange ubo_range{RenderDescriptorRangeType::DYNAMIC_CONSTANT_BUFFER, 1, 0, nullptr};
  RenderDescriptorSetDesc ubo;
  ubo.descriptorRanges = &ubo_range;
  ubo.descriptorRangesCount = 1;
  const RenderDescriptorSetDesc sets[9] = {ubo, ubo, ubo, ubo, ubo, ubo, ubo, ubo, ubo};
  plume::RenderPipelineLayoutDesc layout_desc;
  layout_desc.descriptorSetDescs = sets;
  layout_desc.descriptorSetDescsCount = 9;
  EXPECT_EQ(nullptr, device_->createPipelineLayout(layout_desc));
  // As many as the device binds need no folding.
  layout_desc.descriptorSetDescsCount = device_->getCapabilities().maxBoundDescriptorSets;
  // The same descriptions succeed at exactly the limit, which shows that the count caused the
  // refusal above and not the kind of set.
  EXPECT_NE(nullptr, device_->createPipelineLayout(layout_desc));
}

}  // namespace
