/*
 * Wraps the kit's code lookup, physical heap, video mode and guest calls. Missing kernel state,
 * memory or heap becomes address 0. Each guest call gets its own register context, so the callee
 * leaves the caller's registers alone except for FPSCR.
 */
#include "kit_seam.h"

#include <rex/kernel/xboxkrnl.h>
#include <rex/memory/memory.h>
#include <rex/runtime/function_dispatcher.h>
#include <rex/runtime/thread_state.h>
#include <rex/system/kernel_state.h>

namespace norvi::gpu::kit {

GuestFunction ResolveFunction(uint32_t guest) { return rex::runtime::ResolveIndirectFunction(guest); }

uint32_t AllocPhysical(uint32_t size) {
  rex::system::KernelState* ks = rex::system::kernel_state();
  rex::memory::Memory* memory = ks ? ks->memory() : nullptr;
  rex::memory::BaseHeap* heap = memory ? memory->LookupHeapByType(true, 0x10000) : nullptr;
  uint32_t address = 0;
  if (heap == nullptr || !heap->Alloc(size, 0x10000, true, &address)) return 0;
  return address;
}

void QueryVideoMode(float* refresh_hz, uint32_t* word0, uint32_t* word1) {
  rex::kernel::xboxkrnl::X_VIDEO_MODE mode{};
  rex::kernel::xboxkrnl::VdQueryVideoMode(&mode);
  *refresh_hz = mode.refresh_rate;
  *word0 = mode.display_width;
  *word1 = mode.display_height;
}

uint32_t CallGuest(GuestFunction fn, uint8_t* base, std::initializer_list<uint32_t> args) {
  if (fn == nullptr) return 0;
  rex::runtime::ThreadState* state = rex::runtime::ThreadState::Get();
  PPCContext* caller = state ? state->context() : nullptr;
  alignas(64) PPCContext frame{};
  if (caller != nullptr) {
    const uint64_t r1 = Gpr(*caller, 1);
    // Moves down in the low 32 bits only, keeping the upper half: 0x70001000 becomes 0x70000F90.
    // The callee's frames then grow below the caller's.
    Gpr(frame, 1) = (r1 & ~0xFFFFFFFFull) | static_cast<uint32_t>(static_cast<uint32_t>(r1) - 112u);
    Gpr(frame, 13) = Gpr(*caller, 13);
    frame.fpscr = caller->fpscr;
  }
  int n = 3;
  for (uint32_t a : args) {
    // r10 is the last argument register filled; further arguments are dropped, not put on the
    // stack.
    if (n > 10) break;
    Gpr(frame, n++) = a;
  }
  fn(frame, base);
  // Without this, rounding or status bits set by the callee would be lost to the caller.
  if (caller != nullptr) caller->fpscr = frame.fpscr;
  return static_cast<uint32_t>(Gpr(frame, 3));
}

}  // namespace norvi::gpu::kit
