// Stand-in for the recompilation kit's runtime: guest memory, kernel state,
// the default module's image and its main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "rex/path_config.h"
#include "rex/ppc/image_info.h"

namespace rex::memory {
class Memory;
}
namespace rex::system {
class KernelState;
class XThread;
}  // namespace rex::system
namespace rex::input {
class InputSystem;
}

namespace rex {

namespace graphics {
// A graphics system the runtime could drive; this stand-in has none of its
// own, the application may supply one.
class GraphicsSystem {
 public:
  virtual ~GraphicsSystem() = default;
};
}  // namespace graphics

struct RuntimeConfig {
  // Creates the graphics system; empty: none.
  std::function<std::unique_ptr<graphics::GraphicsSystem>()> graphics_factory;
  // GPU plug-in to load when there is no graphics system; "xenos" is the
  // runtime's own path (here: a black frame with the dialogs over it).
  std::string gpu_plugin;
  bool enable_audio = true;
  bool enable_input = true;
  // The pads; the runtime makes its own when none is given.
  std::shared_ptr<input::InputSystem> input_system;
};

class Runtime {
 public:
  Runtime(PathConfig paths, RuntimeConfig config);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Guest memory, kernel state, input, the image's function table; then
  // the image's `register_modules` with the kernel state. Once.
  bool Setup(const PPCImageInfo& image, std::string* error);
  // Loads the default module's image file into guest memory.
  bool LoadXexImage(const std::filesystem::path& path, std::string* error);
  // Starts the title's main thread at the image's entry point.
  bool LaunchModule(std::string* error);

  memory::Memory* memory() const { return memory_.get(); }
  system::KernelState* kernel_state() const { return kernel_state_.get(); }
  input::InputSystem* input_system() const { return input_system_.get(); }
  const PathConfig& paths() const { return paths_; }
  const RuntimeConfig& config() const { return config_; }
  uint32_t entry_point() const { return entry_point_; }

 private:
  PathConfig paths_;
  RuntimeConfig config_;
  PPCImageInfo image_{};
  uint32_t entry_point_ = 0;
  std::unique_ptr<memory::Memory> memory_;
  std::unique_ptr<system::KernelState> kernel_state_;
  std::shared_ptr<input::InputSystem> input_system_;
};

// The runtime that is set up, or null. Any thread.
Runtime* GetRuntime();

}  // namespace rex
