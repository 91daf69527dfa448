// Guest address translation for the renderer's own guest accesses.
#include "gpu/guest_memory.h"

#include <atomic>

namespace norvi::gpu {
namespace {
// Turns 32-bit guest addresses into host pointers through two process-wide atomics; an installed
// translator takes precedence over the plain base address.
std::atomic<GuestTranslator> g_translator{nullptr};
std::atomic<uint8_t*> g_base{nullptr};
}  // namespace

void SetGuestTranslator(GuestTranslator translator) { g_translator.store(translator, std::memory_order_release); }
void SetGuestMemoryBase(uint8_t* base) { g_base.store(base, std::memory_order_release); }

uint8_t* GuestToHost(uint32_t address) {
  if (address == 0) return nullptr;
  if (GuestTranslator t = g_translator.load(std::memory_order_acquire)) return t(address);
  uint8_t* base = g_base.load(std::memory_order_acquire);
  if (base == nullptr) return nullptr;
  // With the fixed rule, 0xDFFFFFFF becomes base + 0xDFFFFFFF, while 0xE0000000 becomes base +
  // 0xE0001000.
  return base + address + (address >= 0xE0000000u ? 0x1000u : 0u);
}

}  // namespace norvi::gpu
