// Stand-in for the recompilation kit's guest memory.
#include "rex/memory/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rex::memory {

// Hands out guest address ranges in page-sized units and maps guest addresses to host memory.
// Memory reserves one large host range, lays three shared views of a single physical store over
// it, and creates a heap for each guest region. A heap records its used blocks by start address
// under its own mutex, while the host pages are already mapped. Initialize has to succeed before
// addresses are translated or heaps looked up. In the top view host addresses run 0x1000 ahead of
// guest ones, and both the heap and the translation functions must apply that shift.
BaseHeap::BaseHeap(std::string name, uint32_t base, uint32_t size, uint32_t page_size,
                   uint32_t host_address_offset, bool physical)
    : name_(std::move(name)),
      base_(base),
      size_(size),
      page_size_(page_size),
      host_address_offset_(host_address_offset),
      physical_(physical) {}

namespace {
// Works for any non-zero step, not just powers of two: AlignUp(0x12345, 0x10000) is 0x20000. The
// 64-bit type keeps sizes near 4 GiB from wrapping.
uint64_t AlignUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }
uint64_t AlignDown(uint64_t v, uint64_t a) { return v / a * a; }
}  // namespace

// Rounds the size up to whole pages and takes the first gap that fits from the chosen end. In an
// empty heap from 0x40000000 to 0x7F000000 with 0x10000 pages, a request for 0x12345 bytes aligned
// to 0x100000 takes 0x20000 bytes, at 0x40000000 going up or 0x7EF00000 going down.
bool BaseHeap::Alloc(uint32_t size, uint32_t alignment, bool top_down, uint32_t* out_address) {
  if (size == 0 || out_address == nullptr) return false;
  const uint64_t want = AlignUp(size, page_size_);
  const uint64_t align = alignment < page_size_ ? page_size_ : alignment;
  const uint64_t lo = base_;
  const uint64_t hi = static_cast<uint64_t>(base_) + size_;
  std::lock_guard lock(mutex_);
  // Gaps between used blocks, walked in the asked direction.
  std::vector<std::pair<uint64_t, uint64_t>> gaps;
  uint64_t cursor = lo;
  // This walk depends on used_ being ordered by address; out of order, the gaps would overlap live
  // blocks.
  for (const auto& [start, len] : used_) {
    if (start > cursor) gaps.emplace_back(cursor, start);
    cursor = static_cast<uint64_t>(start) + len;
  }
  if (hi > cursor) gaps.emplace_back(cursor, hi);
  uint64_t found = 0;
  bool ok = false;
  if (top_down) {
    for (auto it = gaps.rbegin(); it != gaps.rend() && !ok; ++it) {
      // Without this test the subtraction below could wrap for a gap that ends below the wanted
      // size.
      if (it->second < want) continue;
      uint64_t s = AlignDown(it->second - want, align);
      if (s >= it->first) found = s, ok = true;
    }
  } else {
    for (auto it = gaps.begin(); it != gaps.end() && !ok; ++it) {
      uint64_t s = AlignUp(it->first, align);
      if (s + want <= it->second) found = s, ok = true;
    }
  }
  if (!ok) return false;
  used_[static_cast<uint32_t>(found)] = static_cast<uint32_t>(want);
  if (memory_base_ != nullptr) {
    // The whole rounded block is cleared, so a reused range does not show its former contents.
    std::memset(memory_base_ + found + host_address_offset_, 0, want);
  }
  *out_address = static_cast<uint32_t>(found);
  return true;
}

// Claims the pages that cover the range: with 0x1000 pages, address 0x12345 and size 0x10 take
// 0x12000 to 0x13000. Unlike Alloc, it leaves the memory's contents as they are.
bool BaseHeap::AllocFixed(uint32_t address, uint32_t size) {
  if (size == 0 || !Contains(address)) return false;
  const uint64_t start = AlignDown(address, page_size_);
  const uint64_t end = AlignUp(static_cast<uint64_t>(address) + size, page_size_);
  if (end > static_cast<uint64_t>(base_) + size_) return false;
  std::lock_guard lock(mutex_);
  for (const auto& [s, len] : used_) {
    // Both ranges are half-open, so blocks that merely touch do not collide.
    if (s < end && start < static_cast<uint64_t>(s) + len) return false;
  }
  used_[static_cast<uint32_t>(start)] = static_cast<uint32_t>(end - start);
  return true;
}

// Takes the exact start of a block; an address inside one, or one already released, returns false.
bool BaseHeap::Release(uint32_t address) {
  std::lock_guard lock(mutex_);
  return used_.erase(address) == 1;
}

// Gives the page-rounded size, not the size asked for, and 0 when no block starts here.
uint32_t BaseHeap::BlockSize(uint32_t address) const {
  std::lock_guard lock(mutex_);
  auto it = used_.find(address);
  return it == used_.end() ? 0 : it->second;
}

Memory::~Memory() {
  if (virtual_base_ != nullptr) munmap(virtual_base_, kReservationSize);
  if (backing_fd_ >= 0) close(backing_fd_);
}

// A failure part-way leaves what was already obtained in the members, and the destructor releases
// it.
bool Memory::Initialize(std::string* error) {
  void* p = mmap(nullptr, kReservationSize, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    if (error) *error = std::string("guest memory: reserving 4 GiB failed: ") + strerror(errno);
    return false;
  }
  virtual_base_ = static_cast<uint8_t*>(p);
  // The three physical views share one store, so a write through 0xA...
  // is seen through 0xC... and 0xE....
  backing_fd_ = memfd_create("rex_physical", MFD_CLOEXEC);
  if (backing_fd_ < 0 || ftruncate(backing_fd_, kPhysicalSize) != 0) {
    if (error) *error = std::string("guest memory: physical store failed: ") + strerror(errno);
    return false;
  }
  struct View {
    uint32_t guest;
    uint32_t shift;
  };
  for (View v : {View{0xA0000000u, 0u}, View{0xC0000000u, 0u}, View{0xE0000000u, 0x1000u}}) {
    // MAP_FIXED replaces that part of the reservation, so the views sit at set distances from
    // virtual_base_.
    void* q = mmap(virtual_base_ + static_cast<uint64_t>(v.guest) + v.shift, kPhysicalSize,
                   PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, backing_fd_, 0);
    if (q == MAP_FAILED) {
      if (error) *error = std::string("guest memory: physical view failed: ") + strerror(errno);
      return false;
    }
  }
  physical_base_ = virtual_base_ + 0xA0000000ull;

  heaps_.push_back(std::make_unique<BaseHeap>("v00000000", 0x00000000u, 0x40000000u, 0x1000u, 0, false));
  heaps_.push_back(std::make_unique<BaseHeap>("v40000000", 0x40000000u, 0x3F000000u, 0x10000u, 0, false));
  heaps_.push_back(std::make_unique<BaseHeap>("v80000000", 0x80000000u, 0x10000000u, 0x1000u, 0, false));
  heaps_.push_back(std::make_unique<BaseHeap>("v90000000", 0x90000000u, 0x10000000u, 0x1000u, 0, false));
  heaps_.push_back(std::make_unique<BaseHeap>("physical_a", 0xA0000000u, 0x20000000u, 0x10000u, 0, true));
  heaps_.push_back(std::make_unique<BaseHeap>("physical_c", 0xC0000000u, 0x20000000u, 0x1000000u, 0, true));
  heaps_.push_back(std::make_unique<BaseHeap>("physical_e", 0xE0000000u, 0x1FFFF000u, 0x1000u, 0x1000u, true));
  for (auto& h : heaps_) h->set_memory_base(virtual_base_);
  // Guest address 0 stands for no object: keep the first page out of reach.
  heaps_[0]->AllocFixed(0, 0x10000);
  return true;
}

BaseHeap* Memory::LookupHeap(uint32_t address) {
  for (auto& h : heaps_) {
    if (h->Contains(address)) return h.get();
  }
  return nullptr;
}

// The first match in creation order wins: for a virtual heap with 0x1000 pages that is the one at
// 0, not those at 0x80000000 or 0x90000000.
BaseHeap* Memory::LookupHeapByType(bool physical, uint32_t page_size) {
  for (auto& h : heaps_) {
    if (h->physical() == physical && h->page_size() == page_size) return h.get();
  }
  return nullptr;
}

uint8_t* Memory::TranslateVirtual(uint32_t address) const {
  if (address == 0 || virtual_base_ == nullptr) return nullptr;
  // Guest 0xE0000000 lands at host offset 0xE0001000, where Initialize put the third view.
  return virtual_base_ + static_cast<uint64_t>(address) + (address >= 0xE0000000u ? 0x1000u : 0u);
}

uint32_t Memory::HostToGuestVirtual(const void* host) const {
  const auto* p = static_cast<const uint8_t*>(host);
  if (virtual_base_ == nullptr || p < virtual_base_ || p >= virtual_base_ + kReservationSize) {
    return 0;
  }
  uint64_t off = static_cast<uint64_t>(p - virtual_base_);
  // Undoes the shift of TranslateVirtual: offset 0xE0001000 becomes guest 0xE0000000 again.
  if (off >= 0xE0001000ull) off -= 0x1000;
  return static_cast<uint32_t>(off);
}

uint8_t* Memory::TranslatePhysical(uint32_t physical_address) const {
  if (physical_base_ == nullptr) return nullptr;
  // The mask drops the view bits, so 0xA0001234 and 0xC0001234 both reach store offset 0x1234.
  return physical_base_ + (physical_address & 0x1FFFFFFFu);
}

}  // namespace rex::memory
