// Stand-in for the SMOL-V SPIR-V compactor: our own compact encoding of SPIR-V modules.
//
// Encode turns a SPIR-V module into a byte stream that is smaller than the
// module and compresses better with a general-purpose compressor: words are
// variable-length, each instruction's opcode and length share one short
// head, and ids are written as small differences from the current result id.
// Decode gives back the module's exact words (minus the debug instructions
// when the encoder was asked to strip them). All calls are pure functions,
// safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace smolv {

enum EncodeFlags : uint32_t {
  kEncodeFlagNone = 0,
  // Leave out OpSource*, OpName, OpMemberName, OpString, OpLine, OpNoLine
  // and OpModuleProcessed: nothing the GPU driver needs.
  kEncodeFlagStripDebugInfo = 1,
};

enum DecodeFlags : uint32_t {
  kDecodeFlagNone = 0,
};

// With kEncodeFlagStripDebugInfo, an OpName whose name this answers true
// for is kept. Null: every OpName goes.
using StripOpNameFilterFunc = bool (*)(const char* name);

// Appends the encoding of the SPIR-V module (`spirv_size` bytes, native
// byte order) to `out`. False, with `out` unchanged, when the input is not a
// well-formed module: size not a multiple of 4, shorter than its 5-word
// header, a wrong magic number, or an instruction of 0 words or running
// past the end.
bool Encode(const void* spirv, size_t spirv_size, std::vector<uint8_t>& out, uint32_t flags = kEncodeFlagNone,
            StripOpNameFilterFunc strip_filter = nullptr);

// Bytes of the module Decode will write; 0 when the data is not an encoding
// of ours.
size_t GetDecodedBufferSize(const void* data, size_t size);

// Decodes into `out` of `out_size` bytes, which must be at least
// GetDecodedBufferSize. False on any inconsistency (truncated or corrupted
// data, a buffer too small); the buffer's contents are then unspecified.
bool Decode(const void* data, size_t size, void* out, size_t out_size, uint32_t flags = kDecodeFlagNone);

}  // namespace smolv
