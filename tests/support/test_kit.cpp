#include "test_kit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <rex/kernel/xboxkrnl.h>
#include <rex/memory/memory.h>
#include <rex/ppc/image_info.h>
#include <rex/runtime/function_dispatcher.h>
#include <rex/runtime/thread_state.h>
#include <rex/system/kernel_state.h>

#include "device.h"
#include "draw_hooks.h"
#include "default/d3d_scenario.h"
#include "default/title_addresses.h"
#include "fences.h"
#include "records.h"
#include "resources.h"
#include "swap.h"

namespace norvi::gpu::testing {

TestKit* TestKit::current = nullptr;

namespace {
TestKit& K() { return *TestKit::current; }
uint32_t g_next_mm = 0;

void SetR3(PPCContext& ctx, uint32_t v) { kit::Gpr(ctx, 3) = v; }
uint32_t A(PPCContext& ctx, int n) { return static_cast<uint32_t>(kit::Gpr(ctx, n)); }

// The title's routines the hooks call back, and a guest callback.
constexpr uint32_t kCallback = 0x830C0000u;
PPC_FUNC(TitleCurrentThread) { SetR3(ctx, 0x1234); }
PPC_FUNC(TitleFree) { K().title_freed.push_back(A(ctx, 3)); }
PPC_FUNC(Callback) { K().callbacks_run.push_back(A(ctx, 3)); }

// The kit's function table finds a function through its image's table in
// guest memory (two bytes of table per byte of code, after the image). The
// kit's own images are not loaded here, so small ones of the test's own
// carry the routines; their tables lie in an otherwise unused range.
constexpr rex::PPCFuncMapping kTitleRoutines[] = {
    {kit::kTitleFree, TitleFree}, {kit::kTitleCurrentThread, TitleCurrentThread}, {0, nullptr}};
constexpr rex::PPCFuncMapping kCallbacks[] = {{kCallback, Callback}, {0, nullptr}};
constexpr uint32_t kTableArea = 0x7F000000u;
constexpr rex::PPCImageInfo kTitleImage = {
    kit::kTitleFree, kit::kTitleCurrentThread + 4 - kit::kTitleFree, kTableArea, 0, kTitleRoutines, 0, nullptr};
constexpr rex::PPCImageInfo kCallbackImage = {kCallback, 4, kTableArea + 0x100000u, 0, kCallbacks, 0, nullptr};
// The test title's own guest callback, which its scenario inserts each frame.
constexpr rex::PPCFuncMapping kScenarioCallbacks[] = {{test_title::kScenarioCallbackFn, sub_82110A00}, {0, nullptr}};
constexpr rex::PPCImageInfo kScenarioCallbackImage = {test_title::kScenarioCallbackFn, 4, kTableArea + 0x200000u, 0, kScenarioCallbacks, 0,
                                                      nullptr};

void AddImage(const rex::PPCImageInfo& info) {
  std::string error;
  if (!rex::runtime::GetFunctionTable().AddImage(info, guest::Memory().base(), &error)) {
    std::fprintf(stderr, "test kit: %s\n", error.c_str());
    std::abort();
  }
}
}  // namespace

TestKit::TestKit() : memory_(std::make_unique<rex::memory::Memory>()) {
  current = this;
  std::string error;
  if (!memory_->Initialize(&error)) {
    std::fprintf(stderr, "test kit: %s\n", error.c_str());
    std::abort();
  }
  kernel_ = std::make_unique<rex::system::KernelState>(memory_.get());
  rex::system::SetKernelState(kernel_.get());
  guest::SetGuestMemory(guest::GuestMemory::FromKit(memory_.get()));
  thread_ = std::make_unique<rex::runtime::ThreadState>(nullptr, 1, 0);
  kit::Gpr(context(), 1) = 0x70010000;  // guest stack
  kit::Gpr(context(), 13) = 0x7000F000;
  AddImage(kTitleImage);
  AddImage(kCallbackImage);
  AddImage(kScenarioCallbackImage);
  g_next_mm = 0xB0000000;
  records::ResetForTesting();
  native::ResetRingsForTesting();
  native::ResetEdramForTesting();
  native::ResetDevicesForTesting();
  native::ResetGammaCellForTesting();
  ResetVerticesScratchForTesting();
}

TestKit::~TestKit() {
  rex::runtime::GetFunctionTable().RemoveImage(kTitleImage.image_base);
  rex::runtime::GetFunctionTable().RemoveImage(kCallbackImage.image_base);
  rex::runtime::GetFunctionTable().RemoveImage(kScenarioCallbackImage.image_base);
  thread_.reset();
  guest::SetGuestMemory({});
  rex::system::SetKernelState(nullptr);
  kernel_.reset();
  memory_.reset();
  current = nullptr;
}

PPCContext& TestKit::context() { return *thread_->context(); }

}  // namespace norvi::gpu::testing

// Doubles of the guest kernel exports the hooks call, under their own
// names: they answer what the test set and note their calls.
using norvi::gpu::testing::TestKit;

PPC_FUNC(__imp__RtlInitializeCriticalSection) {
  TestKit::current->critical_sections.push_back(static_cast<uint32_t>(ctx.r3.u64));
}
PPC_FUNC(__imp__KeQueryPerformanceFrequency) { ctx.r3.u64 = TestKit::current->perf_frequency; }
PPC_FUNC(__imp__VdGetCurrentDisplayGamma) {
  norvi::gpu::guest::Memory().Store32(ctx.r3.u32, TestKit::current->display_gamma_type);
  norvi::gpu::guest::Memory().StoreF32(ctx.r4.u32, TestKit::current->display_gamma);
}
PPC_FUNC(__imp__KeGetCurrentProcessType) { ctx.r3.u64 = TestKit::current->process_type; }
PPC_FUNC(__imp__MmFreePhysicalMemory) { TestKit::current->mm_freed.push_back(ctx.r4.u32); }
PPC_FUNC(__imp__MmAllocatePhysicalMemoryEx) {
  TestKit& k = *TestKit::current;
  if (k.mm_alloc_calls++ >= k.fail_mm_alloc_after) {
    ctx.r3.u64 = 0;
    return;
  }
  const uint32_t size = ctx.r4.u32, align = ctx.r8.u32 < 4096 ? 4096 : ctx.r8.u32;
  const uint32_t a = (norvi::gpu::testing::g_next_mm + align - 1) & ~(align - 1);
  norvi::gpu::testing::g_next_mm = a + ((size + 4095) & ~4095u);
  ctx.r3.u64 = a;
}
