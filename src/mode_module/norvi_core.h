// A mode module's link to the main program's renderer: the one-time lookup
// of the main program's two exports and the two bridge forms.
//
// Threads: any guest thread may call Get() and the bridges at any time; the
// first caller runs the lookup while concurrent first callers wait.
#pragma once

#include <cstdint>

#include "rex/ppc/context.h"

namespace morvex::norvi_core {

inline constexpr int32_t kEntryCount = 45;

// The main program's exports, as found by name.
using EntriesFn = PPCFunc* const* (*)(int32_t* count);          // MorvexNorviEntries
using CallWithFreeFn = void (*)(uint32_t slot, PPCContext& ctx, uint8_t* base,
                                PPCFunc* free_routine);         // MorvexNorviCallWithFree

struct Table {
  PPCFunc* const* entries = nullptr;        // the 45 hook entries, or null: run generated code
  CallWithFreeFn call_with_free = nullptr;  // set whenever entries is
};

// The lookup: both exports by global search, the count exactly 45 and a
// table handed out, else no entries. Reports nothing.
Table Lookup();

// The library's table, looked up on first use and never written again.
// Hidden like everything in a module, so each library has its own.
inline const Table& Get() {
  static const Table table = Lookup();
  return table;
}

inline void BridgePlain(uint32_t slot, PPCContext& ctx, uint8_t* base, PPCFunc* generated) {
  const Table& t = Get();
  if (t.entries != nullptr) {
    t.entries[slot](ctx, base);
  } else {
    generated(ctx, base);
  }
}

inline void BridgeWithFree(uint32_t slot, PPCContext& ctx, uint8_t* base, PPCFunc* generated,
                           PPCFunc* free_routine) {
  const Table& t = Get();
  if (t.entries != nullptr) {
    t.call_with_free(slot, ctx, base, free_routine);
  } else {
    generated(ctx, base);
  }
}

}  // namespace morvex::norvi_core
