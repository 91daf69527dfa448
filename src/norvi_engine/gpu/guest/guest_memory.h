// Guest memory as the hooks see it: one flat view with the kit's translation
// rule (addresses at 0xE0000000 and above sit 0x1000 further up in host
// memory), and the one checked helper that turns a guest range into a host
// pointer. Every guest word is big-endian; the Load/Store helpers swap.
//
// Until the kit's memory is wired in, the view is installed by whoever owns
// the memory (the application at start, a test fixture in tests) through
// SetGuestMemory; the hooks only read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace norvi::gpu::guest {

inline uint32_t Bswap32(uint32_t v) { return __builtin_bswap32(v); }
inline uint16_t Bswap16(uint16_t v) { return __builtin_bswap16(v); }
inline uint64_t Bswap64(uint64_t v) { return __builtin_bswap64(v); }

// Raw big-endian accessors over host pointers the caller has checked.
inline uint32_t LoadBE32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return Bswap32(v);
}
inline void StoreBE32(uint8_t* p, uint32_t v) {
  v = Bswap32(v);
  std::memcpy(p, &v, 4);
}
inline uint16_t LoadBE16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return Bswap16(v);
}
inline void StoreBE16(uint8_t* p, uint16_t v) {
  v = Bswap16(v);
  std::memcpy(p, &v, 2);
}
inline uint64_t LoadBE64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return Bswap64(v);
}
inline void StoreBE64(uint8_t* p, uint64_t v) {
  v = Bswap64(v);
  std::memcpy(p, &v, 8);
}
inline float LoadBEF32(const uint8_t* p) {
  uint32_t u = LoadBE32(p);
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
inline void StoreBEF32(uint8_t* p, float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  StoreBE32(p, u);
}
inline uint32_t FloatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}
inline float BitsFloat(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// Host offset of the kit's translation rule.
constexpr uint64_t HostOffset(uint32_t guest) { return guest >= 0xE0000000u ? 0x1000u : 0u; }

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

class GuestMemory {
 public:
  GuestMemory() = default;
  // A whole guest space: physical memory is its 0xA0000000 view.
  GuestMemory(uint8_t* base, uint64_t size)
      : base_(base),
        size_(size),
        physical_(size >= uint64_t{0xA0000000u} + kPhysicalSize ? base + 0xA0000000u : nullptr),
        physical_size_(physical_ ? kPhysicalSize : 0) {}
  // Virtual view plus a physical store of its own (small test spaces).
  GuestMemory(uint8_t* base, uint64_t size, uint8_t* physical, uint32_t physical_size)
      : base_(base), size_(size), physical_(physical), physical_size_(physical_size) {}

  uint8_t* base() const { return base_; }
  uint64_t size() const { return size_; }

  // Host pointer of [guest, guest + length), or null when the range is not
  // backed (address 0 counts as no object and also gives null).
  uint8_t* Translate(uint32_t guest, uint32_t length) const {
    if (guest == 0 || base_ == nullptr) return nullptr;
    const uint64_t host = uint64_t{guest} + HostOffset(guest);
    if (host > size_ || uint64_t{length} > size_ - host) return nullptr;
    return base_ + host;
  }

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
    return p ? LoadBE32(p) : 0;
  }
  uint16_t Load16(uint32_t guest) const {
    const uint8_t* p = Translate(guest, 2);
    return p ? LoadBE16(p) : 0;
  }
  uint8_t Load8(uint32_t guest) const {
    const uint8_t* p = Translate(guest, 1);
    return p ? *p : 0;
  }
  float LoadF32(uint32_t guest) const { return BitsFloat(Load32(guest)); }
  void Store32(uint32_t guest, uint32_t v) const {
    if (uint8_t* p = Translate(guest, 4)) StoreBE32(p, v);
  }
  void Store16(uint32_t guest, uint16_t v) const {
    if (uint8_t* p = Translate(guest, 2)) StoreBE16(p, v);
  }
  void Store8(uint32_t guest, uint8_t v) const {
    if (uint8_t* p = Translate(guest, 1)) *p = v;
  }
  void StoreF32(uint32_t guest, float v) const { Store32(guest, FloatBits(v)); }

 private:
  uint8_t* base_ = nullptr;
  uint64_t size_ = 0;
  uint8_t* physical_ = nullptr;
  uint32_t physical_size_ = 0;
};

// The process-wide view the hooks use. Set once by the owner of the memory
// before the first hooked call; reading it before gives an empty view in
// which every translation fails.
void SetGuestMemory(const GuestMemory& memory);
const GuestMemory& Memory();

// A whole 4 GiB guest space (plus the 0x1000 offset area) reserved lazily in
// host memory: pages are backed on first touch. For tests and the stand-in
// runtime; the kit's memory replaces it in the product.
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
  uint8_t* physical_ = nullptr;
  uint32_t physical_size_ = 0;
};

}  // namespace norvi::gpu::guest
