// The test title's generated shader table, linked as the program links it:
// one row for every distinct shader of the title's game data, no SPIR-V of
// its own, and every shader's module in the package beside it.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

#include "hlsl_to_spirv.h"
#include "norvi_shim/title_shader_table.h"
#include "shader_cache.h"
#include "shader_package/spirv_package.h"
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

// The program's copy carries no SPIR-V: every row's SPIR-V fields are 0, and
// each shader's module is found in the package the same step wrote, valid
// SPIR-V of the shader's stage.
TEST(TitleShaderCache, TheLinkedTableHasNoSpirvAndThePackageHasEveryShader) {
  namespace sp = morvex::shader_package;
  const std::map<uint64_t, bool> shaders = ShadersOfTheGameData();
  ASSERT_EQ(shaders.size(), g_shaderCacheEntryCount);
  EXPECT_EQ(0u, g_spirvCacheCompressedSize);
  EXPECT_EQ(0u, g_spirvCacheDecompressedSize);

  std::ifstream in(MORVEX_TITLE_PACKAGE_PATH, std::ios::binary);
  ASSERT_TRUE(in) << MORVEX_TITLE_PACKAGE_PATH;
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GE(file.size(), sizeof(sp::PackageHeader));
  sp::PackageHeader header;
  std::memcpy(&header, file.data(), sizeof(header));
  ASSERT_EQ(sp::kPackageMagic, header.magic);
  ASSERT_EQ(g_shaderCacheEntryCount, header.entry_count);
  ASSERT_LE(uint64_t{header.table_offset} + uint64_t{header.entry_count} * sizeof(sp::PackageEntry), file.size());
  std::map<uint64_t, sp::PackageEntry> entries;
  for (uint32_t k = 0; k < header.entry_count; ++k) {
    sp::PackageEntry e;
    std::memcpy(&e, file.data() + header.table_offset + k * sizeof(sp::PackageEntry), sizeof(e));
    entries[e.hash] = e;
  }

  for (size_t i = 0; i < g_shaderCacheEntryCount; ++i) {
    const ShaderCacheEntry& e = g_shaderCacheEntries[i];
    SCOPED_TRACE(testing::Message() << std::hex << e.hash);
    EXPECT_EQ(0u, e.spirvOffset);
    EXPECT_EQ(0u, e.spirvSize);
    const auto found = entries.find(e.hash);
    ASSERT_NE(entries.end(), found);
    const sp::PackageEntry& p = found->second;
    ASSERT_LE(uint64_t{header.blob_offset} + p.blob_offset + p.stored_size, file.size());
    std::vector<uint8_t> module(p.spirv_size);
    ASSERT_EQ(module.size(), ZSTD_decompress(module.data(), module.size(),
                                             file.data() + header.blob_offset + p.blob_offset, p.stored_size));
    ASSERT_GE(module.size(), 20u);
    const std::vector<uint32_t> words = shader_fixtures::ToWords(module);
    EXPECT_EQ(0x07230203u, words[0]);
    std::string log;
    EXPECT_TRUE(dxc_standin::ValidateSpirv(words, log)) << log;
    const auto it = shaders.find(e.hash);
    ASSERT_NE(shaders.end(), it);
    EXPECT_EQ(it->second ? 0u : 4u, FirstEntryModel(words));
  }
}

}  // namespace
