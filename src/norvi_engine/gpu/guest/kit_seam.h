// The few pieces of the kit's runtime the hooks need, behind one seam:
// the guest register context, the calling thread's context, guest kernel
// exports and the physical allocator. Until the kit's runtime is linked in,
// the context type is our own and the services are installed through
// SetKitServices (the application at start, a test fixture in tests).
//
// Threads: the services table is written once before the title runs and
// read from any guest thread afterwards.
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

struct KitServices {
  // Context of the calling guest thread (the kit's ThreadState), or null on
  // a host thread.
  PPCContext* (*current_context)() = nullptr;
  // Guest kernel exports and title routines the hooks call.
  GuestFunction rtl_initialize_critical_section = nullptr;
  GuestFunction ke_query_performance_frequency = nullptr;
  GuestFunction vd_get_current_display_gamma = nullptr;
  GuestFunction ke_get_current_process_type = nullptr;
  GuestFunction mm_free_physical_memory = nullptr;
  GuestFunction mm_allocate_physical_memory_ex = nullptr;
  GuestFunction title_current_thread = nullptr;  // guest 0x8208DA10
  GuestFunction title_free = nullptr;            // guest 0x82088CE0
  // Host function of the generated code at a guest address, or null.
  GuestFunction (*resolve_function)(uint32_t guest) = nullptr;
  // Physical heap: a 64 KiB aligned block, 0 on failure.
  uint32_t (*alloc_physical)(uint32_t size) = nullptr;
  // Guest video mode: refresh rate and the two mode words.
  bool (*query_video_mode)(float* refresh_hz, uint32_t* word0, uint32_t* word1) = nullptr;
};

void SetKitServices(const KitServices& services);
const KitServices& Services();

// Calls a guest function on the calling thread in a fresh frame: zeroed
// context, MSR 0x200A000, r1 112 bytes below the caller's, r13 and FPSCR
// copied in, FPSCR copied back (the kit's context keeps no MSR word). Answers the low 32 bits of r3 (0 when the
// function is missing).
// `args` go to r3, r4, ... (at most eight).
uint32_t CallGuest(GuestFunction fn, uint8_t* base, std::initializer_list<uint32_t> args = {});

}  // namespace norvi::gpu::kit
