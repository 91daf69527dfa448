/*
 * Turns guest addresses into bounded host ranges and back, over one process-wide view that
 * SetGuestMemory copies in. VirtualSpan does the clamping on which Translate and the word
 * accessors rest. A view from FromKit asks the kit's heaps for the host offset, while other views
 * use the fixed one-page shift.
 */
#include "guest_memory.h"

#include <sys/mman.h>

#include <rex/memory/memory.h>

namespace norvi::gpu::guest {

namespace {
GuestMemory g_memory;
}

GuestMemory GuestMemory::FromKit(rex::memory::Memory* kit) {
  if (kit == nullptr || kit->virtual_membase() == nullptr) return {};
  GuestMemory m(kit->virtual_membase(), rex::memory::Memory::kReservationSize, kit->physical_membase(),
                kit->physical_membase() ? kPhysicalSize : 0);
  // A non-null kit_ is what switches VirtualSpan to the heap lookup.
  m.kit_ = kit;
  return m;
}

GuestSpan GuestMemory::VirtualSpan(uint32_t guest, uint32_t length) const {
  if (guest == 0 || base_ == nullptr) return {};
  uint64_t end = ViewEnd(guest);
  uint32_t offset = FixedHostOffset(guest);
  if (kit_ != nullptr) {
    offset = 0;
    if (const rex::memory::BaseHeap* heap = kit_->LookupHeap(guest)) {
      offset = heap->host_address_offset();
      const uint64_t heap_end = uint64_t{heap->heap_base()} + heap->heap_size();
      if (heap_end < end) end = heap_end;
    }
  }
  // Summed in 64 bits, because a shifted address near 4 GiB would otherwise wrap to low memory.
  const uint64_t host = uint64_t{guest} + offset;
  if (host >= size_) return {};
  uint64_t n = length;
  // By the fixed rule, 0x40 bytes at 0xBFFFFFF0 are cut to 0x10, since that view ends at
  // 0xC0000000.
  if (n > end - guest) n = end - guest;
  if (n > size_ - host) n = size_ - host;
  return {base_ + host, static_cast<uint32_t>(n)};
}

uint32_t GuestMemory::ToGuest(const void* host) const {
  const auto* p = static_cast<const uint8_t*>(host);
  if (base_ == nullptr || p < base_ || p >= base_ + size_) return 0;
  const uint64_t off = static_cast<uint64_t>(p - base_);
  // Host offsets past the shifted view's first page belong to it; the page
  // below them is the gap no guest address maps to.
  if (off >= uint64_t{kShiftedViewBase} + kShiftedViewOffset) {
    const uint64_t guest = off - kShiftedViewOffset;
    return guest > 0xFFFFFFFFull ? 0 : static_cast<uint32_t>(guest);
  }
  if (off >= kShiftedViewBase) return 0;
  return static_cast<uint32_t>(off);
}

void SetGuestMemory(const GuestMemory& memory) { g_memory = memory; }
const GuestMemory& Memory() { return g_memory; }

ReservedGuestSpace::ReservedGuestSpace() {
  // The extra page holds the tail of the shifted view: guest 0xFFFFFFFF lands at host offset
  // 0x100000FFF.
  const uint64_t size = 0x100000000ull + kShiftedViewOffset;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  // On failure base_ stays null, so ok() is false and the destructor unmaps nothing.
  if (p != MAP_FAILED) {
    base_ = static_cast<uint8_t*>(p);
    size_ = size;
  }
}

ReservedGuestSpace::~ReservedGuestSpace() {
  if (base_ != nullptr) munmap(base_, size_);
}

}  // namespace norvi::gpu::guest
