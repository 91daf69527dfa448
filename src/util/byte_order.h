// Big-endian loads and stores: the one place the guest's byte order is
// swapped. Every guest word (device blocks, records, fetch constants,
// vertex and index streams, file layouts of the console) is big-endian;
// the host is little-endian. Pointers are the caller's to check; these
// only read or write the bytes they name, at any alignment.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace morvex::util {

static_assert(std::endian::native == std::endian::little, "host must be little-endian");

inline uint16_t ByteSwap(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t ByteSwap(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t ByteSwap(uint64_t v) { return __builtin_bswap64(v); }

// LoadBE<T>/StoreBE<T> for 8-, 16-, 32- and 64-bit integers and for float
// and double (their bit patterns are swapped as integers of that width).
template <typename T>
inline T LoadBE(const void* p) {
  static_assert(std::is_trivially_copyable_v<T> && (sizeof(T) == 1 || sizeof(T) == 2 ||
                                                    sizeof(T) == 4 || sizeof(T) == 8));
  if constexpr (sizeof(T) == 1) {
    T v;
    std::memcpy(&v, p, 1);
    return v;
  } else {
    using U = std::conditional_t<sizeof(T) == 2, uint16_t,
                                 std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>;
    U u;
    std::memcpy(&u, p, sizeof(U));
    return std::bit_cast<T>(ByteSwap(u));
  }
}

template <typename T>
inline void StoreBE(void* p, T value) {
  static_assert(std::is_trivially_copyable_v<T> && (sizeof(T) == 1 || sizeof(T) == 2 ||
                                                    sizeof(T) == 4 || sizeof(T) == 8));
  if constexpr (sizeof(T) == 1) {
    std::memcpy(p, &value, 1);
  } else {
    using U = std::conditional_t<sizeof(T) == 2, uint16_t,
                                 std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>;
    const U u = ByteSwap(std::bit_cast<U>(value));
    std::memcpy(p, &u, sizeof(U));
  }
}

inline uint16_t LoadBE16(const void* p) { return LoadBE<uint16_t>(p); }
inline uint32_t LoadBE32(const void* p) { return LoadBE<uint32_t>(p); }
inline uint64_t LoadBE64(const void* p) { return LoadBE<uint64_t>(p); }
inline float LoadBEF32(const void* p) { return LoadBE<float>(p); }
inline void StoreBE16(void* p, uint16_t v) { StoreBE(p, v); }
inline void StoreBE32(void* p, uint32_t v) { StoreBE(p, v); }
inline void StoreBE64(void* p, uint64_t v) { StoreBE(p, v); }
inline void StoreBEF32(void* p, float v) { StoreBE(p, v); }

inline uint32_t FloatBits(float f) { return std::bit_cast<uint32_t>(f); }
inline float BitsFloat(uint32_t u) { return std::bit_cast<float>(u); }

}  // namespace morvex::util
