// Scratch ring, inline-data area, fences and kick-off. No guest packet is
// ever executed: the title writes into a scratch ring that is rewound, a
// kick is a fence advance plus a kick flush of the render queue, and the
// render thread writes each fence back once the work before it has run.
//
// Threads: the title thread that drives a device; the inline cursor and
// the submitted fence are atomics shared by all threads.
#pragma once

#include <atomic>
#include <cstdint>

#include "device_block.h"

namespace norvi::gpu::native {

constexpr uint32_t kScratchRingBytes = 0x400000;
constexpr uint32_t kInlineAreaBytes = 0x100000;
constexpr uint32_t kInlineMaxBytes = 0x80000;
constexpr uint32_t kDevicePointerCell = 0x820005F8;

extern std::atomic<uint32_t> g_submitted_fence;

// The per-run scratch ring and inline-data area (0 until the first device).
uint32_t ScratchRing();
uint32_t InlineArea();
// Allocates the ring and the area when missing; false when either fails.
bool EnsureRingAndInlineArea();
void ResetRingsForTesting();

// The title's device through its pointer cell; 0 when the cell or the
// device is 0.
uint32_t GlobalDevice();

void RewindRing(Device d);
void FenceAdvance(Device d);
// True when fence `v` has been passed (wrap-safe).
bool FencePassed(Device d, uint32_t v);

uint32_t KickOff(uint32_t device);
void KickOffSegment(uint32_t device);
uint32_t BeginRingBig(uint32_t device, uint32_t dwords);
uint32_t InlineAllocate(uint32_t bytes, uint32_t alignment);
uint32_t BlockOnFence(uint32_t device, uint32_t fence);
uint32_t IsFencePending(uint32_t fence);
void SetFence(uint32_t device);
void InvalidateConstantsAndWait(Device d);

}  // namespace norvi::gpu::native
