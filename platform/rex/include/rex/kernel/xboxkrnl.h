// Stand-in for the recompilation kit's guest kernel exports: the host
// functions (`__imp__` + export name) the generated code calls, and the
// video-mode services.
#pragma once

#include <cstdint>

#include "rex/ppc/context.h"

// Threads and time.
PPC_EXTERN_FUNC(__imp__ExCreateThread);
PPC_EXTERN_FUNC(__imp__KeDelayExecutionThread);
PPC_EXTERN_FUNC(__imp__KeQueryPerformanceFrequency);
PPC_EXTERN_FUNC(__imp__KeQueryPerformanceCounter);
PPC_EXTERN_FUNC(__imp__KeGetCurrentProcessType);
PPC_EXTERN_FUNC(__imp__KeRaiseIrqlToDpcLevel);
PPC_EXTERN_FUNC(__imp__KfLowerIrql);
PPC_EXTERN_FUNC(__imp__RtlInitializeCriticalSection);
PPC_EXTERN_FUNC(__imp__RtlEnterCriticalSection);
PPC_EXTERN_FUNC(__imp__RtlLeaveCriticalSection);
// Memory.
PPC_EXTERN_FUNC(__imp__MmAllocatePhysicalMemoryEx);
PPC_EXTERN_FUNC(__imp__MmFreePhysicalMemory);
PPC_EXTERN_FUNC(__imp__NtAllocateVirtualMemory);
// Video.
PPC_EXTERN_FUNC(__imp__VdQueryVideoMode);
PPC_EXTERN_FUNC(__imp__VdGetCurrentDisplayGamma);
// Input.
PPC_EXTERN_FUNC(__imp__XamInputGetState);
// Modules.
PPC_EXTERN_FUNC(__imp__XexLoadImage);
PPC_EXTERN_FUNC(__imp__XexUnloadImage);
// Debug output.
PPC_EXTERN_FUNC(__imp__DbgPrint);

namespace rex::kernel::xboxkrnl {

// The guest video mode record (big-endian in guest memory).
// 0x00 display_width, 0x04 display_height, 0x08 is_interlaced,
// 0x0C is_widescreen, 0x10 is_hi_def, 0x14 refresh_rate (float),
// 0x18 video_standard, 0x1C unknown_0x8a, 0x20 unknown_0x01,
// 0x24 reserved[3].
struct X_VIDEO_MODE {
  uint32_t display_width;
  uint32_t display_height;
  uint32_t is_interlaced;
  uint32_t is_widescreen;
  uint32_t is_hi_def;
  float refresh_rate;
  uint32_t video_standard;
  uint32_t unknown_0x8a;
  uint32_t unknown_0x01;
  uint32_t reserved[3];
};
static_assert(sizeof(X_VIDEO_MODE) == 48);

// Host-order video mode: 1280 x 720, widescreen, HD, at the refresh rate
// of `video_mode_refresh_rate`.
void VdQueryVideoMode(X_VIDEO_MODE* out);
// True when the runtime raises one vertical blank per Swap.
bool VblankPerSwap();
// True when Swap should wait for the next vertical blank.
bool WaitSwapForVblank();

}  // namespace rex::kernel::xboxkrnl
