// The test title's generated shader table, linked as the program links it:
// one row for every distinct shader of the title's game data, and blobs that
// expand (zstd, then SMOL-V) to valid SPIR-V of the shader's stage.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdlib>
#include <map>

#include "hlsl_to_spirv.h"
#include "norvi_shim/title_shader_table.h"
#include "shader_cache.h"
#include "smolv/smolv.h"
#include "spirv_fixtures.h"

namespace {

namespace fs = std::filesystem;

// Hash -> vertex shader, from a fresh dump of the game data's images.
std::map<uint64_t, bool> ShadersOfTheGameData() {
  // One folder per test and process: ctest runs the cases at once, and
  // other build folders may run them too.
  const fs::path dump = fs::path(testing::TempDir()) /
                        ("title_shader_cache_" +
                         std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
                         std::to_string(getpid()));
  fs::remove_all(dump);
  morvex::norvi_tool::DumpResult result;
  std::string error;
  std::map<uint64_t, bool> shaders;
  if (!morvex::norvi_tool::DumpTitleShaders(MORVEX_TITLE_ASSETS_PATH, dump, result, error, nullptr)) {
    ADD_FAILURE() << error;
    return shaders;
  }
  for (const auto& entry : fs::directory_iterator(dump)) {
    const std::string name = entry.path().filename().string();
    if (name.size() != 23 || entry.path().extension() != ".bin") continue;
    shaders[std::strtoull(name.substr(3, 16).c_str(), nullptr, 16)] = name.rfind("vs_", 0) == 0;
  }
  EXPECT_EQ(result.unique_shaders, shaders.size());
  fs::remove_all(dump);
  return shaders;
}

uint32_t FirstEntryModel(const std::vector<uint32_t>& w) {
  for (size_t i = 5; i < w.size() && (w[i] >> 16) != 0; i += w[i] >> 16) {
    if ((w[i] & 0xFFFF) == 15 && i + 1 < w.size()) return w[i + 1];
  }
  return 0xFFFFFFFF;
}

TEST(TitleShaderCache, OneRowPerShaderOfTheGameData) {
  const std::map<uint64_t, bool> shaders = ShadersOfTheGameData();
  ASSERT_FALSE(shaders.empty());
  EXPECT_EQ(kShaderCacheLayout, g_shaderCacheLayout);
  ASSERT_EQ(shaders.size(), g_shaderCacheEntryCount);
  uint32_t inputs = 0, literals = 0;
  for (size_t i = 0; i < g_shaderCacheEntryCount; ++i) {
    const ShaderCacheEntry& e = g_shaderCacheEntries[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(1u, shaders.count(e.hash));
    if (i > 0) {
      EXPECT_LT(g_shaderCacheEntries[i - 1].hash, e.hash);
    }
    EXPECT_EQ(inputs, e.vertexInputOffset);
    EXPECT_EQ(literals, e.literalOffset);
    inputs += e.vertexInputCount;
    literals += e.literalCount;
  }
  // The corpus's vertex shaders fetch, and ps_literals defines constants.
  EXPECT_GT(inputs, 0u);
  EXPECT_GT(literals, 0u);
  EXPECT_EQ(0u, g_shaderVertexInputs[inputs].usage + g_shaderVertexInputs[inputs].slot +
                    g_shaderVertexInputs[inputs].stride);
  EXPECT_EQ(0u, g_shaderLiterals[literals].reg);
}

TEST(TitleShaderCache, BlobsExpandToValidSpirvOfTheirStage) {
  const std::map<uint64_t, bool> shaders = ShadersOfTheGameData();
  ASSERT_EQ(shaders.size(), g_shaderCacheEntryCount);
  std::vector<uint8_t> blob(g_spirvCacheDecompressedSize);
  ASSERT_EQ(blob.size(), ZSTD_decompress(blob.data(), blob.size(), g_compressedSpirvCache, g_spirvCacheCompressedSize));
  size_t next = 0;
  for (size_t i = 0; i < g_shaderCacheEntryCount; ++i) {
    const ShaderCacheEntry& e = g_shaderCacheEntries[i];
    SCOPED_TRACE(testing::Message() << std::hex << e.hash);
    // Pieces lie back to back in table order.
    EXPECT_EQ(next, e.spirvOffset);
    next = size_t(e.spirvOffset) + e.spirvSize;
    ASSERT_GT(e.spirvSize, 0u);
    ASSERT_LE(next, blob.size());
    const uint8_t* piece = blob.data() + e.spirvOffset;
    std::vector<uint8_t> module(smolv::GetDecodedBufferSize(piece, e.spirvSize));
    ASSERT_GE(module.size(), 20u);
    ASSERT_TRUE(smolv::Decode(piece, e.spirvSize, module.data(), module.size()));
    const std::vector<uint32_t> words = shader_fixtures::ToWords(module);
    EXPECT_EQ(0x07230203u, words[0]);
    std::string log;
    EXPECT_TRUE(dxc_standin::ValidateSpirv(words, log)) << log;
    const auto it = shaders.find(e.hash);
    ASSERT_NE(shaders.end(), it);
    EXPECT_EQ(it->second ? 0u : 4u, FirstEntryModel(words));
  }
  EXPECT_EQ(blob.size(), next);
}

}  // namespace
