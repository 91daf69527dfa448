// GPU environment: the renderer on a real Vulkan driver, in an SDL2 window under X11, with the validation layers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "gpu/backend/video_state.h"
#include "gpu/render/draw_translation.h"
#include "rex/cvar.h"
#include "rex/logging.h"
#include "test_window.h"

REX_DECLARE_FLAG_BOOL(norvi_vulkan_debug_layers);

namespace norvi::gpu::testing {

// One window and one device for the whole test binary (the renderer state
// is process-wide); each test case runs in its own process under ctest.
class GpuEnvironment {
 public:
  static GpuEnvironment& Get() {
    static GpuEnvironment env;
    return env;
  }
  bool ok() const { return ok_; }
  const std::filesystem::path& folder() const { return folder_; }

  // Validation messages written so far (errors and warnings).
  std::string ValidationLog() const {
    std::ifstream in(folder_ / "logs" / "vulkan_validation.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  GpuEnvironment() {
    const char* driver = std::getenv("MORVEX_TEST_DRIVER");
    folder_ = std::filesystem::temp_directory_path() /
              ("norvi_gpu_" + std::string(driver ? driver : "default") + "_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
    std::filesystem::current_path(folder_);
    if (!rex::LoggingStarted()) rex::StartLogging();
    norvi_vulkan_debug_layers() = true;
    // This layer version reads its output settings from a settings file
    // rather than from the variables the renderer sets.
    const std::filesystem::path settings = folder_ / "vk_layer_settings.txt";
    std::ofstream(settings) << "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
                            << "khronos_validation.report_flags = error,warn\n"
                            << "khronos_validation.log_filename = " << (folder_ / "logs" / "vulkan_validation.log").string() << "\n";
    setenv("VK_LAYER_SETTINGS_PATH", settings.c_str(), 1);
    const std::string error = OpenTestWindow(320, 240);
    if (!error.empty()) {
      ADD_FAILURE() << error << " (is DISPLAY set to a running X server?)";
      return;
    }
    ok_ = Video::CreateHostDevice();
  }
  // The device is never torn down here, so the pipeline prebuild's workers
  // would still be building from the list file while the process exits.
  ~GpuEnvironment() { StopPipelinePrebuild(); }

  std::filesystem::path folder_;
  bool ok_ = false;
};

}  // namespace norvi::gpu::testing
