/*
 * Caches the guest-memory view's two host bases; loading before that view is installed stores
 * nulls again.
 */
#include "guest_bases.h"

#include "guest_memory.h"

namespace norvi::gpu::detail {

uint8_t* g_guest_vbase = nullptr;
uint8_t* g_guest_pbase = nullptr;

void LoadGuestBases() {
  const guest::GuestMemory& memory = guest::Memory();
  g_guest_vbase = memory.base();
  g_guest_pbase = memory.PhysicalSpan(0, 1).data;
}

}  // namespace norvi::gpu::detail
