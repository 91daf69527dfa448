// Stand-in for the recompilation kit's guest kernel exports.
#include "rex/kernel/xboxkrnl.h"

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "rex/input/input_system.h"
#include "rex/kit_flags.h"
#include "rex/logging.h"
#include "rex/memory/memory.h"
#include "rex/runtime.h"
#include "rex/system/global_lock.h"
#include "rex/system/kernel_state.h"

namespace {

constexpr uint32_t kStatusSuccess = 0;
constexpr uint32_t kStatusNoMemory = 0xC0000017u;
constexpr uint32_t kStatusInvalidParameter = 0xC000000Du;
constexpr uint32_t kStatusDllNotFound = 0xC0000135u;
// The guest's time base: 50 MHz.
constexpr uint64_t kTickFrequency = 50000000ull;

rex::memory::Memory* GuestMemory() {
  rex::Runtime* rt = rex::GetRuntime();
  return rt != nullptr ? rt->memory() : nullptr;
}

void StoreU64(uint8_t* base, uint32_t guest, uint64_t v) {
  rex::ppc::StoreU32(base, guest, static_cast<uint32_t>(v >> 32));
  rex::ppc::StoreU32(base, guest + 4, static_cast<uint32_t>(v));
}
uint64_t LoadU64(const uint8_t* base, uint32_t guest) {
  return (uint64_t(rex::ppc::LoadU32(base, guest)) << 32) | rex::ppc::LoadU32(base, guest + 4);
}
uint32_t FloatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// A title that ends parks its threads here until the process exits.
[[noreturn]] void Park() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

struct CriticalSections {
  std::mutex mutex;
  std::map<uint32_t, std::unique_ptr<std::recursive_mutex>> by_address;
};
CriticalSections& Sections() {
  static CriticalSections s;
  return s;
}
std::recursive_mutex& SectionFor(uint32_t address) {
  CriticalSections& s = Sections();
  std::lock_guard lock(s.mutex);
  auto& m = s.by_address[address];
  if (!m) m = std::make_unique<std::recursive_mutex>();
  return *m;
}

}  // namespace

// r3 guest path (C string), r4 flags, r5 minimum version, r6 handle out.
PPC_FUNC(__imp__XexLoadImage) {
  rex::system::KernelState* ks = rex::system::kernel_state();
  std::string path;
  for (uint32_t at = ctx.r3.u32; at != 0 && base[at] != 0 && path.size() < 260; ++at) {
    path.push_back(static_cast<char>(base[at]));
  }
  auto module = ks != nullptr ? ks->LoadUserModule(path, false) : rex::system::object_ref<rex::system::UserModule>();
  if (!module) {
    ctx.r3.u64 = kStatusDllNotFound;
    return;
  }
  if (ctx.r6.u32 != 0) rex::ppc::StoreU32(base, ctx.r6.u32, module->handle());
  ctx.r3.u64 = kStatusSuccess;
}

// r3 module handle.
PPC_FUNC(__imp__XexUnloadImage) {
  rex::system::KernelState* ks = rex::system::kernel_state();
  auto module = ks != nullptr ? ks->GetModuleByHandle(ctx.r3.u32) : rex::system::object_ref<rex::system::UserModule>();
  if (!module) {
    ctx.r3.u64 = kStatusInvalidParameter;
    return;
  }
  ks->UnloadUserModule(module, false);
  ctx.r3.u64 = kStatusSuccess;
}

// r3 handle out, r4 stack size, r5 thread id out, r6 startup routine,
// r7 start address, r8 start context, r9 creation flags.
PPC_FUNC(__imp__ExCreateThread) {
  rex::system::KernelState* ks = rex::system::kernel_state();
  if (ks == nullptr) {
    ctx.r3.u64 = kStatusInvalidParameter;
    return;
  }
  rex::system::XThread* t =
      ks->CreateGuestThread(ctx.r4.u32 != 0 ? ctx.r4.u32 : 0x40000, ctx.r7.u32, ctx.r8.u32, "guest thread");
  if (t == nullptr) {
    ctx.r3.u64 = kStatusNoMemory;
    return;
  }
  if (ctx.r3.u32 != 0) rex::ppc::StoreU32(base, ctx.r3.u32, t->thread_id());
  if (ctx.r5.u32 != 0) rex::ppc::StoreU32(base, ctx.r5.u32, t->thread_id());
  ctx.r3.u64 = kStatusSuccess;
}

// r3 processor mode, r4 alertable, r5 interval (64-bit, 100 ns units,
// negative: relative).
PPC_FUNC(__imp__KeDelayExecutionThread) {
  rex::system::KernelState* ks = rex::system::kernel_state();
  if (ks != nullptr && ks->terminating()) Park();
  int64_t interval = ctx.r5.u32 != 0 ? static_cast<int64_t>(LoadU64(base, ctx.r5.u32)) : 0;
  if (interval < 0) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(-interval * 100));
  } else {
    std::this_thread::yield();
  }
  if (ks != nullptr && ks->terminating()) Park();
  ctx.r3.u64 = kStatusSuccess;
}

PPC_FUNC(__imp__KeQueryPerformanceFrequency) { ctx.r3.u64 = kTickFrequency; }

PPC_FUNC(__imp__KeQueryPerformanceCounter) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::steady_clock::now().time_since_epoch())
                .count();
  ctx.r3.u64 = static_cast<uint64_t>(ns) / 20;  // 50 MHz ticks
}

// 1: a title process.
PPC_FUNC(__imp__KeGetCurrentProcessType) { ctx.r3.u64 = 1; }

PPC_FUNC(__imp__KeRaiseIrqlToDpcLevel) {
  rex::system::GlobalCriticalRegion::mutex().lock();
  ctx.r3.u64 = 0;
}

PPC_FUNC(__imp__KfLowerIrql) { rex::system::GlobalCriticalRegion::mutex().unlock(); }

// The guest record is 28 bytes; the host keeps the lock itself.
PPC_FUNC(__imp__RtlInitializeCriticalSection) {
  if (ctx.r3.u32 != 0) {
    for (uint32_t i = 0; i < 28; i += 4) rex::ppc::StoreU32(base, ctx.r3.u32 + i, 0);
    SectionFor(ctx.r3.u32);
  }
}
PPC_FUNC(__imp__RtlEnterCriticalSection) {
  if (ctx.r3.u32 != 0) SectionFor(ctx.r3.u32).lock();
}
PPC_FUNC(__imp__RtlLeaveCriticalSection) {
  if (ctx.r3.u32 != 0) SectionFor(ctx.r3.u32).unlock();
}

// r3 flags, r4 size, r5 protection (page-size bits), r6 min, r7 max,
// r8 alignment. Answers the guest address or 0.
PPC_FUNC(__imp__MmAllocatePhysicalMemoryEx) {
  rex::memory::Memory* mem = GuestMemory();
  const uint32_t size = ctx.r4.u32, protect = ctx.r5.u32, alignment = ctx.r8.u32;
  uint32_t page = 0x10000;
  if (protect & 0x80000000u) page = 0x1000000;  // 16 MiB pages
  else if (protect & 0x40000000u) page = 0x1000;
  rex::memory::BaseHeap* heap = mem != nullptr ? mem->LookupHeapByType(true, page) : nullptr;
  uint32_t address = 0;
  if (heap == nullptr || !heap->Alloc(size, alignment, true, &address)) address = 0;
  ctx.r3.u64 = address;
}

// r3 type, r4 guest address.
PPC_FUNC(__imp__MmFreePhysicalMemory) {
  rex::memory::Memory* mem = GuestMemory();
  if (mem == nullptr) return;
  if (rex::memory::BaseHeap* heap = mem->LookupHeap(ctx.r4.u32)) heap->Release(ctx.r4.u32);
}

// r3 base address in/out, r4 region size in/out, r5 allocation type,
// r6 protection.
PPC_FUNC(__imp__NtAllocateVirtualMemory) {
  rex::memory::Memory* mem = GuestMemory();
  if (mem == nullptr || ctx.r3.u32 == 0 || ctx.r4.u32 == 0) {
    ctx.r3.u64 = kStatusInvalidParameter;
    return;
  }
  const uint32_t size = rex::ppc::LoadU32(base, ctx.r4.u32);
  rex::memory::BaseHeap* heap = mem->LookupHeapByType(false, 0x10000);
  uint32_t address = 0;
  if (heap == nullptr || !heap->Alloc(size, 0, false, &address)) {
    ctx.r3.u64 = kStatusNoMemory;
    return;
  }
  rex::ppc::StoreU32(base, ctx.r3.u32, address);
  rex::ppc::StoreU32(base, ctx.r4.u32, heap->BlockSize(address));
  ctx.r3.u64 = kStatusSuccess;
}

PPC_FUNC(__imp__VdQueryVideoMode) {
  if (ctx.r3.u32 == 0) return;
  rex::kernel::xboxkrnl::X_VIDEO_MODE m;
  rex::kernel::xboxkrnl::VdQueryVideoMode(&m);
  const uint32_t words[12] = {m.display_width, m.display_height, m.is_interlaced,
                              m.is_widescreen, m.is_hi_def,      FloatBits(m.refresh_rate),
                              m.video_standard, m.unknown_0x8a,  m.unknown_0x01,
                              0,               0,                0};
  for (int i = 0; i < 12; ++i) rex::ppc::StoreU32(base, ctx.r3.u32 + 4 * i, words[i]);
}

// r3 curve type out, r4 power out (float): a plain 2.2 gamma curve.
PPC_FUNC(__imp__VdGetCurrentDisplayGamma) {
  if (ctx.r3.u32 != 0) rex::ppc::StoreU32(base, ctx.r3.u32, 1);
  if (ctx.r4.u32 != 0) rex::ppc::StoreU32(base, ctx.r4.u32, FloatBits(2.22222233f));
}

// r3 user index, r4 flags, r5 state out (X_INPUT_STATE, 16 bytes).
PPC_FUNC(__imp__XamInputGetState) {
  if (auto delay = rex::input::GetFrameReadDelayFunction()) {
    if (const uint32_t us = delay(); us != 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
  }
  rex::Runtime* rt = rex::GetRuntime();
  rex::input::X_INPUT_STATE state{};
  uint32_t result = rex::input::X_ERROR_DEVICE_NOT_CONNECTED;
  if (rt != nullptr && rt->input_system() != nullptr) {
    result = rt->input_system()->GetState(ctx.r3.u32, &state);
  }
  if (ctx.r5.u32 != 0) std::memcpy(rex::ppc::HostPtr(base, ctx.r5.u32), &state, sizeof(state));
  ctx.r3.u64 = result;
}

// r3 the text (not formatted here).
PPC_FUNC(__imp__DbgPrint) {
  if (ctx.r3.u32 == 0) return;
  const char* text = reinterpret_cast<const char*>(rex::ppc::HostPtr(base, ctx.r3.u32));
  REX_INFO(rex::LogCpu(), "DbgPrint: {}", std::string_view(text, strnlen(text, 1024)));
  ctx.r3.u64 = 0;
}

namespace rex::kernel::xboxkrnl {

void VdQueryVideoMode(X_VIDEO_MODE* out) {
  *out = X_VIDEO_MODE{};
  out->display_width = 1280;
  out->display_height = 720;
  out->is_interlaced = 0;
  out->is_widescreen = 1;
  out->is_hi_def = 1;
  out->refresh_rate = static_cast<float>(rex::flags::video_mode_refresh_rate());
  out->video_standard = 1;  // NTSC
  out->unknown_0x8a = 0x8A;
  out->unknown_0x01 = 0x01;
}

bool VblankPerSwap() { return false; }
bool WaitSwapForVblank() { return false; }

}  // namespace rex::kernel::xboxkrnl
