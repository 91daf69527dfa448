// The two exports through which the runtime takes a mode module in.
#include "mode_module/module_image.h"
#include "rex/runtime/module_registrar.h"

#define MORVEX_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

MORVEX_MODULE_EXPORT const rex::PPCImageInfo* ReXModule_GetImageInfo() { return &PPCImageConfig; }

// Walks the table, so the calls are the table's pairs in its order.
MORVEX_MODULE_EXPORT void ReXModule_Register(rex::runtime::IModuleRegistrar* registrar) {
  for (const rex::PPCFuncMapping* m = PPCFuncMappings; m->guest_address != 0; ++m) {
    registrar->RegisterFunction(static_cast<uint32_t>(m->guest_address), m->host_function);
  }
}
