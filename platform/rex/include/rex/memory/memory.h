// Stand-in for the recompilation kit's guest memory: one 4 GiB reservation
// with the heaps and the physical views over one backing store.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace rex::memory {

// One guest heap: a range of guest addresses with its page size. Blocks are
// handed out first-fit from a free list; every call takes the heap's mutex.
class BaseHeap {
 public:
  BaseHeap(std::string name, uint32_t base, uint32_t size, uint32_t page_size,
           uint32_t host_address_offset, bool physical);

  const std::string& name() const { return name_; }
  uint32_t heap_base() const { return base_; }
  uint32_t heap_size() const { return size_; }
  uint32_t page_size() const { return page_size_; }
  bool physical() const { return physical_; }
  // Added to base + guest address to reach the host byte (0x1000 for the
  // view at 0xE0000000, else 0).
  uint32_t host_address_offset() const { return host_address_offset_; }
  bool Contains(uint32_t address) const {
    return address >= base_ && address - base_ < size_;
  }

  // Reserves and commits `size` bytes (rounded up to pages) at `alignment`
  // (at least the page size), from the top when `top_down`. False when no
  // range fits; the block is zero-filled.
  bool Alloc(uint32_t size, uint32_t alignment, bool top_down, uint32_t* out_address);
  // Claims a fixed range (image load). False when any of it is taken.
  bool AllocFixed(uint32_t address, uint32_t size);
  // Gives a block back; false when `address` does not start a block.
  bool Release(uint32_t address);
  // Size of the block starting at `address`, 0 when none starts there.
  uint32_t BlockSize(uint32_t address) const;

  void set_memory_base(uint8_t* base) { memory_base_ = base; }

 private:
  std::string name_;
  uint32_t base_;
  uint32_t size_;
  uint32_t page_size_;
  uint32_t host_address_offset_;
  bool physical_;
  uint8_t* memory_base_ = nullptr;
  mutable std::mutex mutex_;
  std::map<uint32_t, uint32_t> used_;  // start -> size, guarded by mutex_
};

class Memory {
 public:
  Memory() = default;
  ~Memory();
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  // Reserves the guest range and maps the physical views. False with a
  // reason in `error` when the host refuses.
  bool Initialize(std::string* error);

  // Host address of guest virtual address 0.
  uint8_t* virtual_membase() const { return virtual_base_; }
  // Host address of guest physical address 0 (the 0xA0000000 view).
  uint8_t* physical_membase() const { return physical_base_; }

  // The heap holding `address`, or null (addresses outside every heap).
  BaseHeap* LookupHeap(uint32_t address);
  // The first heap of that kind and page size, or null.
  BaseHeap* LookupHeapByType(bool physical, uint32_t page_size);

  // Guest address to host pointer, with the heap's offset; null for 0.
  uint8_t* TranslateVirtual(uint32_t address) const;
  // Host pointer into guest memory to its 32-bit guest address; 0 for
  // pointers outside the reservation.
  uint32_t HostToGuestVirtual(const void* host) const;
  // Guest physical address (low 29 bits) to host pointer.
  uint8_t* TranslatePhysical(uint32_t physical_address) const;

  const std::vector<std::unique_ptr<BaseHeap>>& heaps() const { return heaps_; }

  // Total host bytes reserved: 4 GiB plus slack for the 0x1000 shift.
  static constexpr uint64_t kReservationSize = 0x100000000ull + 0x10000ull;
  static constexpr uint32_t kPhysicalSize = 0x20000000u;  // 512 MiB

 private:
  uint8_t* virtual_base_ = nullptr;
  uint8_t* physical_base_ = nullptr;
  int backing_fd_ = -1;
  std::vector<std::unique_ptr<BaseHeap>> heaps_;
};

}  // namespace rex::memory
