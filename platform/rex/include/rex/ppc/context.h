// Stand-in for the recompilation kit's guest register context and the
// macros its generated code is written with.
#pragma once

#include <cstddef>
#include <cstdint>

// One general, count or floating-point register as the generated code
// reads it: the low bits of the 64-bit value under each integer view.
union PPCRegister {
  int8_t s8;
  uint8_t u8;
  int16_t s16;
  uint16_t u16;
  int32_t s32;
  uint32_t u32;
  int64_t s64;
  uint64_t u64;
  float f32;
  double f64;
};

struct PPCCRRegister {
  uint8_t lt;
  uint8_t gt;
  uint8_t eq;
  uint8_t so;
};

struct PPCXERRegister {
  uint8_t so;
  uint8_t ov;
  uint8_t ca;
};

union alignas(16) PPCVRegister {
  uint8_t u8[16];
  uint16_t u16[8];
  uint32_t u32[4];
  uint64_t u64[2];
  float f32[4];
};

// The register context of one guest thread.
struct PPCContext {
  PPCRegister r0, r1, r2, r3, r4, r5, r6, r7, r8, r9, r10, r11, r12, r13, r14, r15, r16, r17,
      r18, r19, r20, r21, r22, r23, r24, r25, r26, r27, r28, r29, r30, r31;
  uint64_t lr;
  PPCRegister ctr;
  PPCXERRegister xer;
  PPCCRRegister cr0, cr1, cr2, cr3, cr4, cr5, cr6, cr7;
  uint32_t fpscr;
  PPCRegister f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17,
      f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31;
  PPCVRegister v[128];

  // General register n (0..31) by index; the members are laid out in order.
  PPCRegister& gpr(int n) { return (&r0)[n]; }
};
static_assert(offsetof(PPCContext, r31) == 31 * sizeof(PPCRegister));

// Every generated function and every replacement has this signature.
using PPCFunc = void(PPCContext& ctx, uint8_t* base);

#define PPC_FUNC(name) extern "C" void name(PPCContext& __restrict ctx, uint8_t* base)
#define PPC_EXTERN_FUNC(name) PPC_FUNC(name)
#define PPC_FUNC_IMPL(name) extern "C" void name(PPCContext& __restrict ctx, uint8_t* base)
#define PPC_WEAK_FUNC(name) \
  extern "C" __attribute__((weak, noinline)) void name(PPCContext& __restrict ctx, uint8_t* base)

namespace rex::ppc {

// Host offset of a guest address: addresses at or above 0xE0000000 lie
// 0x1000 further in, where the 4 KiB-page physical view is mapped.
constexpr uint64_t HostOffset(uint32_t guest) {
  return static_cast<uint64_t>(guest) + (guest >= 0xE0000000u ? 0x1000u : 0u);
}

inline uint8_t* HostPtr(uint8_t* base, uint32_t guest) { return base + HostOffset(guest); }

inline uint32_t LoadU32(const uint8_t* base, uint32_t guest) {
  uint32_t v;
  __builtin_memcpy(&v, base + HostOffset(guest), 4);
  return __builtin_bswap32(v);
}
inline uint16_t LoadU16(const uint8_t* base, uint32_t guest) {
  uint16_t v;
  __builtin_memcpy(&v, base + HostOffset(guest), 2);
  return __builtin_bswap16(v);
}
inline uint8_t LoadU8(const uint8_t* base, uint32_t guest) { return base[HostOffset(guest)]; }
inline void StoreU32(uint8_t* base, uint32_t guest, uint32_t value) {
  value = __builtin_bswap32(value);
  __builtin_memcpy(base + HostOffset(guest), &value, 4);
}
inline void StoreU16(uint8_t* base, uint32_t guest, uint16_t value) {
  value = __builtin_bswap16(value);
  __builtin_memcpy(base + HostOffset(guest), &value, 2);
}
inline void StoreU8(uint8_t* base, uint32_t guest, uint8_t value) {
  base[HostOffset(guest)] = value;
}

}  // namespace rex::ppc

#define PPC_LOAD_U8(addr) ::rex::ppc::LoadU8(base, static_cast<uint32_t>(addr))
#define PPC_LOAD_U16(addr) ::rex::ppc::LoadU16(base, static_cast<uint32_t>(addr))
#define PPC_LOAD_U32(addr) ::rex::ppc::LoadU32(base, static_cast<uint32_t>(addr))
#define PPC_STORE_U8(addr, v) ::rex::ppc::StoreU8(base, static_cast<uint32_t>(addr), (v))
#define PPC_STORE_U16(addr, v) ::rex::ppc::StoreU16(base, static_cast<uint32_t>(addr), (v))
#define PPC_STORE_U32(addr, v) ::rex::ppc::StoreU32(base, static_cast<uint32_t>(addr), (v))

// Generated code calls a guest trap handler the application supplies.
extern "C++" void ppc_trap(PPCContext& ctx, uint8_t* base, uint16_t type);
