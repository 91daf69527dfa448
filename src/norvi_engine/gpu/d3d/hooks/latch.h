// The renderer latch the dispatchers read: a signed byte, > 0 active,
// < 0 off, 0 undecided (LatchActive decides it and answers the choice).
// Owned by the renderer's choice unit; declared here for the dispatchers.
#pragma once

#include <atomic>
#include <cstdint>

#include <rex/ppc/context.h>

namespace quelm::norvi_gpu::detail {
extern std::atomic<int8_t> g_active;
bool LatchActive();
}  // namespace quelm::norvi_gpu::detail

// Strong replacement of a generated function: the active renderer runs the
// hook's adapter, an inactive one the title's own body.
#define NORVI_DISPATCH(name, adapter)                                           \
  extern "C" void __imp__##name(PPCContext& ctx, uint8_t* base);               \
  extern "C" void name(PPCContext& ctx, uint8_t* base) {                       \
    const int8_t latch = ::quelm::norvi_gpu::detail::g_active.load(std::memory_order_acquire); \
    if (latch > 0 || (latch == 0 && ::quelm::norvi_gpu::detail::LatchActive())) \
      return adapter(ctx, base);                                                \
    return __imp__##name(ctx, base);                                            \
  }

// An exported entry, C linkage, forwarding to the adapter.
#define NORVI_ENTRY(d3d_name, adapter)                                            \
  extern "C" __attribute__((visibility("default"))) void                        \
      morvex_norvi_entry_##d3d_name(PPCContext& ctx, uint8_t* base) {                   \
    adapter(ctx, base);                                                           \
  }
