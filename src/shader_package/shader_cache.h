// Rows of the generated shader table and the definitions that table source
// provides. The shader cache builder writes the source (it includes this
// header by its plain name); the renderer reads the rows.
#pragma once

#include <cstddef>
#include <cstdint>

// Layout number of the generated source; the renderer compares it.
inline constexpr uint32_t kShaderCacheLayout = 7;

struct ShaderCacheEntry {
  uint64_t hash;                    // XXH3 64-bit hash of the container; rows ascend by it
  uint32_t dxilOffset;              // always 0: no DXIL is produced
  uint32_t dxilSize;                // always 0
  uint32_t spirvOffset;             // in the decompressed SPIR-V blob
  uint32_t spirvSize;               // SMOL-V bytes; 0: no SPIR-V in the table
  uint32_t reservedWord;            // always 0
  uint32_t memoryFetchSlots;        // bit n: vertex fetch slot 64 + n read as raw memory
  uint32_t textureFetchConstants;   // bit n: samples through texture fetch constant n
  uint32_t streamConstants[8];      // bit r: float constant r is a memory-export stream descriptor
  uint32_t readFloatConstants[8];   // bit r: the shader reads float constant r
  uint32_t vertexInputOffset;       // first row in g_shaderVertexInputs
  uint32_t vertexInputCount;
  uint32_t literalOffset;           // first row in g_shaderLiterals
  uint32_t literalCount;
  uint32_t flags;                   // bit 0 kills pixels, bit 1 writes depth
};

struct ShaderVertexInput {
  uint8_t usage;
  uint8_t usageIndex;
  uint8_t slot;         // fetch constant index x 3 + slot select
  uint8_t format;       // the fetch's data format
  uint8_t formatFlags;  // bit 0 signed, bit 1 integer, bit 2 read by computed index
  uint8_t stride;       // 32-bit words
  uint16_t offset;      // 32-bit words
};
static_assert(sizeof(ShaderVertexInput) == 8);

struct ShaderLiteral {
  uint32_t reg;        // float constant register
  uint32_t values[4];  // x, y, z, w as IEEE-754 single bit patterns
};
static_assert(sizeof(ShaderLiteral) == 20);

extern ShaderCacheEntry g_shaderCacheEntries[];
extern ShaderVertexInput g_shaderVertexInputs[];
extern ShaderLiteral g_shaderLiterals[];
extern const uint8_t g_compressedSpirvCache[];
extern const size_t g_spirvCacheCompressedSize;
extern const size_t g_spirvCacheDecompressedSize;
extern const size_t g_shaderCacheEntryCount;
extern const uint32_t g_shaderCacheLayout;
