// Guest address translation for the renderer's own guest accesses (fence words, device blocks).
//
// Until the kit's heap lookup is wired, whoever owns guest memory installs
// a translator (or the base, with the fixed rule: host = base + address,
// plus 0x1000 at or above 0xE0000000). Guest address 0 stands for no object.
#pragma once

#include <cstdint>

namespace norvi::gpu {

using GuestTranslator = uint8_t* (*)(uint32_t guest_address);

void SetGuestTranslator(GuestTranslator translator);
void SetGuestMemoryBase(uint8_t* base);
// Host address of a guest address; null for 0 or when nothing is installed.
uint8_t* GuestToHost(uint32_t guest_address);

inline void StoreBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline uint32_t LoadBE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline uint64_t LoadBE64(const uint8_t* p) { return (uint64_t{LoadBE32(p)} << 32) | LoadBE32(p + 4); }

}  // namespace norvi::gpu
