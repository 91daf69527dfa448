#include "kit_glue.h"

#include <rex/kernel/xboxkrnl.h>
#include <rex/memory/memory.h>
#include <rex/runtime/function_dispatcher.h>
#include <rex/runtime/thread_state.h>
#include <rex/system/kernel_state.h>

#include "guest_memory.h"
#include "kit_seam.h"
#include "vblank.h"

namespace norvi::gpu::kit {

namespace {

constexpr uint32_t kTitleCurrentThread = 0x8208DA10;
constexpr uint32_t kTitleFree = 0x82088CE0;

rex::memory::Memory* TheMemory() {
  rex::system::KernelState* ks = rex::system::kernel_state();
  return ks ? ks->memory() : nullptr;
}

PPCContext* CurrentContext() {
  rex::runtime::ThreadState* ts = rex::runtime::ThreadState::Get();
  return ts ? ts->context() : nullptr;
}

uint32_t AllocPhysical(uint32_t size) {
  rex::memory::Memory* memory = TheMemory();
  rex::memory::BaseHeap* heap = memory ? memory->LookupHeapByType(true, 0x10000) : nullptr;
  uint32_t address = 0;
  if (heap == nullptr || !heap->Alloc(size, 0x10000, true, &address)) return 0;
  return address;
}

// Title routines are looked up in the image's function table at each call:
// the image is loaded after the glue is installed.
void TitleCurrentThread(PPCContext& ctx, uint8_t* base) {
  if (PPCFunc* fn = rex::runtime::ResolveIndirectFunction(kTitleCurrentThread)) fn(ctx, base);
}
void TitleFree(PPCContext& ctx, uint8_t* base) {
  if (PPCFunc* fn = rex::runtime::ResolveIndirectFunction(kTitleFree)) fn(ctx, base);
}

bool QueryVideoMode(float* hz, uint32_t* w0, uint32_t* w1) {
  rex::kernel::xboxkrnl::X_VIDEO_MODE mode{};
  rex::kernel::xboxkrnl::VdQueryVideoMode(&mode);
  *hz = mode.refresh_rate;
  *w0 = mode.display_width;
  *w1 = mode.display_height;
  return true;
}

}  // namespace

bool InstallKitGlue() {
  rex::memory::Memory* memory = TheMemory();
  if (memory == nullptr || memory->virtual_membase() == nullptr) return false;
  guest::SetGuestMemory(guest::GuestMemory::FromKit(memory));
  KitServices s;
  s.current_context = CurrentContext;
  s.rtl_initialize_critical_section = __imp__RtlInitializeCriticalSection;
  s.ke_query_performance_frequency = __imp__KeQueryPerformanceFrequency;
  s.vd_get_current_display_gamma = __imp__VdGetCurrentDisplayGamma;
  s.ke_get_current_process_type = __imp__KeGetCurrentProcessType;
  s.mm_free_physical_memory = __imp__MmFreePhysicalMemory;
  s.mm_allocate_physical_memory_ex = __imp__MmAllocatePhysicalMemoryEx;
  s.title_current_thread = TitleCurrentThread;
  s.title_free = TitleFree;
  s.alloc_physical = AllocPhysical;
  s.resolve_function = [](uint32_t guest) -> GuestFunction { return rex::runtime::ResolveIndirectFunction(guest); };
  s.query_video_mode = QueryVideoMode;
  SetKitServices(s);

  morvex::norvi_vblank::VblankServices v;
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
