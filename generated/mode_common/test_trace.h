// The test title's call trace: each generated function of the test modes
// notes its guest address in guest memory, so a test sees which code ran.
#pragma once

#include <cstdint>

#include "rex/ppc/context.h"

namespace morvex::test_title {

// Guest layout: u32 count at kTraceAddress, then up to kTraceCapacity u32
// addresses, all big-endian. One writer at a time.
inline constexpr uint32_t kTraceAddress = 0x00010000;
inline constexpr uint32_t kTraceCapacity = 1024;
inline constexpr uint32_t kTraceBytes = 4 + 4 * kTraceCapacity;

inline void NoteCall(uint8_t* base, uint32_t guest) {
  const uint32_t n = rex::ppc::LoadU32(base, kTraceAddress);
  if (n < kTraceCapacity) rex::ppc::StoreU32(base, kTraceAddress + 4 + 4 * n, guest);
  rex::ppc::StoreU32(base, kTraceAddress, n + 1);
}

}  // namespace morvex::test_title
