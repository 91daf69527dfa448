// SHA-1 (FIPS 180-4), used to verify a console disc install's hash tree.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace morvex::launcher {

using Sha1Digest = std::array<uint8_t, 20>;

class Sha1 {
 public:
  // Compresses `blocks` 64-byte blocks into the five chaining words.
  using CompressFn = void (*)(uint32_t state[5], const uint8_t* data, size_t blocks);

  Sha1();

  void Update(const void* data, size_t length);
  // Compresses one 64-byte block into the chaining words (no buffering).
  void Block(const uint8_t* block);
  // Pads, and returns h0..h4 as 20 big-endian bytes. Do not use the object
  // afterwards.
  Sha1Digest Finish();

  static Sha1Digest Hash(const void* data, size_t length);
  // Digests of `count` separate 4096-byte messages stored one after the
  // other at `data`: the hash tree's blocks and tables. Without the CPU's
  // SHA instructions, eight messages go through at once in vector lanes
  // where the CPU has AVX2.
  static void Hash4096(const uint8_t* data, size_t count, Sha1Digest* digests);

  // The plain code: always available, the oracle for the fast paths.
  static void CompressPortable(uint32_t state[5], const uint8_t* data, size_t blocks);
  // The CPU's SHA instructions, or null when this build or CPU has none.
  static CompressFn CompressHardware();
  // What Block and Update use: the hardware path when there is one, chosen
  // once at first use.
  static CompressFn Active();

 private:
  uint32_t state_[5];
  uint64_t bytes_ = 0;
  uint8_t buffer_[64];
  size_t buffered_ = 0;
};

namespace sha1_detail {
// x86 SHA extensions and AVX2; defined only on x86-64 builds.
void CompressShaNi(uint32_t state[5], const uint8_t* data, size_t blocks);
bool CpuHasShaNi();
// Eight 4096-byte messages at data, data + 4096, ... in the eight lanes.
void Hash4096x8Avx2(const uint8_t* data, Sha1Digest* digests);
bool CpuHasAvx2();
// Armv8 SHA-1 instructions; defined only where the compiler targets them.
void CompressArmSha1(uint32_t state[5], const uint8_t* data, size_t blocks);
}  // namespace sha1_detail

}  // namespace morvex::launcher
