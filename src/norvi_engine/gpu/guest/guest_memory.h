// Guest memory as the system sees it: the one checked place that turns a
// guest address or range into a host pointer. Every guest word is
// big-endian; the Load/Store helpers swap through util/byte_order.h.
//
// Address map. Virtual memory lies below 0xA0000000; the 512 MiB physical
// store is seen three times above it, through the views at 0xA0000000,
// 0xC0000000 and 0xE0000000 (the same bytes each time). The kit lays the
// view at 0xE0000000 out one page further up in host memory. Installed from
// the kit, a guest address is translated through the kit's heap lookup
// (virtual base + address + the host offset of the heap that holds it, no
// offset outside every heap); otherwise by the fixed form of that rule.
// A range never runs on from one view (or heap) into the next: the next
// view aliases the same physical bytes, not the ones that follow.
//
// Threads: the process-wide view is installed once (the application before
// the title's first hooked call, a test fixture in tests) and only read
// afterwards, from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/byte_order.h"

namespace rex::memory {
class Memory;
}

namespace norvi::gpu::guest {

// A host range inside guest memory; `size` may be shorter than asked (0 when
// nothing of the range is backed).
struct GuestSpan {
  uint8_t* data = nullptr;
  uint32_t size = 0;
};

// Guest physical memory is 512 MiB, seen through the views at 0xA0000000,
// 0xC0000000 and 0xE0000000.
constexpr uint32_t kPhysicalSize = 0x20000000u;
constexpr uint32_t kPhysicalMask = kPhysicalSize - 1;
constexpr uint32_t kPhysicalViewBase = 0xA0000000u;
// The view whose host bytes sit one page up, and that page.
constexpr uint32_t kShiftedViewBase = 0xE0000000u;
constexpr uint32_t kShiftedViewOffset = 0x1000u;

// Host offset of the fixed rule (without the kit's heaps).
constexpr uint32_t FixedHostOffset(uint32_t guest) { return guest >= kShiftedViewBase ? kShiftedViewOffset : 0u; }

// Physical address of a guest address in any view, as the title's own
// Direct3D code forms it: the shifted view's bytes count one page further
// into the store.
constexpr uint32_t PhysicalAddress(uint32_t guest) { return (guest & kPhysicalMask) + FixedHostOffset(guest); }

// First guest address past the view holding `guest`: 0xA0000000 for
// virtual addresses, the end of its 512 MiB for a physical view (2^32 for
// the last).
constexpr uint64_t ViewEnd(uint32_t guest) {
  return guest < kPhysicalViewBase ? uint64_t{kPhysicalViewBase} : uint64_t{guest & ~kPhysicalMask} + kPhysicalSize;
}

class GuestMemory {
 public:
  GuestMemory() = default;
  // A whole guest space laid out by the fixed rule: physical memory is its
  // 0xA0000000 view.
  GuestMemory(uint8_t* base, uint64_t size)
      : base_(base),
        size_(size),
        physical_(size >= uint64_t{kPhysicalViewBase} + kPhysicalSize ? base + kPhysicalViewBase : nullptr),
        physical_size_(physical_ ? kPhysicalSize : 0) {}
  // Virtual view plus a physical store of its own (small test spaces).
  GuestMemory(uint8_t* base, uint64_t size, uint8_t* physical, uint32_t physical_size)
      : base_(base), size_(size), physical_(physical), physical_size_(physical_size) {}
  // The kit's memory: its reservation, its physical store and its heaps.
  // The kit's memory must outlive every copy of this view.
  static GuestMemory FromKit(rex::memory::Memory* kit);

  uint8_t* base() const { return base_; }
  uint64_t size() const { return size_; }

  // Host pointer of [guest, guest + length), or null when the range is not
  // wholly backed or runs past the end of its view (address 0 counts as no
  // object and also gives null).
  uint8_t* Translate(uint32_t guest, uint32_t length) const {
    const GuestSpan s = VirtualSpan(guest, length);
    return s.data != nullptr && s.size == length ? s.data : nullptr;
  }

  // [guest, guest + length) clamped to what is backed and to the view (or
  // heap) holding `guest`; empty for address 0 or an unbacked start.
  GuestSpan VirtualSpan(uint32_t guest, uint32_t length) const;

  // [physical & kPhysicalMask, + length) clamped to the physical store, so a
  // long range never runs on into the next aliased view.
  GuestSpan PhysicalSpan(uint32_t physical, uint32_t length) const {
    const uint32_t start = physical & kPhysicalMask;
    if (physical_ == nullptr || start >= physical_size_) return {};
    const uint32_t left = physical_size_ - start;
    return {physical_ + start, length < left ? length : left};
  }

  // Inverse of Translate for pointers into the view; 0 when outside it.
  uint32_t ToGuest(const void* host) const;

  // Checked word access. Reads of unbacked words give 0, writes to them are
  // dropped: the title's addresses are trusted, but a bad one must not
  // reach host memory outside the view.
  uint32_t Load32(uint32_t guest) const {
    const uint8_t* p = Translate(guest, 4);
    return p ? morvex::util::LoadBE32(p) : 0;
  }
  uint16_t Load16(uint32_t guest) const {
    const uint8_t* p = Translate(guest, 2);
    return p ? morvex::util::LoadBE16(p) : 0;
  }
  uint8_t Load8(uint32_t guest) const {
    const uint8_t* p = Translate(guest, 1);
    return p ? *p : 0;
  }
  float LoadF32(uint32_t guest) const { return morvex::util::BitsFloat(Load32(guest)); }
  void Store32(uint32_t guest, uint32_t v) const {
    if (uint8_t* p = Translate(guest, 4)) morvex::util::StoreBE32(p, v);
  }
  void Store16(uint32_t guest, uint16_t v) const {
    if (uint8_t* p = Translate(guest, 2)) morvex::util::StoreBE16(p, v);
  }
  void Store8(uint32_t guest, uint8_t v) const {
    if (uint8_t* p = Translate(guest, 1)) *p = v;
  }
  void StoreF32(uint32_t guest, float v) const { Store32(guest, morvex::util::FloatBits(v)); }

 private:
  uint8_t* base_ = nullptr;
  uint64_t size_ = 0;
  uint8_t* physical_ = nullptr;
  uint32_t physical_size_ = 0;
  rex::memory::Memory* kit_ = nullptr;  // heap lookup; null: the fixed rule
};

// The process-wide view. Set once by the owner of the memory before the
// first hooked call; reading it before gives an empty view in which every
// translation fails.
void SetGuestMemory(const GuestMemory& memory);
const GuestMemory& Memory();

// A whole 4 GiB guest space (plus the shifted view's page) reserved lazily
// in host memory: pages are backed on first touch. For tests and the
// stand-in runtime; the kit's memory replaces it in the product.
class ReservedGuestSpace {
 public:
  ReservedGuestSpace();
  ~ReservedGuestSpace();
  ReservedGuestSpace(const ReservedGuestSpace&) = delete;
  ReservedGuestSpace& operator=(const ReservedGuestSpace&) = delete;
  bool ok() const { return base_ != nullptr; }
  GuestMemory view() const { return GuestMemory(base_, size_); }

 private:
  uint8_t* base_ = nullptr;
  uint64_t size_ = 0;
};

}  // namespace norvi::gpu::guest
