// plume's Vulkan backend on both software drivers, headless: device, buffers, copies, descriptor versions.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "headless_plume.h"
#include "plume/plume_vulkan.h"

namespace {

using PlumeVulkan = morvex_test::HeadlessPlume<>;

TEST_F(PlumeVulkan, HeadlessDeviceReportsItsDriver) {
  const char* driver = std::getenv("MORVEX_TEST_DRIVER");
  const std::string name = device_->getDescription().name;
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
  list_->barriers(plume::RenderBarrierStage::COPY, {texture.get(), plume::RenderTextureLayout::COPY_SOURCE});
  list_->copyTextureRegion(plume::RenderTextureCopyLocation::PlacedFootprint(readback.get(), plume::RenderFormat::R8G8B8A8_UNORM, W, H, 1, W, 0),
                           plume::RenderTextureCopyLocation::Subresource(texture.get()));
  Run();
  EXPECT_EQ(0, std::memcmp(pixels.data(), readback->map(), pixels.size()));
}

TEST_F(PlumeVulkan, FailedShaderIsNull) {
  const uint32_t junk[4] = {1, 2, 3, 4};
  EXPECT_EQ(nullptr, device_->createShader(junk, 0, "main", plume::RenderShaderFormat::SPIRV));
  EXPECT_EQ(nullptr, device_->createShader(junk, sizeof(junk), "main", plume::RenderShaderFormat::DXIL));
}

TEST_F(PlumeVulkan, TimestampsAdvance) {
  auto pool = device_->createQueryPool(4);
  ASSERT_NE(nullptr, pool);
  list_->begin();
  list_->resetQueryPool(pool.get(), 0, 4);
  for (uint32_t i = 0; i < 4; ++i) list_->writeTimestamp(pool.get(), i);
  Run();
  pool->queryResults();
  const uint64_t* t = pool->getResults();
  for (uint32_t i = 1; i < 4; ++i) EXPECT_LE(t[i - 1], t[i]);
}

}  // namespace
