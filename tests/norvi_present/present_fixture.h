// Test fixture: presentation tests on the GPU environment, with helpers over the renderer state.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "gpu/backend/render_interface.h"
#include "gpu/backend/video_state.h"
#include "gpu_environment.h"
#include "test_window.h"

namespace norvi::gpu::testing {

// Helpers over the renderer state; every one needs the state mutex held.
class PresentGpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(GpuEnvironment::Get().ok()) << "host device set-up failed";
  }
  VideoState& S() { return State(); }

  struct HostImage {
    std::unique_ptr<plume::RenderTexture> texture;
    std::unique_ptr<plume::RenderTextureView> view;
    uint32_t slot = 0;
    uint32_t layout = 0;
  };

  // A texture made from RGBA bytes on the open list, in the bindless table.
  HostImage MakeImage(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba) {
    HostImage img;
    EXPECT_TRUE(Video::EnsureCommandListLocked());
    img.texture = S().device->createTexture(plume::RenderTextureDesc::Texture2D(w, h, 1, plume::RenderFormat::R8G8B8A8_UNORM));
    EXPECT_TRUE(TextureCreated(img.texture.get()));
    img.view = img.texture->createTextureView(plume::RenderTextureViewDesc::Texture2D(plume::RenderFormat::R8G8B8A8_UNORM));
    EXPECT_TRUE(Video::UploadRGBA8Locked(img.texture.get(), w, h, rgba.data()));
    img.slot = Video::AllocateTextureSlotLocked();
    Video::SetTextureSlotLocked(img.slot, img.texture.get(), img.view.get());
    img.layout = static_cast<uint32_t>(plume::RenderTextureLayout::SHADER_READ);
    return img;
  }
  void Release(HostImage& img) {
    Video::FreeTextureSlotLocked(img.slot);
    Video::RetireLocked(std::move(img.view));
    Video::RetireLocked(std::move(img.texture));
  }
};

}  // namespace norvi::gpu::testing
