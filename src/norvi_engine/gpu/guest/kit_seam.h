// The kit's runtime as the hooks reach it: the guest register context, a
// guest call frame on the calling thread, the title's routines by address,
// the physical heap and the video mode. Everything here calls the kit
// (rex::) directly; tests link the kit's stand-in and replace the kernel
// exports and the function lookup with doubles of the same names.
//
// Threads: any guest thread.
#pragma once

#include <cstdint>
#include <initializer_list>

#include <rex/ppc/context.h>

namespace norvi::gpu::kit {

// The kit's guest register context, as the generated code passes it.
using PPCContext = ::PPCContext;
using GuestFunction = PPCFunc*;

inline uint64_t& Gpr(PPCContext& ctx, int n) { return ctx.gpr(n).u64; }
inline uint64_t Gpr(const PPCContext& ctx, int n) { return const_cast<PPCContext&>(ctx).gpr(n).u64; }
inline double Fpr(const PPCContext& ctx, int n) { return (&ctx.f0)[n].f64; }
inline void SetFpr(PPCContext& ctx, int n, double v) { (&ctx.f0)[n].f64 = v; }

// The title's routines the hooks call back.
constexpr uint32_t kTitleCurrentThread = 0x8208DA10;  // answers the calling thread's id
constexpr uint32_t kTitleFree = 0x82088CE0;           // the default module's guest free routine

// The host function of the generated code at `guest` (the kit's function
// table, looked up at each call: the image loads after the hooks are
// bound), or null.
GuestFunction ResolveFunction(uint32_t guest);

// A block of `size` bytes, 64 KiB aligned, from the kit's physical heap; 0
// when there is no heap or no room.
uint32_t AllocPhysical(uint32_t size);

// The guest video mode: refresh rate and the two mode words (display width
// and height).
void QueryVideoMode(float* refresh_hz, uint32_t* word0, uint32_t* word1);

// Calls a guest function on the calling thread in a fresh frame: zeroed
// context, MSR 0x200A000, r1 112 bytes below the caller's, r13 and FPSCR
// copied in, FPSCR copied back (the kit's context keeps no MSR word). Answers the low 32 bits of r3 (0 when the
// function is missing).
// `args` go to r3, r4, ... (at most eight).
uint32_t CallGuest(GuestFunction fn, uint8_t* base, std::initializer_list<uint32_t> args = {});

}  // namespace norvi::gpu::kit
