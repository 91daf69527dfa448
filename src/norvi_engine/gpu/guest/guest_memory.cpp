#include "guest_memory.h"

#include <sys/mman.h>

namespace norvi::gpu::guest {

namespace {
GuestMemory g_memory;
}

uint32_t GuestMemory::ToGuest(const void* host) const {
  const auto* p = static_cast<const uint8_t*>(host);
  if (base_ == nullptr || p < base_ || p >= base_ + size_) return 0;
  const uint64_t off = static_cast<uint64_t>(p - base_);
  // Host offsets above 0xE0001000 belong to the shifted range.
  if (off >= 0xE0001000ull) return static_cast<uint32_t>(off - 0x1000);
  if (off >= 0xE0000000ull) return 0;  // the gap no guest address maps to
  return static_cast<uint32_t>(off);
}

void SetGuestMemory(const GuestMemory& memory) { g_memory = memory; }
const GuestMemory& Memory() { return g_memory; }

ReservedGuestSpace::ReservedGuestSpace() {
  const uint64_t size = 0x100000000ull + 0x1000;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  if (p != MAP_FAILED) {
    base_ = static_cast<uint8_t*>(p);
    size_ = size;
  }
}

ReservedGuestSpace::~ReservedGuestSpace() {
  if (base_ != nullptr) munmap(base_, size_);
}

}  // namespace norvi::gpu::guest
