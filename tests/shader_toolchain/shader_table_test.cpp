// The generated shader table source text.
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <sstream>

#include "shader_package/shader_table.h"

namespace {

using namespace morvex::shader_package;

// Checks the C++ source that BuildShaderTableSource generates, line by line. Lines splits the text
// so that rows can be compared by index, and FrameArray compresses an expected blob to obtain the
// array line. Entries come out in ascending hash order, and their SPIR-V, vertex inputs and
// literals go into shared arrays in that same order. Each entry row holds its start and count in
// those arrays, so one wrong offset shifts all that follow.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string FrameArray(const std::vector<uint8_t>& blob) {
  std::vector<uint8_t> frame(ZSTD_compressBound(blob.size()));
  // The expected text matches only if the generator compresses the whole blob in the same way, at
  // the highest level and with the same zstd library.
  size_t n = ZSTD_compress(frame.data(), frame.size(), blob.data(), blob.size(), ZSTD_maxCLevel());
  std::string out = "const uint8_t g_compressedSpirvCache[] = {";
  for (size_t i = 0; i < n; ++i) out += std::to_string(frame[i]) + ",";
  return out + "};";
}

TEST(ShaderTable, EmptyMap) {
  std::string text, lines, error;
  ASSERT_TRUE(BuildShaderTableSource({}, text, lines, error));
  std::vector<std::string> expected = {
      "#include \"shader_cache.h\"",
      "ShaderCacheEntry g_shaderCacheEntries[] = {",
      "};",
      "ShaderVertexInput g_shaderVertexInputs[] = {",
      "\t{ 0, 0, 0, 0, 0, 0, 0 },",
      "};",
      "ShaderLiteral g_shaderLiterals[] = {",
      "\t{ 0, { 0, 0, 0, 0 } },",
      "};",
      FrameArray({}),
  };
  auto got = Lines(text);
  ASSERT_EQ(14u, got.size());
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(expected[i], got[i]) << i;
  // Each byte is followed by a comma and the line has no others, so counting commas gives the
  // frame's size. It is above zero even for an empty blob.
  size_t frame = std::count(got[9].begin(), got[9].end(), ',');
  EXPECT_EQ("const size_t g_spirvCacheCompressedSize = " + std::to_string(frame) + ";", got[10]);
  EXPECT_EQ("const size_t g_spirvCacheDecompressedSize = 0;", got[11]);
  EXPECT_EQ("const size_t g_shaderCacheEntryCount = 0;", got[12]);
  EXPECT_EQ("extern const uint32_t g_shaderCacheLayout = 7;", got[13]);
  EXPECT_EQ("Compressing DXIL cache...\nCompressing SPIRV cache...\n", lines);
}

TEST(ShaderTable, RowsOffsetsAndBlob) {
  ShaderMap shaders;
  RecompiledShader& a = shaders[0xABCDEF0123456789ull];
  a.spirv = {1, 2, 3};
  a.memoryFetchSlots = 0x10;
  a.textureFetchConstants = 0;
  a.streamConstants = {0, 0, 0, 0, 0, 0, 0, 0x80000000u};
  a.readFloatConstants = {0xFFFFFFFFu, 1, 0, 0, 0, 0, 0, 0};
  a.vertexInputs = {{0, 0, 95, 57, 1, 12, 0}, {5, 1, 94, 26, 6, 255, 65535}};
  a.literals = {{250, 0x3F800000u, 0, 0xBF800000u, 0x7FC00000u}};
  a.flags = 0;
  RecompiledShader& b = shaders[0x1];  // sorts first; no inputs, no literals
  b.spirv = {1, 2, 3};                 // the same bytes: stored again
  b.flags = 3;
  RecompiledShader& c = shaders[0x2];  // not compiled
  c.vertexInputs = {{10, 0, 93, 6, 0, 1, 2}};

  std::string text, lines, error;
  ASSERT_TRUE(BuildShaderTableSource(shaders, text, lines, error));
  auto got = Lines(text);
  ASSERT_GE(got.size(), 20u);
  const std::string zeros8 = "{ 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0 }";
  // Blob offsets add up in hash order: 0x1 takes bytes 0 to 2, 0x2 has no code and gets offset 3
  // with size 0, and the last shader also starts at 3.
  EXPECT_EQ("\t{ 0x1, 0, 0, 0, 3, 0, 0x0, 0x0, " + zeros8 + ", " + zeros8 + ", 0, 0, 0, 0, 0x3 },", got[2]);
  EXPECT_EQ("\t{ 0x2, 0, 0, 3, 0, 0, 0x0, 0x0, " + zeros8 + ", " + zeros8 + ", 0, 1, 0, 0, 0x0 },", got[3]);
  EXPECT_EQ("\t{ 0xABCDEF0123456789, 0, 0, 3, 3, 0, 0x10, 0x0, "
            "{ 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x80000000 }, "
            "{ 0xFFFFFFFF, 0x1, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0 }, 1, 2, 0, 1, 0x0 },",
            got[4]);
  EXPECT_EQ("};", got[5]);
  EXPECT_EQ("ShaderVertexInput g_shaderVertexInputs[] = {", got[6]);
  // The input of 0x2 has index 0, so the two of the last shader start at 1, matching the "1, 2" in
  // its row. The zero row after them is added even when there are inputs, and no entry counts it.
  EXPECT_EQ("\t{ 10, 0, 93, 6, 0, 1, 2 },", got[7]);
  EXPECT_EQ("\t{ 0, 0, 95, 57, 1, 12, 0 },", got[8]);
  EXPECT_EQ("\t{ 5, 1, 94, 26, 6, 255, 65535 },", got[9]);
  EXPECT_EQ("\t{ 0, 0, 0, 0, 0, 0, 0 },", got[10]);
  EXPECT_EQ("};", got[11]);
  EXPECT_EQ("ShaderLiteral g_shaderLiterals[] = {", got[12]);
  // Literals are written as raw bits in hex, so a NaN pattern such as 0x7FC00000 is kept exactly.
  EXPECT_EQ("\t{ 250, { 0x3F800000, 0x0, 0xBF800000, 0x7FC00000 } },", got[13]);
  EXPECT_EQ("\t{ 0, { 0, 0, 0, 0 } },", got[14]);
  EXPECT_EQ(FrameArray({1, 2, 3, 1, 2, 3}), got[16]);
  EXPECT_EQ("const size_t g_spirvCacheDecompressedSize = 6;", got[18]);
  // The shader without code counts as well.
  EXPECT_EQ("const size_t g_shaderCacheEntryCount = 3;", got[19]);
}

}  // namespace
