// Test fixture: a headless plume device, queue, command list and fence on
// the Vulkan driver ctest picks (VK_ICD_FILENAMES), with no window and no
// renderer. `Base` is the GoogleTest fixture type (Test or TestWithParam).
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "plume/plume_vulkan.h"

namespace morvex_test {

template <typename Base = ::testing::Test>
class HeadlessPlume : public Base {
 protected:
  void SetUp() override {
    iface_ = plume::CreateVulkanInterface();
    ASSERT_NE(nullptr, iface_);
    device_ = iface_->createDevice();
    ASSERT_NE(nullptr, device_);
    queue_ = device_->createCommandQueue(plume::RenderCommandListType::DIRECT);
    list_ = queue_->createCommandList();
    fence_ = device_->createCommandFence();
    ASSERT_NE(nullptr, list_);
    ASSERT_NE(nullptr, fence_);
  }
  // An RGBA8 render target and a framebuffer over it alone; nulls when
  // the device refuses either.
  struct ColourTarget {
    std::unique_ptr<plume::RenderTexture> texture;
    std::unique_ptr<plume::RenderFramebuffer> framebuffer;
  };
  ColourTarget MakeColourTarget(uint32_t width, uint32_t height) {
    ColourTarget t;
    t.texture = device_->createTexture(plume::RenderTextureDesc::Texture2D(width, height, 1, plume::RenderFormat::R8G8B8A8_UNORM,
                                                                           plume::RenderTextureFlag::RENDER_TARGET));
    if (!t.texture) return t;
    const plume::RenderTexture* colour = t.texture.get();
    plume::RenderFramebufferDesc fd;
    fd.colorAttachments = &colour;
    fd.colorAttachmentsCount = 1;
    t.framebuffer = device_->createFramebuffer(fd);
    return t;
  }
  // Ends the open list, submits it and waits for the GPU.
  void Run() {
    list_->end();
    queue_->executeCommandLists(list_.get(), fence_.get());
    queue_->waitForCommandFence(fence_.get());
  }

  std::unique_ptr<plume::RenderInterface> iface_;
  std::unique_ptr<plume::RenderDevice> device_;
  std::unique_ptr<plume::RenderCommandQueue> queue_;
  std::unique_ptr<plume::RenderCommandList> list_;
  std::unique_ptr<plume::RenderCommandFence> fence_;
};

// The validation layer writes its findings into a file of this process's
// own; asked for before the instance is made.
inline std::filesystem::path PlumeValidationLogPath() {
  static const std::filesystem::path path = [] {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("plume_vk_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path settings = dir / "vk_layer_settings.txt";
    std::ofstream(settings) << "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
                            << "khronos_validation.report_flags = error,warn\n"
                            << "khronos_validation.log_filename = " << (dir / "validation.log").string() << "\n";
    setenv("VK_LAYER_SETTINGS_PATH", settings.c_str(), 1);
    setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation", 1);
    return dir / "validation.log";
  }();
  return path;
}

inline std::string PlumeValidationLog() {
  std::ifstream in(PlumeValidationLogPath());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Everything a test recorded passed the validation layer.
template <typename Base = ::testing::Test>
class ValidatedPlume : public HeadlessPlume<Base> {
 protected:
  void SetUp() override {
    PlumeValidationLogPath();
    HeadlessPlume<Base>::SetUp();
  }
  void TearDown() override { EXPECT_EQ("", PlumeValidationLog()); }
};

}  // namespace morvex_test
