// Test fixture: the renderer on a software Vulkan driver in an SDL2 window under X11, with the validation layers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gpu/backend/render_interface.h"
#include "gpu/backend/video_state.h"
#include "rex/cvar.h"
#include "rex/logging.h"

REX_DECLARE_FLAG_BOOL(norvi_vulkan_debug_layers);

namespace norvi::gpu::testing {

// The SDL window behind the renderer's window source (present_window.cpp,
// kept apart from X11's macros). Empty text on success.
std::string OpenPresentWindow(uint32_t width, uint32_t height);
void ResizePresentWindow(uint32_t width, uint32_t height);
void PumpWindowEvents();

// One window and one device for the binary; ctest runs each case in its
// own process.
class PresentEnvironment {
 public:
  static PresentEnvironment& Get() {
    static PresentEnvironment env;
    return env;
  }
  bool ok() const { return ok_; }
  std::string ValidationLog() const {
    std::ifstream in(folder_ / "logs" / "vulkan_validation.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  PresentEnvironment() {
    const char* driver = std::getenv("MORVEX_TEST_DRIVER");
    folder_ = std::filesystem::temp_directory_path() /
              ("norvi_present_" + std::string(driver ? driver : "default") + "_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
    std::filesystem::current_path(folder_);
    if (!rex::LoggingStarted()) rex::StartLogging();
    norvi_vulkan_debug_layers() = true;
    const std::filesystem::path settings = folder_ / "vk_layer_settings.txt";
    std::ofstream(settings) << "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
                            << "khronos_validation.report_flags = error,warn\n"
                            << "khronos_validation.log_filename = " << (folder_ / "logs" / "vulkan_validation.log").string() << "\n";
    setenv("VK_LAYER_SETTINGS_PATH", settings.c_str(), 1);
    const std::string error = OpenPresentWindow(320, 240);
    if (!error.empty()) {
      ADD_FAILURE() << error << " (is DISPLAY set to a running X server?)";
      return;
    }
    ok_ = Video::CreateHostDevice();
  }
  std::filesystem::path folder_;
  bool ok_ = false;
};

// Helpers over the renderer state; every one needs the state mutex held.
class PresentGpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(PresentEnvironment::Get().ok()) << "host device set-up failed";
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
