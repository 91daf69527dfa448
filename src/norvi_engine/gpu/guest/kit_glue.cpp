/*
 * Installs the guest-memory view first, then hands the vertical-blank code a set of callbacks that
 * reach into the kit when they are called. Without kit memory it returns false before changing
 * anything, so a later call can still succeed.
 */
#include "kit_glue.h"

#include <rex/kernel/xboxkrnl.h>
#include <rex/memory/memory.h>
#include <rex/runtime/function_dispatcher.h>
#include <rex/system/kernel_state.h>

#include "guest_memory.h"
#include "kit_seam.h"
#include "vblank.h"

namespace norvi::gpu::kit {

namespace {

rex::memory::Memory* TheMemory() {
  rex::system::KernelState* ks = rex::system::kernel_state();
  return ks ? ks->memory() : nullptr;
}

}  // namespace

bool InstallKitGlue() {
  rex::memory::Memory* memory = TheMemory();
  if (memory == nullptr || memory->virtual_membase() == nullptr) return false;
  guest::SetGuestMemory(guest::GuestMemory::FromKit(memory));

  morvex::norvi_vblank::VblankServices v;
  // Queries the mode at each call instead of keeping a copy; the two size words are needed only to
  // satisfy QueryVideoMode.
  v.refresh_rate = [] {
    float hz = 60.0f;
    uint32_t w0, w1;
    QueryVideoMode(&hz, &w0, &w1);
    return hz;
  };
  v.vblank_per_swap = [] { return rex::kernel::xboxkrnl::VblankPerSwap(); };
  v.wait_swap_for_vblank = [](const bool*) { return rex::kernel::xboxkrnl::WaitSwapForVblank(); };
  v.execute_interrupt = [](uint32_t address, uint32_t arg) {
    rex::runtime::FunctionDispatcher::ExecuteInterrupt(2, address, arg);
  };
  v.present_wait_on = [] { return false; };
  morvex::norvi_vblank::SetServices(v);
  morvex::norvi_vblank::LatchKeys();
  return true;
}

}  // namespace norvi::gpu::kit
