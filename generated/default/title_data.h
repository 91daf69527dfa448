// Test title: the data of its Direct3D library that the system's renderer
// reads at fixed addresses (device pointer cell, per-format table,
// capability record, viewport record, state tables, library words), the
// vertical-blank handler's code bytes, and the scenario's presentation
// parameters. The image writer puts them into default.xex; tests that run
// the scenario without the image write the same bytes into their memory.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "default/title_addresses.h"

namespace test_title {

struct DataSection {
  uint32_t address = 0;
  std::vector<uint8_t> bytes;  // as they lie in guest memory (big-endian)
};

// Every fixed-address block of the title's image, in ascending order, none
// overlapping.
std::vector<DataSection> FixedData();

// The vertical-blank handler at kVblankHandler: 69 PowerPC instructions.
// The renderer checks their digest before it raises the interrupt.
inline constexpr std::array<uint32_t, kVblankHandlerBytes / 4> kVblankHandlerCode = {
    0x7D8802A6, 0x9181FFF8, 0xFBC1FFE8, 0xFBE1FFF0, 0xF821FF81, 0x7C7F1B78, 0x2C030000, 0x41820098,
    0x3D608220, 0x396B1AF8, 0x816B0000, 0x2C0B0000, 0x41820010, 0x817F2A80, 0x396B0001, 0x917F2A80,
    0x817F5508, 0x556B07FE, 0x2C0B0000, 0x41820020, 0x807F5510, 0x2C030000, 0x41820014, 0x7C6903A6,
    0x807F5514, 0x4E800421, 0x60000000, 0x817F3B38, 0x2C0B0000, 0x4182001C, 0x3D408210, 0x394A0000,
    0x7D4903A6, 0x7FE3FB78, 0x4E800421, 0x60000000, 0x817F2A9C, 0x812F2AA0, 0x7C0B4840, 0x40800010,
    0x7FE3FB78, 0x4BFFEA15, 0x60000000, 0x3D60821F, 0x816B0608, 0x396B0001, 0x3D20821F, 0x91690608,
    0x7C2004AC, 0x38600000, 0x48000008, 0x3860FFFF, 0x38210080, 0x8181FFF8, 0x7D8803A6, 0xEBC1FFE8,
    0xEBE1FFF0, 0x4E800020, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000,
    0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000,
};
static_assert(kVblankHandlerCode.size() * 4 == kVblankHandlerBytes);

// 64-bit FNV-1a of the handler's bytes in guest (big-endian) order.
constexpr uint64_t VblankHandlerDigest() {
  uint64_t h = 0xCBF29CE484222325ull;
  for (uint32_t word : kVblankHandlerCode) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      h ^= (word >> shift) & 0xFFu;
      h *= 0x100000001B3ull;
    }
  }
  return h;
}

// The digest the renderer is built with (its kVblankHandlerHash); a test
// compares the two and the image's bytes.
inline constexpr uint64_t kVblankHandlerDigest = 0x91DA091FE4A863C3ull;
static_assert(VblankHandlerDigest() == kVblankHandlerDigest);

}  // namespace test_title
