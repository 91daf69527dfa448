// Module registration and the guest trap handler of the default module.
#include "main/module_registration.h"

#include <string_view>

#include "rex/logging.h"
#include "rex/system/kernel_state.h"

namespace morvex {

void RegisterRecompiledModules(rex::system::KernelState* state) {
  if (state == nullptr) return;
  for (const ModuleRow& row : kModeModules) {
    state->RegisterRecompiledModule(row.image_name, row.guest_path, row.library_stem);
  }
}

}  // namespace morvex

// Trap types the title's code raises (the tw/td immediate it passes).
void ppc_trap(PPCContext& ctx, uint8_t* base, uint16_t type) {
  switch (type) {
    case 0:
    case 22:
      REX_WARN(rex::LogCpu(), "tw/td trap hit (type {})", type);
      break;
    case 20:
    case 26: {
      // r3: the text, r4: its length; the text need not end with a zero.
      const char* text = reinterpret_cast<const char*>(rex::ppc::HostPtr(base, ctx.r3.u32));
      REX_DEBUG(rex::LogCpu(), "(service trap) {}", std::string_view(text, ctx.r4.u16));
      break;
    }
    case 25:
      break;
    default:
      REX_WARN(rex::LogCpu(), "Unknown trap type {}", type);
      break;
  }
}
