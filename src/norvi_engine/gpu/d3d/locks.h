// CPU access to resource data: locks wait for the resource's fence, widen
// the flush range of CPU-cached data, count the lock in the header and
// answer the data's address; unlocks drop the count and clear the ranges
// when the last lock ends.
//
// Threads: any guest thread; lock counts change by compare-and-swap.
#pragma once

#include <cstdint>

namespace norvi::gpu::native {

uint32_t LockResource(uint32_t resource, uint32_t level, uint32_t base, uint32_t mip,
                      uint32_t address, uint32_t size, uint32_t flags);
struct SurfaceLock {
  uint32_t address = 0, pitch = 0, slice_size = 0, tail_offset = 0;
};
SurfaceLock LockSurface(uint32_t texture, uint32_t slice, uint32_t level, uint32_t flags);
void UnlockResource(uint32_t resource, uint32_t mip_flag);
// The flush range widened by [offset, offset + size) of the data block, in
// 128-byte lines; line numbers past 16 bits saturate at 0xFFFF.
uint32_t WidenFlushRange(uint32_t range, uint32_t offset, uint32_t size);

}  // namespace norvi::gpu::native
