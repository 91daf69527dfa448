// Stand-in for the recompilation kit's registrar interface, the object the
// runtime hands to a module's `ReXModule_Register`.
#pragma once

#include <cstdint>

#include "rex/ppc/image_info.h"

namespace rex::runtime {

// Modules call only the first virtual operation; keep it first.
class IModuleRegistrar {
 public:
  virtual void RegisterFunction(uint32_t guest_address, PPCFunc* host_function) = 0;

 protected:
  ~IModuleRegistrar() = default;
};

}  // namespace rex::runtime
