/*
 * Hands the CPU an address into resource data and keeps the header's bookkeeping in step with it.
 * LockSurface works out a subresource's layout and goes through LockResource, which waits on a
 * fence, records the touched lines at 0x14 or 0x18 when the data is CPU-cached, and adds 0x100 to
 * the header word. UnlockResource takes that 0x100 back, and the call that ends the last lock
 * resets the ranges to empty.
 */
#include "locks.h"

#include <algorithm>
#include <atomic>

#include "fences.h"
#include "guest_memory.h"
#include "render_queue_ops.h"
#include "texture_layout.h"

namespace norvi::gpu::native {

using guest::Memory;

namespace {

// Compare-and-swap update of a big-endian guest word; `update` answers
// false to leave the word as it is. Answers the word before.
template <typename F>
uint32_t UpdateBE(uint32_t address, F update) {
  uint8_t* p = Memory().Translate(address, 4);
  if (p == nullptr || (reinterpret_cast<uintptr_t>(p) & 3) != 0) return 0;
  std::atomic_ref<uint32_t> word(*reinterpret_cast<uint32_t*>(p));
  uint32_t observed = word.load();
  for (;;) {
    const uint32_t old = morvex::util::ByteSwap(observed);
    uint32_t next = old;
    if (!update(old, &next)) return old;
    // A failed exchange reloads the word into observed, so update runs again on the fresh value
    // and must have no side effects.
    if (word.compare_exchange_weak(observed, morvex::util::ByteSwap(next))) return old;
  }
}

}  // namespace

uint32_t WidenFlushRange(uint32_t range, uint32_t offset, uint32_t size) {
  const uint64_t first = uint64_t{offset} / 128;
  const uint64_t end = (uint64_t{offset} + size + 127) / 128;
  const uint32_t f = static_cast<uint32_t>(std::min<uint64_t>(first, 0xFFFF));
  const uint32_t e = static_cast<uint32_t>(std::min<uint64_t>(end, 0xFFFF));
  const uint32_t stored_first = range >> 16, stored_end = range & 0xFFFF;
  return (std::min(f, stored_first) << 16) | std::max(e, stored_end);
}

uint32_t LockResource(uint32_t r, uint32_t level, uint32_t base, uint32_t mip, uint32_t address,
                      uint32_t size, uint32_t flags) {
  if (r == 0) return address;
  const auto& m = Memory();
  const uint32_t common = m.Load32(r);
  uint32_t owner = r;
  // A level header keeps its parent at 0x18; the wait uses the parent's fence, while the lock
  // count stays on the header itself.
  if ((common & 0xF) == 4 && (common & 0x40000000u) && m.Load32(r + 0x18) != 0) owner = m.Load32(r + 0x18);
  const uint32_t fence = m.Load32(owner + ((flags & 0x1010u) ? 0x0C : 0x08));
  if (fence != 0) BlockOnFence(GlobalDevice(), fence);
  if ((flags & 0x10u) || (common & 0x00200000u)) {
    if (!(flags & 1u)) {
      const bool use_mip = level != 0 && mip != 0;
      const uint32_t range_addr = r + (use_mip ? 0x18 : 0x14);
      const uint32_t start = (use_mip ? mip : base) & ~0x7Fu;
      m.Store32(range_addr, WidenFlushRange(m.Load32(range_addr), address - start, size));
    }
    if (flags & 0x10u) {
      address = guest::PhysicalAddress(address) | 0xC0000000u;
    }
  }
  UpdateBE(r, [](uint32_t old, uint32_t* next) {
    *next = old + 0x100;
    return true;
  });
  return address;
}

SurfaceLock LockSurface(uint32_t t, uint32_t slice, uint32_t level, uint32_t flags) {
  SurfaceLock out;
  const SubresourceLayoutResult layout = SubresourceLayout(t, slice, level);
  uint32_t bw, bh;
  BlockSize(Memory().Load32(t + 0x20) & 0x3F, &bw, &bh);
  out.pitch = layout.row_pitch * bh;
  out.slice_size = layout.slice_size;
  out.tail_offset = layout.tail_offset;
  // The tail offset is taken off for the call and added back after, so the flush range covers the
  // level's block from its start over level_size bytes, not from a point inside it.
  out.address = LockResource(t, level, Memory().Load32(t + 0x20) & 0xFFFFF000u,
                             Memory().Load32(t + 0x30) & 0xFFFFF000u, layout.address - layout.tail_offset,
                             layout.level_size, flags) +
                layout.tail_offset;
  return out;
}

void UnlockResource(uint32_t r, uint32_t mip_flag) {
  if (r != 0) {
    // At lock count 0 the word stays as it is: a borrow would reach the
    // header's flag bits.
    const uint32_t old = UpdateBE(r, [](uint32_t w, uint32_t* next) {
      if ((w & 0xF00u) == 0) return false;
      *next = w - 0x100;
      return true;
    });
    if ((old & 0xF00u) == 0x100u) {
      const auto& m = Memory();
      if (m.Load32(r + 0x14) != 0xFFFF0000u) m.Store32(r + 0x14, 0xFFFF0000u);
      if (mip_flag != 0 && m.Load32(r + 0x18) != 0xFFFF0000u) m.Store32(r + 0x18, 0xFFFF0000u);
    }
  }
  if (QueueOps().note_texture_unlocked) QueueOps().note_texture_unlocked(r);
}

}  // namespace norvi::gpu::native
