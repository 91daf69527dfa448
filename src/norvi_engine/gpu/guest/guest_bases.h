// The host addresses of guest virtual address 0 and guest physical address
// 0, cached for code that turns guest addresses into host pointers in tight
// loops. A user reads the global it needs and calls LoadGuestBases when it
// is null; a virtual address a is then g_guest_vbase + a, a physical
// address p (its low 29 bits) g_guest_pbase + p. The ranges are the
// caller's to check (guest_memory.h has the checked helpers).
//
// Threads: any. Both globals are null until the first load and then keep
// the guest memory's bases, which never change once the runtime set its
// memory up; concurrent loads store the same values.
#pragma once

#include <cstdint>

namespace norvi::gpu::detail {

extern uint8_t* g_guest_vbase;
extern uint8_t* g_guest_pbase;

// Stores the bases of the one guest-memory view (guest::Memory(), which the
// kit's memory object sets up) into the two globals.
void LoadGuestBases();

}  // namespace norvi::gpu::detail
