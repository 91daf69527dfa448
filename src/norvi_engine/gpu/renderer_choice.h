// Renderer choice and the module entry exports: the renderer latch, the fallback and the entry table.
//
// The latch is decided once per process by its first reader (any thread);
// g_core_xmemfree is per thread and set only inside MorvexNorviCallWithFree.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// The kit's guest register context.
struct PPCContext;

namespace norvi::gpu {
using GuestFunction = void (*)(PPCContext& ctx, uint8_t* base);
// The calling module's guest free routine for the current call, or null.
extern thread_local GuestFunction g_core_xmemfree;
inline constexpr int32_t kCoreEntryCount = 45;
}  // namespace norvi::gpu

namespace quelm::norvi_gpu {
namespace detail {
// 0 undecided, 1 active, -1 off.
extern std::atomic<int8_t> g_active;
bool LatchActive();
}  // namespace detail

// Turns the renderer off for this run; refused (logged) once decided.
void FallBackToDefault(const std::string& reason);
const std::string& FallbackReason();
}  // namespace quelm::norvi_gpu

extern "C" {
const norvi::gpu::GuestFunction* MorvexNorviEntries(int32_t* count);
void MorvexNorviCallWithFree(uint32_t slot, PPCContext& ctx, uint8_t* base, norvi::gpu::GuestFunction free_routine);
}
