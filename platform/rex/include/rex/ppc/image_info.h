// Stand-in for the recompilation kit's image description: the record each
// recompiled image exports and its function-mapping table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rex/ppc/context.h"

namespace rex {

namespace system {
class KernelState;
}

// One record of an image's `PPCFuncMappings`, which ends with a record of
// 16 zero bytes.
//   0  u64  guest_address (32-bit value, zero-extended)
//   8  ptr  host_function
struct PPCFuncMapping {
  uint64_t guest_address;
  PPCFunc* host_function;
};
static_assert(sizeof(PPCFuncMapping) == 16);
static_assert(offsetof(PPCFuncMapping, guest_address) == 0);
static_assert(offsetof(PPCFuncMapping, host_function) == 8);

// An image's `PPCImageConfig`, exchanged with the runtime as it lies in memory.
//   0  u32  code_base         first recompiled function
//   4  u32  code_size         code range, import thunks included
//   8  u32  image_base
//  12  u32  image_size        the indirect-call table starts right after
//  16  ptr  func_mappings
//  24  u64  reserved          0 in every image
//  32  ptr  register_modules  null in the mode modules
struct PPCImageInfo {
  uint32_t code_base;
  uint32_t code_size;
  uint32_t image_base;
  uint32_t image_size;
  const PPCFuncMapping* func_mappings;
  uint64_t reserved;
  void (*register_modules)(system::KernelState* state);
};
static_assert(sizeof(PPCImageInfo) == 40);
static_assert(alignof(PPCImageInfo) == 8);
static_assert(offsetof(PPCImageInfo, code_base) == 0);
static_assert(offsetof(PPCImageInfo, code_size) == 4);
static_assert(offsetof(PPCImageInfo, image_base) == 8);
static_assert(offsetof(PPCImageInfo, image_size) == 12);
static_assert(offsetof(PPCImageInfo, func_mappings) == 16);
static_assert(offsetof(PPCImageInfo, reserved) == 24);
static_assert(offsetof(PPCImageInfo, register_modules) == 32);

// The indirect-call table: one 8-byte host pointer per 4-byte guest
// instruction, for targets from code_base to the end of the code range plus
// this margin.
inline constexpr uint32_t kIndirectTableMargin = 0x10000;

// Bytes the image's indirect-call table takes after image_base + image_size.
constexpr uint64_t IndirectTableBytes(const PPCImageInfo& info) {
  return 2ull * (uint64_t{info.code_size} + kIndirectTableMargin);
}

// Guest address of the table slot for target t (t within the table's range).
constexpr uint64_t IndirectTableSlot(const PPCImageInfo& info, uint32_t t) {
  return uint64_t{info.image_base} + info.image_size + 2ull * (uint64_t{t} - info.code_base);
}

}  // namespace rex
