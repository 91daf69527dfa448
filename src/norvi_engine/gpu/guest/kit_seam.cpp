#include "kit_seam.h"

namespace norvi::gpu::kit {

namespace {
KitServices g_services;
}

void SetKitServices(const KitServices& services) { g_services = services; }
const KitServices& Services() { return g_services; }

uint32_t CallGuest(GuestFunction fn, uint8_t* base, std::initializer_list<uint32_t> args) {
  if (fn == nullptr) return 0;
  PPCContext* caller = g_services.current_context ? g_services.current_context() : nullptr;
  alignas(64) PPCContext frame{};
  if (caller != nullptr) {
    const uint64_t r1 = Gpr(*caller, 1);
    Gpr(frame, 1) = (r1 & ~0xFFFFFFFFull) | static_cast<uint32_t>(static_cast<uint32_t>(r1) - 112u);
    Gpr(frame, 13) = Gpr(*caller, 13);
    frame.fpscr = caller->fpscr;
  }
  int n = 3;
  for (uint32_t a : args) {
    if (n > 10) break;
    Gpr(frame, n++) = a;
  }
  fn(frame, base);
  if (caller != nullptr) caller->fpscr = frame.fpscr;
  return static_cast<uint32_t>(Gpr(frame, 3));
}

}  // namespace norvi::gpu::kit
