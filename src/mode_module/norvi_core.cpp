// The one-time lookup of the main program's entry exports.
#include "mode_module/norvi_core.h"

#include <dlfcn.h>

namespace morvex::norvi_core {

Table Lookup() {
  int32_t count = 0;
  PPCFunc* const* candidate = nullptr;
  if (auto entries = reinterpret_cast<EntriesFn>(dlsym(RTLD_DEFAULT, "MorvexNorviEntries"))) {
    candidate = entries(&count);
  }
  auto call_with_free = reinterpret_cast<CallWithFreeFn>(dlsym(RTLD_DEFAULT, "MorvexNorviCallWithFree"));
  Table table;
  // Without the free-routine export even the plain slots stay on generated
  // code: a module uses the renderer wholly or not at all.
  table.entries = (call_with_free != nullptr && count == kEntryCount) ? candidate : nullptr;
  table.call_with_free = call_with_free;
  return table;
}

}  // namespace morvex::norvi_core
