// plume's Vulkan backend on both software drivers, headless: device, buffers, copies, descriptor versions.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "headless_plume.h"
#include "plume/plume_vulkan.h"

namespace {

using PlumeVulkan = morvex_test::HeadlessPlume<>;

// Everything a test recorded passed the validation layer.
class PlumeVulkanValidated : public morvex_test::ValidatedPlume<> {
 protected:
  // Returns a buffer holding a copy of the n bytes, so the source may go away at once. The buffer
  // itself has to stay alive until the list that copies from it has run.
  std::unique_ptr<plume::RenderBuffer> Upload(const void* data, size_t n) {
    auto b = device_->createBuffer(plume::RenderBufferDesc::UploadBuffer(n));
    std::memcpy(b->map(), data, n);
    return b;
  }
  // Reads level `level` of layer `layer` (w x h texels of `texel` bytes) after the list ran.
  std::vector<uint8_t> ReadBack(plume::RenderTexture* t, uint32_t sub, uint32_t w, uint32_t h, uint32_t texel, uint32_t depth = 1) {
    // Widening w first makes the whole product 64-bit. A 32 x 16 target with 4-byte texels needs
    // 2048 bytes.
    auto rb = device_->createBuffer(plume::RenderBufferDesc::ReadbackBuffer(uint64_t{w} * h * depth * texel));
    // Starts a new recording on the shared list, so the caller must have finished its own with
    // Run() before calling this.
    list_->begin();
    // The texture is left in COPY_SOURCE afterwards; a test that wants to write to it again needs
    // another barrier.
    list_->barriers(plume::RenderBarrierStage::COPY, {t, plume::RenderTextureLayout::COPY_SOURCE});
    // The row width passed is w itself, so rows are packed without padding. Texel() depends on
    // that when it computes an offset.
    list_->copyTextureRegion(plume::RenderTextureCopyLocation::PlacedFootprint(rb.get(), t->getDesc().format, w, h, depth, w, 0),
                             plume::RenderTextureCopyLocation::Subresource(t, sub));
    Run();
    const uint8_t* p = static_cast<const uint8_t*>(rb->map());
    // The bytes are copied out because the readback buffer is destroyed on return.
    return std::vector<uint8_t>(p, p + uint64_t{w} * h * depth * texel);
  }
};

// Returns the 4 bytes at ((y * w) + x) * 4 as one word. On a little-endian machine red is the
// lowest byte and alpha the highest, so opaque blue, bytes 00 00 FF FF, reads as 0xFFFF0000. The
// memcpy avoids an unaligned or wrongly typed read.
uint32_t Texel(const std::vector<uint8_t>& v, uint32_t w, uint32_t x, uint32_t y) {
  uint32_t t;
  std::memcpy(&t, &v[(uint64_t{y} * w + x) * 4], 4);
  return t;
}

// Clears over rectangles touch exactly the rectangles' texels, colour and depth.
TEST_F(PlumeVulkanValidated, ClearsCoverTheirRectangles) {
  constexpr uint32_t W = 32, H = 16;
  auto color = device_->createTexture(plume::RenderTextureDesc::Texture2D(W, H, 1, plume::RenderFormat::R8G8B8A8_UNORM, plume::RenderTextureFlag::RENDER_TARGET));
  auto depth = device_->createTexture(plume::RenderTextureDesc::Texture2D(W, H, 1, plume::RenderFormat::D32_FLOAT_S8_UINT, plume::RenderTextureFlag::DEPTH_TARGET));
  ASSERT_NE(VK_NULL_HANDLE, plume::VulkanNativeImage(color.get()));
  ASSERT_NE(VK_NULL_HANDLE, plume::VulkanNativeImage(depth.get()));
  const plume::RenderTexture* colors[] = {color.get()};
  auto fb = device_->createFramebuffer({colors, 1, depth.get()});
  ASSERT_NE(nullptr, fb);
  const float blue[4] = {0, 0, 1, 1}, white[4] = {1, 1, 1, 1};
  // The second rectangle runs past the target: clipped, not invalid.
  const plume::RenderRect rects[] = {{2, 3, 10, 7}, {28, 12, 40, 20}};
  list_->begin();
  list_->barriers(plume::RenderBarrierStage::GRAPHICS, {color.get(), plume::RenderTextureLayout::COLOR_WRITE});
  list_->barriers(plume::RenderBarrierStage::GRAPHICS, {depth.get(), plume::RenderTextureLayout::DEPTH_WRITE});
  list_->setFramebuffer(fb.get());
  // The full clear has to come first: it gives the texels outside the rectangles a known colour,
  // which the white clear then overwrites in part.
  list_->clearColor(0, blue);
  list_->clearColor(0, white, rects, 2);
  list_->clearDepthStencil(true, true, 1.0f, 0, nullptr, 0);
  // Depth alone is cleared, and with a count of 1 just the first rectangle is used. The second
  // rectangle therefore turns white in the colour target but keeps depth 1.0.
  list_->clearDepthStencil(true, false, 0.25f, 0, rects, 1);
  list_->setFramebuffer(nullptr);
  Run();
  const std::vector<uint8_t> c = ReadBack(color.get(), 0, W, H, 4);
  // Four bytes per texel are enough for D32_FLOAT_S8_UINT because Vulkan copies the depth and
  // stencil aspects separately, and the depth aspect is a plain 32-bit float.
  const std::vector<uint8_t> d = ReadBack(depth.get(), 0, W, H, 4);
  for (uint32_t y = 0; y < H; ++y) {
    for (uint32_t x = 0; x < W; ++x) {
      // in1 needs no upper bounds: clipping cuts the second rectangle to x 28..31 and y 12..15,
      // which is where the loops end as well.
      const bool in0 = x >= 2 && x < 10 && y >= 3 && y < 7, in1 = x >= 28 && y >= 12;
      ASSERT_EQ(in0 || in1 ? 0xFFFFFFFFu : 0xFFFF0000u, Texel(c, W, x, y)) << x << "," << y;
      float z;
      std::memcpy(&z, &d[(y * W + x) * 4], 4);
      // Exact comparison is fine here, since 0.25 and 1.0 are both exact in a 32-bit float.
      ASSERT_EQ(in0 ? 0.25f : 1.0f, z) << x << "," << y;
    }
  }
}

// Buffer-to-texture copies land at their level, layer and offset; a box of
// one texture copies into a level and layer of another, also into a volume's slice.
TEST_F(PlumeVulkanValidated, CopiesReachTheirSubresourceAndOffset) {
  // Three layers with levels of 16, 8 and 4 texels a side. The cube has levels of 8 and 4, and the
  // volume a single level with 4 slices.
  auto array = device_->createTexture(plume::RenderTextureDesc::Texture2DArray(16, 16, 3, 3, plume::RenderFormat::R8G8B8A8_UNORM));
  auto cube = device_->createTexture(plume::RenderTextureDesc::TextureCube(8, 8, 2, plume::RenderFormat::R8G8B8A8_UNORM));
  auto volume = device_->createTexture(plume::RenderTextureDesc::Texture3D(8, 8, 4, 1, plume::RenderFormat::R8G8B8A8_UNORM));
  for (auto* t : {array.get(), cube.get(), volume.get()}) ASSERT_NE(VK_NULL_HANDLE, plume::VulkanNativeImage(t));
  std::vector<uint32_t> src(4 * 4);
  // The top byte runs from 1 to 16, so the sixteen texels differ from each other and from the zero
  // background. src[0] is 0x01ABCDEF and src[15] is 0x10ABCDEF; a shifted or transposed copy
  // cannot pass.
  for (uint32_t i = 0; i < src.size(); ++i) src[i] = 0x01000000u * (i + 1) + 0x00ABCDEFu;
  auto up = Upload(src.data(), src.size() * 4);
  // One zero buffer serves the three clears. The largest, the volume, takes 8 * 8 * 4 = 256 texels
  // of the 1024 held here.
  const std::vector<uint32_t> zero(16 * 16 * 4, 0);
  auto zeros = Upload(zero.data(), zero.size() * 4);
  list_->begin();
  for (auto* t : {array.get(), cube.get(), volume.get()}) {
    list_->barriers(plume::RenderBarrierStage::COPY, {t, plume::RenderTextureLayout::COPY_DEST});
  }
  // Array level 1 (8 x 8) of layer 2, cleared first; then 4 x 4 texels at (3, 2).
  const uint32_t sub_a = 1 + 2 * 3;
  list_->copyTextureRegion(plume::RenderTextureCopyLocation::Subresource(array.get(), sub_a),
                           plume::RenderTextureCopyLocation::PlacedFootprint(zeros.get(), plume::RenderFormat::R8G8B8A8_UNORM, 8, 8, 1, 8, 0));
  list_->copyTextureRegion(plume::RenderTextureCopyLocation::Subresource(array.get(), sub_a),
                           plume::RenderTextureCopyLocation::PlacedFootprint(up.get(), plume::RenderFormat::R8G8B8A8_UNORM, 4, 4, 1, 4, 0), 3, 2, 0,
                           nullptr);
  // Cube face 4, level 1 (4 x 4) and the volume, cleared.
  list_->copyTextureRegion(plume::RenderTextureCopyLocation::Subresource(cube.get(), 1 + 4 * 2),
                           plume::RenderTextureCopyLocation::PlacedFootprint(zeros.get(), plume::RenderFormat::R8G8B8A8_UNORM, 4, 4, 1, 4, 0));
  list_->copyTextureRegion(plume::RenderTextureCopyLocation::Subresource(volume.get()),
                           plume::RenderTextureCopyLocation::PlacedFootprint(zeros.get(), plume::RenderFormat::R8G8B8A8_UNORM, 8, 8, 4, 8, 0));
  // The array has been written up to here and is read from now on, so it changes layout between
  // the two groups of copies.
  list_->barriers(plume::RenderBarrierStage::COPY, {array.get(), plume::RenderTextureLayout::COPY_SOURCE});
  // The box (4, 3)-(6, 5) of the array's level 1 layer 2 into cube face 4
  // level 1 at (1, 1), and into slice 2 of the volume at (5, 6).
  const plume::RenderBox box{4, 3, 0, 6, 5, 1};
  list_->copyTextureRegion(plume::RenderTextureCopyLocation::Subresource(cube.get(), 1 + 4 * 2),
                           plume::RenderTextureCopyLocation::Subresource(array.get(), sub_a), 1, 1, 0, &box);
  // The slice is chosen by the destination z of 2, not by the subresource index: a volume level is
  // one subresource with all its slices.
  list_->copyTextureRegion(plume::RenderTextureCopyLocation::Subresource(volume.get()),
                           plume::RenderTextureCopyLocation::Subresource(array.get(), sub_a), 5, 6, 2, &box);
  Run();
  const std::vector<uint8_t> a = ReadBack(array.get(), sub_a, 8, 8, 4);
  const std::vector<uint8_t> c = ReadBack(cube.get(), 1 + 4 * 2, 4, 4, 4);
  const std::vector<uint8_t> v = ReadBack(volume.get(), 0, 8, 8, 4, 4);
  // Predicts the array's texel from the upload, and the cube and volume checks reuse it. For (4,
  // 3) it gives src[1 * 4 + 1] = src[5], which is 0x06ABCDEF; outside the 4 x 4 patch it gives 0.
  auto want_a = [&](uint32_t x, uint32_t y) { return x >= 3 && x < 7 && y >= 2 && y < 6 ? src[(y - 2) * 4 + (x - 3)] : 0u; };
  for (uint32_t y = 0; y < 8; ++y) {
    for (uint32_t x = 0; x < 8; ++x) ASSERT_EQ(want_a(x, y), Texel(a, 8, x, y)) << x << "," << y;
  }
  for (uint32_t y = 0; y < 4; ++y) {
    for (uint32_t x = 0; x < 4; ++x) {
      const bool in = x >= 1 && x < 3 && y >= 1 && y < 3;
      // Maps a cube texel back to the array: (1, 1) came from the box's corner (4, 3), hence + 3
      // and + 2.
      ASSERT_EQ(in ? want_a(x + 3, y + 2) : 0u, Texel(c, 4, x, y)) << x << "," << y;
    }
  }
  for (uint32_t z = 0; z < 4; ++z) {
    for (uint32_t y = 0; y < 8; ++y) {
      for (uint32_t x = 0; x < 8; ++x) {
        // The 2 x 2 box placed at (5, 6) covers y 6 and 7, the last rows of the slice, so y needs
        // no upper bound.
        const bool in = z == 2 && x >= 5 && x < 7 && y >= 6;
        // The offsets undo the move from (4, 3) to (5, 6). The unsigned subtractions are evaluated
        // just for texels inside the box, where they cannot wrap. Slices follow each other in the
        // readback, so row 6 of slice 2 is row 6 + 8 * 2 = 22.
        ASSERT_EQ(in ? want_a(x - 1, y - 3) : 0u, Texel(v, 8, x, y + 8 * z)) << x << "," << y << "," << z;
      }
    }
  }
}

// A 4-sample target resolves a region into a level of a single-sampled
// texture; 2 samples are not offered by the drivers and fail creation.
TEST_F(PlumeVulkanValidated, ResolvesARegionAndRefusesTwoSamples) {
  auto ms_desc = plume::RenderTextureDesc::Texture2D(16, 16, 1, plume::RenderFormat::R8G8B8A8_UNORM, plume::RenderTextureFlag::RENDER_TARGET);
  ms_desc.multisampling.sampleCount = 2;
  // The failure is looked for in the native image handle. The same description is then reused with
  // 4 samples, so the sample count is the one thing that differs between the refused and the
  // accepted texture.
  EXPECT_EQ(VK_NULL_HANDLE, plume::VulkanNativeImage(device_->createTexture(ms_desc).get()));
  ms_desc.multisampling.sampleCount = 4;
  auto ms = device_->createTexture(ms_desc);
  auto dst = device_->createTexture(plume::RenderTextureDesc::Texture2D(16, 16, 2, plume::RenderFormat::R8G8B8A8_UNORM));
  ASSERT_NE(VK_NULL_HANDLE, plume::VulkanNativeImage(ms.get()));
  ASSERT_NE(VK_NULL_HANDLE, plume::VulkanNativeImage(dst.get()));
  const plume::RenderTexture* colors[] = {ms.get()};
  auto fb = device_->createFramebuffer({colors, 1, nullptr});
  // Sized for level 1 of the destination, which is 8 x 8 because level 0 is 16 x 16.
  const std::vector<uint32_t> zero(8 * 8, 0);
  auto zeros = Upload(zero.data(), zero.size() * 4);
  const float green[4] = {0, 1, 0, 1};
  list_->begin();
  list_->barriers(plume::RenderBarrierStage::GRAPHICS, {ms.get(), plume::RenderTextureLayout::COLOR_WRITE});
  // The old contents may be dropped here because the clear below covers the whole target.
  list_->discardTexture(ms.get());
  list_->setFramebuffer(fb.get());
  list_->clearColor(0, green);
  // Vulkan records copies and resolves outside a render pass, so the framebuffer is unbound before
  // them.
  list_->setFramebuffer(nullptr);
  list_->barriers(plume::RenderBarrierStage::COPY, {dst.get(), plume::RenderTextureLayout::COPY_DEST});
  // Gives the level known contents before the resolve; otherwise the texels around the resolved
  // region would be undefined and could not be compared with 0.
  list_->copyTextureRegion(plume::RenderTextureCopyLocation::Subresource(dst.get(), 1),
                           plume::RenderTextureCopyLocation::PlacedFootprint(zeros.get(), plume::RenderFormat::R8G8B8A8_UNORM, 8, 8, 1, 8, 0));
  list_->barriers(plume::RenderBarrierStage::COPY, {ms.get(), plume::RenderTextureLayout::RESOLVE_SOURCE});
  list_->barriers(plume::RenderBarrierStage::COPY, {dst.get(), plume::RenderTextureLayout::RESOLVE_DEST});
  // A 3 x 2 region from the source's corner. Placed at (4, 5) it covers x 4..6 and y 5..6 of the 8
  // x 8 level.
  const plume::RenderRect rect{0, 0, 3, 2};
  list_->resolveTextureRegion(plume::RenderTextureCopyLocation::Subresource(dst.get(), 1), 4, 5, plume::RenderTextureCopyLocation::Subresource(ms.get()),
                              &rect);
  Run();
  const std::vector<uint8_t> r = ReadBack(dst.get(), 1, 8, 8, 4);
  for (uint32_t y = 0; y < 8; ++y) {
    for (uint32_t x = 0; x < 8; ++x) {
      const bool in = x >= 4 && x < 7 && y >= 5 && y < 7;
      // The four samples of a texel hold the same green, so averaging them changes nothing and the
      // value is exact: 0xFF00FF00 is opaque green.
      ASSERT_EQ(in ? 0xFF00FF00u : 0u, Texel(r, 8, x, y)) << x << "," << y;
    }
  }
}

// Views over levels, layers, aspects and with component mappings, the new
// layouts and samplers with every address mode and border colour are valid.
TEST_F(PlumeVulkanValidated, ViewsLayoutsAndSamplersAreValid) {
  auto array = device_->createTexture(plume::RenderTextureDesc::Texture2DArray(16, 16, 4, 3, plume::RenderFormat::R8G8B8A8_UNORM));
  auto cube = device_->createTexture(plume::RenderTextureDesc::TextureCube(8, 8, 2, plume::RenderFormat::R8G8B8A8_UNORM));
  auto depth = device_->createTexture(plume::RenderTextureDesc::Texture2D(8, 8, 1, plume::RenderFormat::D32_FLOAT_S8_UINT, plume::RenderTextureFlag::DEPTH_TARGET));
  // The view starts at level 1 and layer 2 and spans two layers, so it reaches exactly the last of
  // the array's 4 layers. The null checks see whether creation worked; whether the view was valid
  // is judged by the fixture's validation layer.
  plume::RenderTextureViewDesc v = plume::RenderTextureViewDesc::Make(plume::RenderFormat::R8G8B8A8_UNORM, plume::RenderTextureViewDimension::TEXTURE_2D_ARRAY, 1, 2);
  v.mipSlice = 1;
  v.arrayIndex = 2;
  v.componentMapping = {plume::RenderSwizzle::B, plume::RenderSwizzle::G, plume::RenderSwizzle::R, plume::RenderSwizzle::ONE};
  EXPECT_NE(nullptr, array->createTextureView(v));
  // A plain 2D view covers exactly one layer in Vulkan, so the dimension and arraySize change
  // together.
  v.dimension = plume::RenderTextureViewDimension::TEXTURE_2D;
  v.arraySize = 1;
  v.componentMapping = {plume::RenderSwizzle::ZERO, plume::RenderSwizzle::A, plume::RenderSwizzle::IDENTITY, plume::RenderSwizzle::R};
  EXPECT_NE(nullptr, array->createTextureView(v));
  EXPECT_NE(nullptr, cube->createTextureView(plume::RenderTextureViewDesc::TextureCube(plume::RenderFormat::R8G8B8A8_UNORM, 0)));
  plume::RenderTextureViewDesc d = plume::RenderTextureViewDesc::Texture2D(plume::RenderFormat::D32_FLOAT_S8_UINT);
  // Depth and stencil get a view each, because a view that a shader reads may select one aspect
  // only.
  d.aspect = plume::RenderTextureViewAspect::DEPTH;
  EXPECT_NE(nullptr, depth->createTextureView(d));
  d.aspect = plume::RenderTextureViewAspect::STENCIL;
  d.format = plume::RenderFormat::R8_UINT;
  EXPECT_NE(nullptr, depth->createTextureView(d));
  list_->begin();
  list_->barriers(plume::RenderBarrierStage::GRAPHICS, {depth.get(), plume::RenderTextureLayout::DEPTH_WRITE});
  // Recorded while the texture is in DEPTH_WRITE, between the two barriers, so the discard is
  // validated for a depth-stencil texture as well as for the colour target above.
  list_->discardTexture(depth.get());
  list_->barriers(plume::RenderBarrierStage::GRAPHICS, {depth.get(), plume::RenderTextureLayout::DEPTH_READ});
  list_->barriers(plume::RenderBarrierStage::GRAPHICS, {array.get(), plume::RenderTextureLayout::SHADER_READ});
  Run();
  // Five modes by three border colours make 15 samplers. The border colour matters to sampling in
  // BORDER mode alone, but the other modes must accept a description that carries one.
  for (auto mode : {plume::RenderTextureAddressMode::WRAP, plume::RenderTextureAddressMode::MIRROR, plume::RenderTextureAddressMode::CLAMP,
                    plume::RenderTextureAddressMode::BORDER, plume::RenderTextureAddressMode::MIRROR_ONCE}) {
    for (auto border : {plume::RenderBorderColor::TRANSPARENT_BLACK, plume::RenderBorderColor::OPAQUE_BLACK, plume::RenderBorderColor::OPAQUE_WHITE}) {
      plume::RenderSamplerDesc sd;
      sd.addressU = sd.addressV = sd.addressW = mode;
      sd.borderColor = border;
      EXPECT_NE(nullptr, device_->createSampler(sd));
    }
  }
  // The MIRROR_ONCE samplers above rest on an optional Vulkan feature, so both drivers have to
  // report it.
  EXPECT_TRUE(device_->getCapabilities().samplerMirrorOnce);
}

TEST_F(PlumeVulkan, HeadlessDeviceReportsItsDriver) {
  const char* driver = std::getenv("MORVEX_TEST_DRIVER");
  const std::string name = device_->getDescription().name;
  // The lavapipe driver names its device after llvmpipe, so the setting cannot be compared
  // directly. The null check comes first because building a std::string from a null pointer is
  // undefined.
  const std::string want = !driver ? "" : std::string(driver) == "lavapipe" ? "llvmpipe" : std::string(driver) == "swiftshader" ? "SwiftShader" : "";
  EXPECT_NE(std::string::npos, name.find(want)) << name;
  const auto& caps = device_->getCapabilities();
  EXPECT_TRUE(caps.timestampQuery);
  EXPECT_GT(caps.timestampPeriod, 0.0);
  EXPECT_GT(caps.maxPerStageSampledImages, 0u);
  EXPECT_NE(VK_NULL_HANDLE, plume::VulkanNativeDevice(device_.get()));
}

TEST_F(PlumeVulkan, BufferAndTextureRoundTrip) {
  constexpr uint32_t W = 16, H = 4;
  std::vector<uint8_t> pixels(W * H * 4);
  // 7 is odd, so i * 7 + 1 takes 256 different values modulo 256, and the buffer is 16 * 4 * 4 =
  // 256 bytes long. No two bytes are equal, so any shifted or swapped byte shows in the memcmp.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7 + 1);
  auto upload = device_->createBuffer(plume::RenderBufferDesc::UploadBuffer(pixels.size(), plume::RenderBufferFlag::CONSTANT));
  auto readback = device_->createBuffer(plume::RenderBufferDesc::ReadbackBuffer(pixels.size()));
  ASSERT_NE(nullptr, upload);
  ASSERT_NE(nullptr, readback);
  void* mapped = upload->map();
  ASSERT_NE(nullptr, mapped);
  EXPECT_EQ(mapped, upload->map());  // persistent mapping
  std::memcpy(mapped, pixels.data(), pixels.size());
  auto texture = device_->createTexture(plume::RenderTextureDesc::Texture2D(W, H, 1, plume::RenderFormat::R8G8B8A8_UNORM));
  ASSERT_NE(VK_NULL_HANDLE, plume::VulkanNativeImage(texture.get()));
  list_->begin();
  list_->barriers(plume::RenderBarrierStage::COPY, {texture.get(), plume::RenderTextureLayout::COPY_DEST});
  list_->copyTextureRegion(plume::RenderTextureCopyLocation::Subresource(texture.get()),
                           plume::RenderTextureCopyLocation::PlacedFootprint(upload.get(), plume::RenderFormat::R8G8B8A8_UNORM, W, H, 1, W, 0));
  // The texture was just written by the first copy and is the source of the second; this barrier
  // orders the two and changes the layout.
  list_->barriers(plume::RenderBarrierStage::COPY, {texture.get(), plume::RenderTextureLayout::COPY_SOURCE});
  list_->copyTextureRegion(plume::RenderTextureCopyLocation::PlacedFootprint(readback.get(), plume::RenderFormat::R8G8B8A8_UNORM, W, H, 1, W, 0),
                           plume::RenderTextureCopyLocation::Subresource(texture.get()));
  Run();
  EXPECT_EQ(0, std::memcmp(pixels.data(), readback->map(), pixels.size()));
}

TEST_F(PlumeVulkan, FailedShaderIsNull) {
  const uint32_t junk[4] = {1, 2, 3, 4};
  EXPECT_EQ(nullptr, device_->createShader(junk, 0, "main", plume::RenderShaderFormat::SPIRV));
  // Here the size is valid, and it is the DXIL format that the Vulkan backend has to turn down.
  EXPECT_EQ(nullptr, device_->createShader(junk, sizeof(junk), "main", plume::RenderShaderFormat::DXIL));
}

TEST_F(PlumeVulkan, TimestampsAdvance) {
  auto pool = device_->createQueryPool(4);
  ASSERT_NE(nullptr, pool);
  list_->begin();
  // Vulkan requires a query to be reset before a timestamp is written to it, so this precedes the
  // loop.
  list_->resetQueryPool(pool.get(), 0, 4);
  for (uint32_t i = 0; i < 4; ++i) list_->writeTimestamp(pool.get(), i);
  Run();
  // Must follow Run(), since the timestamps exist only once the list has executed, and must
  // precede getResults().
  pool->queryResults();
  const uint64_t* t = pool->getResults();
  // Equal neighbours are accepted, because two writes can fall into the same tick.
  for (uint32_t i = 1; i < 4; ++i) EXPECT_LE(t[i - 1], t[i]);
}

}  // namespace
