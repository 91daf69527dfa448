// The shader dump tool's view of the running kit runtime: the executable's
// image and the mode modules, loaded one at a time through the kernel.
#pragma once

#include "norvi_shim/shader_dump.h"
#include "rex/system/kernel_state.h"

namespace morvex::norvi_tool {

class KernelDumpSource final : public DumpImageSource {
 public:
  bool HasKernelStateAndMemory() override;
  bool ExecutableImage(MappedImage& image) override;
  bool LoadModule(const std::string& guest_path, MappedImage& image) override;
  void UnloadModule() override;

 private:
  rex::system::KernelState* kernel_ = nullptr;
  uint8_t* membase_ = nullptr;
  rex::system::UserModule* module_ = nullptr;  // one reference held until UnloadModule
};

}  // namespace morvex::norvi_tool
