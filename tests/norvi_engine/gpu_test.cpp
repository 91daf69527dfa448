// The renderer on both software drivers: set-up, a validated frame loop, and the built-in shaders against CPU references.
#include <cmath>
#include <cstring>
#include <vector>

#include "gpu/backend/builtin_shaders.h"
#include "gpu/backend/render_interface.h"
#include "depth_word_reference.h"
#include "gpu_environment.h"

namespace norvi::gpu::testing {
namespace {

// Runs the renderer's drawing and compute paths on a live device and compares what comes back with
// values worked out on the CPU. The fixture holds the shared steps: make a texture, upload it,
// give it a table slot, draw into a target and read the target back. Everything goes through one
// shared VideoState, so a test that records work takes its mutex, opens the command list first,
// and ends by retiring what it made and advancing the frame slot. GPU objects are retired rather
// than destroyed because a recorded list may still name them.
class GpuTest : public ::testing::Test {
 protected:
  // A fatal failure here makes the test framework skip the test body, so no test goes on to use a
  // device that was not created.
  void SetUp() override { ASSERT_TRUE(GpuEnvironment::Get().ok()) << "host device set-up failed"; }
  VideoState& S() { return State(); }

  std::unique_ptr<plume::RenderTexture> Texture(uint32_t w, uint32_t h, plume::RenderFormat f, uint32_t flags = 0) {
    auto t = S().device->createTexture(plume::RenderTextureDesc::Texture2D(w, h, 1, f, flags));
    // A fatal assertion needs a function that returns void, so a failed creation is only recorded
    // here and the texture is returned either way.
    EXPECT_TRUE(TextureCreated(t.get()));
    return t;
  }

  // Uploads tightly packed texels on the open list.
  void Upload(plume::RenderTexture* t, const void* data, uint32_t w, uint32_t h, uint32_t texel) {
    // The bytes go into the upload ring of the current frame slot, since that is the slot whose
    // list will read them. Widening w to 64 bits first keeps the product from wrapping at 32 bits.
    UploadRing::Allocation a = S().uploads[S().slot].Upload(data, uint64_t{w} * h * texel, 512);
    ASSERT_NE(nullptr, a.host);
    // The copy needs the texture in the copy destination layout, and a later draw needs it in the
    // shader read layout, so the two barriers have to stay on either side of the copy.
    S().list->barriers(plume::RenderBarrierStage::COPY, {t, plume::RenderTextureLayout::COPY_DEST});
    // The row width handed over is w itself, so the source rows have no padding. The offset is
    // needed because the allocation is a piece of a larger ring buffer.
    S().list->copyTextureRegion(plume::RenderTextureCopyLocation::Subresource(t),
                                plume::RenderTextureCopyLocation::PlacedFootprint(a.buffer, t->getDesc().format, w, h, 1, w, a.offset));
    S().list->barriers(plume::RenderBarrierStage::GRAPHICS, {t, plume::RenderTextureLayout::SHADER_READ});
  }

  // Copies a texture into a readback buffer, runs the list and answers the bytes.
  std::vector<uint8_t> Read(plume::RenderTexture* t, uint32_t w, uint32_t h, uint32_t texel) {
    // Rows are packed here too, so callers find texel (x, y) at (y * w + x) * texel in the
    // returned bytes.
    auto buffer = S().device->createBuffer(plume::RenderBufferDesc::ReadbackBuffer(uint64_t{w} * h * texel));
    S().list->barriers(plume::RenderBarrierStage::COPY, {t, plume::RenderTextureLayout::COPY_SOURCE});
    S().list->copyTextureRegion(plume::RenderTextureCopyLocation::PlacedFootprint(buffer.get(), t->getDesc().format, w, h, 1, w, 0),
                                plume::RenderTextureCopyLocation::Subresource(t));
    // The mapped bytes mean nothing until the GPU has finished the copy. Submitting also opens a
    // new list, which is why a test can call Read twice in a row, but anything bound on the old
    // list has to be bound again.
    detail::SubmitAndWaitLocked(S());
    const uint8_t* p = static_cast<const uint8_t*>(buffer->map());
    std::vector<uint8_t> out(p, p + uint64_t{w} * h * texel);
    // The bytes were copied into the vector first, because p points into this buffer's mapping.
    Video::RetireLocked(std::move(buffer));
    return out;
  }

  // The same texture table is bound as set 0 and as set 2, with the samplers between them as set
  // 1, so a slot number names the same texture through either set. The layout comes first because
  // the sets and the push constants are bound against it.
  void BindUtility() {
    S().list->setGraphicsPipelineLayout(S().utility_layout.get());
    S().list->setGraphicsDescriptorSet(S().texture_set.get(), 0);
    S().list->setGraphicsDescriptorSet(S().sampler_set.get(), 1);
    S().list->setGraphicsDescriptorSet(S().texture_set.get(), 2);
  }

  // The caller must already have moved the targets to the colour write layout. All bindings are
  // made again on each call, so it works on a list that was opened a moment ago.
  void DrawInto(plume::RenderFramebuffer* fb, const plume::RenderPipeline* pipeline, const UtilityPush& push, uint32_t w, uint32_t h) {
    S().list->setFramebuffer(fb);
    S().list->setPipeline(pipeline);
    BindUtility();
    S().list->setGraphicsPushConstants(0, &push, 0, sizeof(push));
    S().list->setViewports({0, 0, float(w), float(h), 0, 1});
    S().list->setScissors({0, 0, int32_t(w), int32_t(h)});
    // Three vertices and no vertex buffer: the vertex shader makes one triangle that covers the
    // whole viewport, and the scissor cuts it to w by h.
    S().list->drawInstanced(3, 1, 0, 0);
    // Leaves no target bound, so the barriers and copies that callers record next fall outside the
    // drawing into this framebuffer.
    S().list->setFramebuffer(nullptr);
  }

  // The view comes back through the reference because the table entry refers to it: the caller has
  // to keep it alive while the slot is in use, then free the slot and retire the view.
  uint32_t Slot(plume::RenderTexture* t, std::unique_ptr<plume::RenderTextureView>& view) {
    view = t->createTextureView(plume::RenderTextureViewDesc::Texture2D(t->getDesc().format));
    const uint32_t slot = Video::AllocateTextureSlotLocked();
    Video::SetTextureSlotLocked(slot, t, view.get());
    return slot;
  }
};

TEST_F(GpuTest, DeviceIsReadyOnTheDriver) {
  EXPECT_TRUE(S().ready.load());
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test; the driver's own device name follows and may be anything.
  EXPECT_EQ(0u, S().description.rfind("Vulkan on ", 0));
  EXPECT_FALSE(S().swap_framebuffers.empty());
  // Under Xvfb the surface asks for at least three images.
  EXPECT_GE(S().swap_chain->getTextureCount(), 2u);
  EXPECT_NE(nullptr, S().present_pipeline);
  EXPECT_TRUE(GraphicsPipelineCreated(S().present_pipeline.get()));
  EXPECT_TRUE(GraphicsPipelineCreated(S().depth_resolve_pipelines[0].get()));
  EXPECT_NE(nullptr, S().target_readback_pipeline);
  EXPECT_NE(nullptr, S().stream_convert_pipeline);
  EXPECT_FALSE(ReportDeviceLost(S().device.get()));
  const GpuMemory m = QueryGpuMemory(S().device.get());
  // A driver may give no budget figures, so they are tested only when the query calls them valid.
  if (m.valid) {
    EXPECT_GT(m.local_budget + m.shared_budget, 0u);
  }
}

// With two frame slots, 24 frames use each slot 12 times, so the textures, views and table entries
// given back by early frames are recycled while later frames are being recorded.
TEST_F(GpuTest, FrameLoopPresentsWithoutValidationErrors) {
  VideoState& s = S();
  std::vector<std::unique_ptr<plume::RenderTexture>> textures;
  for (int frame = 0; frame < 24; ++frame) {
    std::lock_guard<std::mutex> lock(s.mutex);
    ASSERT_TRUE(Video::EnsureCommandListLocked());
    // Bindless churn: a texture made, uploaded, shown, then given back.
    auto t = Texture(8, 8, plume::RenderFormat::R8G8B8A8_UNORM);
    // Each frame has its own shade. The largest value is 23 * 10 = 230, so the cast to a byte
    // loses nothing.
    std::vector<uint8_t> pixels(8 * 8 * 4, static_cast<uint8_t>(frame * 10));
    ASSERT_TRUE(Video::UploadRGBA8Locked(t.get(), 8, 8, pixels.data()));
    std::unique_ptr<plume::RenderTextureView> view;
    const uint32_t slot = Slot(t.get(), view);
    uint32_t image = 0;
    // The acquire semaphore belongs to the frame slot because the image number is not known until
    // the acquire returns. The one signalled for presenting belongs to the image, since it is free
    // for reuse only once that image has come round again.
    plume::RenderCommandSemaphore* acquire = s.slot_semaphores[s.slot].get();
    ASSERT_TRUE(s.swap_chain->acquireTexture(acquire, &image));
    plume::RenderTexture* target = s.swap_chain->getTexture(image);
    // An acquired image is drawn in the colour write layout and has to be back in the present
    // layout before the list is submitted, or the validation layer would report the present.
    s.list->barriers(plume::RenderBarrierStage::GRAPHICS, {target, plume::RenderTextureLayout::COLOR_WRITE});
    UtilityPush push{{1, 1}, {0, 0}, slot, 0, 1.0f, 0.0f};
    DrawInto(s.swap_framebuffers[image].get(), s.present_pipeline.get(), push, s.swap_chain->getWidth(), s.swap_chain->getHeight());
    s.list->barriers(plume::RenderBarrierStage::NONE, {target, plume::RenderTextureLayout::PRESENT});
    // The list that samples this entry is not submitted yet. Freeing and retiring only queue on
    // the current slot, so the entry, the view and the texture last until the GPU is done with
    // them.
    Video::FreeTextureSlotLocked(slot);
    Video::RetireLocked(std::move(view));
    Video::RetireLocked(std::move(t));
    plume::RenderCommandSemaphore* done = s.swap_semaphores[image].get();
    // The submit waits for the acquired image and signals done, and the present below waits for
    // done, which keeps the image off the screen until it is drawn. The call also moves on to the
    // other frame slot, so s.slot has changed afterwards.
    detail::SubmitAndAdvance(s, acquire, done);
    EXPECT_TRUE(s.swap_chain->present(image, &done, 1));
  }
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    detail::WaitAllSubmitted(s);
    // Two slots' worth of entries went back and were reused.
    EXPECT_LE(Video::TextureSlotsInUseLocked(), 2u);
  }
  EXPECT_GT(detail::LastGpuFrameMs(), 0.0);
  // Read before the deliberate error below, which would otherwise be counted against the frame
  // loop.
  const std::string log = GpuEnvironment::Get().ValidationLog();
  EXPECT_EQ(std::string::npos, log.find("Validation Error")) << log.substr(0, 4000);
  // The layer is really listening: a buffer of size 0 is reported (and
  // refused before it reaches the driver).
  VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  info.size = 0;
  info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
  VkBuffer buffer = VK_NULL_HANDLE;
  // Should the driver accept the buffer after all, it is destroyed so that nothing leaks; the
  // check on the log then decides the test.
  if (vkCreateBuffer(plume::VulkanNativeDevice(s.device.get()), &info, nullptr, &buffer) == VK_SUCCESS) {
    vkDestroyBuffer(plume::VulkanNativeDevice(s.device.get()), buffer, nullptr);
  }
  EXPECT_NE(std::string::npos, GpuEnvironment::Get().ValidationLog().find("VUID-VkBufferCreateInfo-size-00912"));
}

TEST_F(GpuTest, DepthResolveMatchesTheCpuEncoding) {
  VideoState& s = S();
  constexpr uint32_t W = 8, H = 2;
  // The depths cover both ends of the range, values below 0 and above 1, a very small one and one
  // just under 1. Both rows use the same eight, but with different stencil values.
  const float depths[W] = {0.5f, 1.0f, 0.0f, 3.0e-05f, 1.5f, -0.25f, 0.999999f, 2.5f};
  std::vector<float> depth(W * H);
  std::vector<uint8_t> stencil(W * H);
  for (uint32_t i = 0; i < W * H; ++i) {
    depth[i] = depths[i % W];
    // The stencil values run up to 15 * 17 = 255, so they span the byte. Texel 0 gets 0x37 for the
    // literal check further down.
    stencil[i] = static_cast<uint8_t>(i == 0 ? 0x37 : i * 17);
  }
  for (bool float24 : {false, true}) {
    std::lock_guard<std::mutex> lock(s.mutex);
    ASSERT_TRUE(Video::EnsureCommandListLocked());
    auto dtex = Texture(W, H, plume::RenderFormat::R32_FLOAT);
    auto stex = Texture(W, H, plume::RenderFormat::R8_UINT);
    Upload(dtex.get(), depth.data(), W, H, 4);
    Upload(stex.get(), stencil.data(), W, H, 1);
    std::unique_ptr<plume::RenderTextureView> dv, sv;
    const uint32_t dslot = Slot(dtex.get(), dv), sslot = Slot(stex.get(), sv);
    auto out_depth = Texture(W, H, plume::RenderFormat::R32_FLOAT, plume::RenderTextureFlag::RENDER_TARGET);
    auto out_words = Texture(W, H, plume::RenderFormat::R8G8B8A8_UNORM, plume::RenderTextureFlag::RENDER_TARGET);
    // The order of the attachments is the order of the shader's outputs: the plain float depth
    // first, then the packed word.
    const plume::RenderTexture* targets[2] = {out_depth.get(), out_words.get()};
    plume::RenderFramebufferDesc fbd;
    fbd.colorAttachments = targets;
    fbd.colorAttachmentsCount = 2;
    auto fb = s.device->createFramebuffer(fbd);
    ASSERT_NE(nullptr, fb);
    const plume::RenderTextureBarrier to_write[2] = {{out_depth.get(), plume::RenderTextureLayout::COLOR_WRITE},
                                                     {out_words.get(), plume::RenderTextureLayout::COLOR_WRITE}};
    s.list->barriers(plume::RenderBarrierStage::GRAPHICS, nullptr, 0, to_write, 2);
    // The choice of encoding travels as a float in the push constants, so one pipeline serves both
    // rounds of the loop.
    UtilityPush push{{1, 1}, {0, 0}, dslot, sslot, float24 ? 1.0f : 0.0f, 1.0f};
    DrawInto(fb.get(), s.depth_resolve_pipelines[0].get(), push, W, H);
    // This submits the draw together with the copy and waits. The second Read then records on the
    // fresh list; out_words keeps its contents across the submit.
    const std::vector<uint8_t> d = Read(out_depth.get(), W, H, 4);
    const std::vector<uint8_t> w = Read(out_words.get(), W, H, 4);
    for (uint32_t i = 0; i < W * H; ++i) {
      float got;
      std::memcpy(&got, d.data() + 4 * i, 4);
      // Compared exactly, and with the unclamped input: -0.25 and 2.5 must come through the float
      // target unchanged, even though the packed word has no room for them.
      EXPECT_EQ(depth[i], got) << i;
      uint32_t word;
      // The target's four channels lie in memory as red, green, blue, alpha, so on a little-endian
      // host red becomes the lowest byte of the word.
      std::memcpy(&word, w.data() + 4 * i, 4);
      EXPECT_EQ(EncodeDepthReference(depth[i], stencil[i], float24), word) << "texel " << i << " float24 " << float24;
    }
    if (!float24) {
      uint32_t first;
      std::memcpy(&first, w.data(), 4);
      // A literal that does not depend on the reference function: the depth fills the upper 24
      // bits (0x800000) and the stencil the lowest byte (0x37).
      EXPECT_EQ(0x80000037u, first);  // d = 0.5, stencil 0x37
    }
    for (uint32_t e : {dslot, sslot}) Video::FreeTextureSlotLocked(e);
    // The framebuffer and the views go before the textures they were made from, so that no child
    // outlives its parent.
    Video::RetireLocked(std::move(fb));
    Video::RetireLocked(std::move(dv));
    Video::RetireLocked(std::move(sv));
    for (auto* t : {&dtex, &stex, &out_depth, &out_words}) Video::RetireLocked(std::move(*t));
    // No swapchain image takes part, so there is no semaphore to wait for or to signal.
    detail::SubmitAndAdvance(s, nullptr, nullptr);
  }
}

TEST_F(GpuTest, TextureMipIsABoxFilterClampedAtTheEdge) {
  VideoState& s = S();
  // An odd size brings out the edge case: 5 texels halve to 3, and output texel 2 wants source
  // texels 4 and 5. Texel 5 does not exist, so 4 is used twice.
  constexpr uint32_t N = 5, OUT = 3;
  std::vector<uint8_t> src(N * N * 4);
  // All 100 bytes differ, because 37 and 251 share no factor and there are fewer than 251 of them.
  // A sample from the wrong texel or channel therefore shows up.
  for (uint32_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>((i * 37) % 251);
  std::lock_guard<std::mutex> lock(s.mutex);
  ASSERT_TRUE(Video::EnsureCommandListLocked());
  auto tex = Texture(N, N, plume::RenderFormat::R8G8B8A8_UNORM);
  Upload(tex.get(), src.data(), N, N, 4);
  std::unique_ptr<plume::RenderTextureView> view;
  const uint32_t slot = Slot(tex.get(), view);
  // The pipeline description only points at these constants, so spec has to live until the
  // pipeline has been created.
  const TableSpec spec = TableSpecConstants(s);
  plume::RenderGraphicsPipelineDesc pd;
  pd.pipelineLayout = s.utility_layout.get();
  pd.vertexShader = s.present_vs.get();
  pd.pixelShader = s.texture_mip_ps.get();
  pd.renderTargetCount = 1;
  pd.renderTargetFormat[0] = plume::RenderFormat::R8G8B8A8_UNORM;
  pd.specConstants = spec.constants;
  pd.specConstantsCount = 2;
  // The device can end up ready without this shader, so it is checked before a pipeline is built
  // on it.
  ASSERT_NE(nullptr, s.texture_mip_ps);
  auto pipeline = s.device->createGraphicsPipeline(pd);
  ASSERT_TRUE(GraphicsPipelineCreated(pipeline.get()));
  auto out = Texture(OUT, OUT, plume::RenderFormat::R8G8B8A8_UNORM, plume::RenderTextureFlag::RENDER_TARGET);
  const plume::RenderTexture* target = out.get();
  plume::RenderFramebufferDesc fbd;
  fbd.colorAttachments = &target;
  fbd.colorAttachmentsCount = 1;
  auto fb = s.device->createFramebuffer(fbd);
  s.list->barriers(plume::RenderBarrierStage::GRAPHICS, {out.get(), plume::RenderTextureLayout::COLOR_WRITE});
  DrawInto(fb.get(), pipeline.get(), UtilityPush{{1, 1}, {0, 0}, slot, 0, 2.0f, 0.0f}, OUT, OUT);
  const std::vector<uint8_t> got = Read(out.get(), OUT, OUT, 4);
  for (uint32_t y = 0; y < OUT; ++y) {
    for (uint32_t x = 0; x < OUT; ++x) {
      for (uint32_t c = 0; c < 4; ++c) {
        double sum = 0;
        for (uint32_t dy = 0; dy < 2; ++dy)
          for (uint32_t dx = 0; dx < 2; ++dx) {
            const uint32_t sx = std::min(x * 2 + dx, N - 1), sy = std::min(y * 2 + dy, N - 1);
            sum += src[(sy * N + sx) * 4 + c];
          }
        const double want = sum / 4.0;
        // Storing an average in 8 bits may round it by half a step: a sum of 10 gives 2.5, which
        // can be stored as 2 or 3. The rest of the tolerance allows for float error in the filter.
        EXPECT_NEAR(want, got[(y * OUT + x) * 4 + c], 0.51 + 1e-9) << x << "," << y << " channel " << c;
      }
    }
  }
  // Texel (2, 2) averages the last texel (4, 4) four times.
  EXPECT_EQ(src[(4 * N + 4) * 4], got[(2 * OUT + 2) * 4]);
  Video::FreeTextureSlotLocked(slot);
  Video::RetireLocked(std::move(fb));
  Video::RetireLocked(std::move(view));
  Video::RetireLocked(std::move(tex));
  Video::RetireLocked(std::move(out));
  detail::SubmitAndAdvance(s, nullptr, nullptr);
}

// The CPU model of the readback shader. num / den is the number of source texels for one output
// texel on each axis; the texels of the box are averaged and packed into one word.
uint32_t ReadbackReference(const std::vector<uint8_t>& src, uint32_t sw, uint32_t sh, uint32_t x, uint32_t y, uint32_t num, uint32_t den) {
  // Both edges are v * num / den rounded to the nearest texel. At 2/1, output 1 begins at (4 + 1)
  // / 2 = 2 and ends before (8 + 1) / 2 = 4, so it covers texels 2 and 3. The clamps keep the box
  // inside the image and at least one texel wide, so the division by n below is never by zero.
  auto box = [&](uint32_t v, uint32_t size, uint32_t* b, uint32_t* e) {
    *b = std::min((2 * v * num + den) / (2 * den), size - 1);
    *e = std::min(std::max((2 * (v + 1) * num + den) / (2 * den), *b + 1), size);
  };
  uint32_t bx, ex, by, ey;
  box(x, sw, &bx, &ex);
  box(y, sh, &by, &ey);
  // Single precision over 0 to 1, as a shader reads such texels. The words are compared for
  // equality, so a change to doubles or integers could tip an average that lies near a rounding
  // step.
  float sum[3] = {0, 0, 0};
  for (uint32_t yy = by; yy < ey; ++yy)
    for (uint32_t xx = bx; xx < ex; ++xx)
      for (int c = 0; c < 3; ++c) sum[c] += src[(yy * sw + xx) * 4 + c] / 255.0f;
  const float n = float((ex - bx) * (ey - by));
  uint32_t u[3];
  for (int c = 0; c < 3; ++c) u[c] = static_cast<uint32_t>(std::fmin(std::fmax(sum[c] / n, 0.0f), 1.0f) * 255.0f + 0.5f);
  // The lowest byte is the constant 0xFF, with red, green and blue above it. The source's alpha is
  // not read. The fields don't overlap, so adding them is the same as combining their bits.
  return 0xFFu + (u[0] << 8) + (u[1] << 16) + (u[2] << 24);
}

TEST_F(GpuTest, TargetReadbackPacksScaledBoxes) {
  VideoState& s = S();
  // The log is shared by the whole run and may already hold the error that the frame loop test
  // provokes, so only what is added from here on is examined.
  const size_t log_start = GpuEnvironment::Get().ValidationLog().size();
  ASSERT_NE(nullptr, s.target_readback_pipeline);
  constexpr uint32_t SW = 8, SH = 6;
  std::vector<uint8_t> src(SW * SH * 4);
  for (uint32_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>((i * 53 + 7) % 256);
  struct Scale {
    uint32_t num, den;
  };
  for (Scale sc : {Scale{1, 1}, Scale{2, 1}}) {
    // At 1/1 the output is 8 by 6, at 2/1 it is 4 by 3. Both divide evenly, so every box lies
    // wholly inside the source.
    const uint32_t W = SW * sc.den / sc.num, H = SH * sc.den / sc.num;
    std::lock_guard<std::mutex> lock(s.mutex);
    ASSERT_TRUE(Video::EnsureCommandListLocked());
    auto tex = Texture(SW, SH, plume::RenderFormat::R8G8B8A8_UNORM);
    Upload(tex.get(), src.data(), SW, SH, 4);
    std::unique_ptr<plume::RenderTextureView> view;
    const uint32_t slot = Slot(tex.get(), view);
    // The shader writes straight into host-readable memory, so no copy is needed before mapping.
    // That takes the storage flags on top of the readback kind.
    auto words = s.device->createBuffer(plume::RenderBufferDesc::ReadbackBuffer(W * H * 4, StorageBufferFlags()));
    auto set = detail::CreateTargetReadbackSet(s);
    ASSERT_NE(nullptr, set);
    set->setBuffer(0, words.get(), W * H * 4);
    TargetReadbackPush push{slot, W, H, sc.num, sc.den, 0, 0, 0};
    s.list->setPipeline(s.target_readback_pipeline.get());
    s.list->setComputePipelineLayout(s.target_readback_layout.get());
    s.list->setComputeDescriptorSet(s.texture_set.get(), 0);
    s.list->setComputeDescriptorSet(set.get(), 1);
    s.list->setComputePushConstants(0, &push, 0, sizeof(push));
    // Group counts round up. At 4 by 3 a plain division by 8 would give no groups at all and the
    // buffer would stay unwritten.
    s.list->dispatch((W + 7) / 8, (H + 7) / 8, 1);
    detail::SubmitAndWaitLocked(s);
    const uint32_t* got = static_cast<const uint32_t*>(words->map());
    for (uint32_t y = 0; y < H; ++y)
      for (uint32_t x = 0; x < W; ++x)
        EXPECT_EQ(ReadbackReference(src, SW, SH, x, y, sc.num, sc.den), got[y * W + x]) << x << "," << y << " scale " << sc.num;
    if (sc.num == 1) {
      // At 1/1 each word is exactly its source texel.
      EXPECT_EQ(0xFFu + (uint32_t{src[0]} << 8) + (uint32_t{src[1]} << 16) + (uint32_t{src[2]} << 24), got[0]);
    }
    Video::FreeTextureSlotLocked(slot);
    Video::RetireLocked(std::move(set));
    Video::RetireLocked(std::move(words));
    Video::RetireLocked(std::move(view));
    Video::RetireLocked(std::move(tex));
    detail::SubmitAndAdvance(s, nullptr, nullptr);
  }
  const std::string log = GpuEnvironment::Get().ValidationLog().substr(log_start);
  EXPECT_EQ(std::string::npos, log.find("Validation Error")) << log.substr(0, 4000);
}


// Decodes a 16-bit float: 1 sign bit, 5 exponent bits, 10 mantissa bits. 0x3C00 has exponent 15
// and mantissa 0, so it is 1024 * 2^-10 = 1; 0xC000 has the sign set and exponent 16, so it is
// -(1024 * 2^-9) = -2.
float HalfToFloat(uint16_t h) {
  const uint32_t sign = (h >> 15) & 1, exp = (h >> 10) & 31, mant = h & 1023;
  float v;
  if (exp == 0) {
    // Exponent 0 has no hidden leading bit, so the mantissa counts steps of 2^-24 and a mantissa
    // of 0 gives zero.
    v = std::ldexp(static_cast<float>(mant), -24);
  } else if (exp == 31) {
    v = mant ? NAN : INFINITY;
  } else {
    v = std::ldexp(static_cast<float>(mant | 1024), static_cast<int>(exp) - 25);
  }
  return sign ? -v : v;
}

TEST_F(GpuTest, StreamConvertSwapsAndExpandsGuestElements) {
  VideoState& s = S();
  ASSERT_NE(nullptr, s.stream_convert_pipeline);
  // Three guest words become seven host words: one word kept as a word, four bytes spread to four
  // floats, and two halves spread to two floats, 1 + 4 + 2 = 7.
  constexpr uint32_t kVertices = 70, kGuestWords = 3, kHostWords = 7;
  std::vector<uint32_t> guest(kVertices * kGuestWords);  // big-endian words as stored
  for (uint32_t i = 0; i < guest.size(); ++i) {
    uint32_t v = 0x9E3779B9u * (i + 1);
    // NaN never equals itself and would fail the comparison, so the third word of each vertex is
    // built from ordinary halves: the upper stays within 0x3C00 to 0x3CFF, the lower within 0xC000
    // to 0xC0D1.
    if (i % 3 == 2) v = (0x3C00u + (i & 0xFF)) << 16 | (0xC000u + i);  // two finite halves
    guest[i] = __builtin_bswap32(v);
  }
  std::lock_guard<std::mutex> lock(s.mutex);
  ASSERT_TRUE(Video::EnsureCommandListLocked());
  auto src = s.device->createBuffer(plume::RenderBufferDesc::UploadBuffer(guest.size() * 4, StorageBufferFlags()));
  // Takes up binding 1 so that the set has no unwritten buffer. The push constants select source
  // 0, and the data is in binding 0.
  auto unused = s.device->createBuffer(plume::RenderBufferDesc::UploadBuffer(256, StorageBufferFlags()));
  auto dst = s.device->createBuffer(plume::RenderBufferDesc::ReadbackBuffer(kVertices * kHostWords * 4, StorageBufferFlags()));
  std::memcpy(src->map(), guest.data(), guest.size() * 4);
  auto set = detail::CreateStreamConvertSet(s);
  ASSERT_NE(nullptr, set);
  set->setBuffer(0, src.get(), guest.size() * 4);
  set->setBuffer(1, unused.get(), 256);
  set->setBuffer(2, dst.get(), kVertices * kHostWords * 4);
  StreamConvertPush push{};
  push.source = 0;
  push.vertices = kVertices;
  push.guestStrideWords = kGuestWords;
  push.hostStrideWords = kHostWords;
  push.elementCount = 3;
  // (guest word | host word << 16, format) pairs.
  push.elements[0][0] = 0 | (0u << 16);
  push.elements[0][1] = kStreamWord32;
  push.elements[0][2] = 1 | (1u << 16);
  push.elements[0][3] = kStreamUnorm8x4;
  // Each row of four holds two pairs, so the third element starts a new row. It reads guest word 2
  // and writes from host word 5, behind the one word and the four floats of the first two
  // elements.
  push.elements[1][0] = 2 | (5u << 16);
  push.elements[1][1] = kStreamFloat16x2;
  s.list->setPipeline(s.stream_convert_pipeline.get());
  s.list->setComputePipelineLayout(s.stream_convert_layout.get());
  s.list->setComputeDescriptorSet(set.get(), 0);
  s.list->setComputePushConstants(0, &push, 0, sizeof(push));
  // One invocation for each element of each vertex: 70 * 3 = 210, rounded up to 4 groups of 64.
  // More than one group is needed, so the numbering across groups is tested as well.
  s.list->dispatch((kVertices * 3 + 63) / 64, 1, 1);
  detail::SubmitAndWaitLocked(s);
  const uint32_t* out = static_cast<const uint32_t*>(dst->map());
  for (uint32_t v = 0; v < kVertices; ++v) {
    const uint32_t* g = guest.data() + v * kGuestWords;
    const uint32_t* h = out + v * kHostWords;
    EXPECT_EQ(__builtin_bswap32(g[0]), h[0]) << v;
    const uint32_t c = __builtin_bswap32(g[1]);
    for (int k = 0; k < 4; ++k) {
      float f;
      std::memcpy(&f, h + 1 + k, 4);
      // Byte 0 is the lowest byte after the swap, which is the last of the four in guest memory.
      // The comparison allows a few units in the last place because a GPU's division by 255 need
      // not round as the CPU's does.
      EXPECT_FLOAT_EQ(static_cast<float>((c >> (8 * k)) & 0xFF) / 255.0f, f) << v << " byte " << k;
    }
    const uint32_t hv = __builtin_bswap32(g[2]);
    float x, y;
    std::memcpy(&x, h + 5, 4);
    std::memcpy(&y, h + 6, 4);
    // The upper half of the swapped word comes out first. Every half has an exact 32-bit float
    // value, so no tolerance is needed here.
    EXPECT_EQ(HalfToFloat(static_cast<uint16_t>(hv >> 16)), x) << v;
    EXPECT_EQ(HalfToFloat(static_cast<uint16_t>(hv & 0xFFFF)), y) << v;
  }
  Video::RetireLocked(std::move(set));
  Video::RetireLocked(std::move(src));
  Video::RetireLocked(std::move(unused));
  Video::RetireLocked(std::move(dst));
  detail::SubmitAndAdvance(s, nullptr, nullptr);
}

}  // namespace
}  // namespace norvi::gpu::testing
