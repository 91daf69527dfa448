// A table source written by the builder's code compiles, links and reads back.
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstring>

#include "shader_cache.h"
#include "smolv/smolv.h"
#include "spirv_fixtures.h"

namespace {

// Checks the linked table arrays against fixed rows, then follows entry 1 from its row to its
// shader module. The whole blob is decompressed with zstd first, because an entry's offset counts
// in decompressed bytes. The offset and size then pick out one piece, which SMOL-V decodes into
// the SPIR-V words that are compared.
TEST(CompiledTable, RowsAndBlobReadBack) {
  EXPECT_EQ(kShaderCacheLayout, g_shaderCacheLayout);
  ASSERT_EQ(2u, g_shaderCacheEntryCount);
  EXPECT_EQ(0x42u, g_shaderCacheEntries[0].hash);
  EXPECT_EQ(0xFEDCBA9876543210ull, g_shaderCacheEntries[1].hash);
  EXPECT_EQ(1u, g_shaderCacheEntries[0].flags);
  EXPECT_EQ(0xFu, g_shaderCacheEntries[1].readFloatConstants[0]);
  EXPECT_EQ(2u, g_shaderCacheEntries[1].vertexInputCount);
  EXPECT_EQ(0u, g_shaderCacheEntries[1].vertexInputOffset);
  EXPECT_EQ(95u, g_shaderVertexInputs[1].slot);
  EXPECT_EQ(3u, g_shaderVertexInputs[1].offset);
  EXPECT_EQ(0u, g_shaderVertexInputs[2].usage + g_shaderVertexInputs[2].slot);  // the zero row
  EXPECT_EQ(255u, g_shaderLiterals[0].reg);
  EXPECT_EQ(0x3F800000u, g_shaderLiterals[0].values[3]);

  std::vector<uint8_t> blob(g_spirvCacheDecompressedSize);
  // ZSTD_decompress returns either the number of bytes written or an error code, so one comparison
  // with the full size catches a failure and a short result.
  ASSERT_EQ(blob.size(), ZSTD_decompress(blob.data(), blob.size(), g_compressedSpirvCache, g_spirvCacheCompressedSize));
  const ShaderCacheEntry& e = g_shaderCacheEntries[1];
  const uint8_t* piece = blob.data() + e.spirvOffset;
  std::vector<uint8_t> module(smolv::GetDecodedBufferSize(piece, e.spirvSize));
  ASSERT_TRUE(smolv::Decode(piece, e.spirvSize, module.data(), module.size()));
  auto words = shader_fixtures::ToWords(module);
  EXPECT_EQ(shader_fixtures::MinimalVertexModule(false), words) << "stripped of its names";
}

}  // namespace
