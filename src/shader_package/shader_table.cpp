// Writing the shader table source text.
#include "shader_package/shader_table.h"

#include <fmt/format.h>
#include <zstd.h>

#include <iterator>
#include <vector>

namespace morvex::shader_package {

// Builds the source text in one pass over the map, whose ascending order gives the rows their
// order. Each shader's row goes to the main text at once, while its vertex inputs, literals and
// SMOL-V bytes gather in side buffers that are appended as arrays afterwards. Rows refer to those
// arrays by running offsets, so all three must be filled in the same order as the rows. On a zstd
// failure the output text is left untouched.
bool BuildShaderTableSource(const ShaderMap& shaders, std::string& text, std::string& lines, std::string& error) {
  std::string out;
  std::string inputs;
  std::string literals;
  std::vector<uint8_t> blob;
  auto put = std::back_inserter(out);
  uint32_t dxil_size_so_far = 0;
  uint32_t input_rows = 0;
  uint32_t literal_rows = 0;

  out += "#include \"shader_cache.h\"\n";
  out += "ShaderCacheEntry g_shaderCacheEntries[] = {\n";
  for (const auto& [hash, s] : shaders) {
    const auto& st = s.streamConstants;
    const auto& rf = s.readFloatConstants;
    // The values follow the field order of ShaderCacheEntry, since the generated initializer is
    // positional; a change to that struct needs the same change here. Offsets are written before
    // this shader's data is added.
    fmt::format_to(put,
                   "\t{{ 0x{:X}, {}, {}, {}, {}, {}, 0x{:X}, 0x{:X}, "
                   "{{ 0x{:X}, 0x{:X}, 0x{:X}, 0x{:X}, 0x{:X}, 0x{:X}, 0x{:X}, 0x{:X} }}, "
                   "{{ 0x{:X}, 0x{:X}, 0x{:X}, 0x{:X}, 0x{:X}, 0x{:X}, 0x{:X}, 0x{:X} }}, "
                   "{}, {}, {}, {}, 0x{:X} }},\n",
                   hash, dxil_size_so_far, 0, blob.size(), s.spirv.size(), s.reservedWord, s.memoryFetchSlots,
                   s.textureFetchConstants, st[0], st[1], st[2], st[3], st[4], st[5], st[6], st[7], rf[0], rf[1],
                   rf[2], rf[3], rf[4], rf[5], rf[6], rf[7], input_rows, s.vertexInputs.size(), literal_rows,
                   s.literals.size(), s.flags);
    // Shaders never share bytes, even when their encodings are equal.
    blob.insert(blob.end(), s.spirv.begin(), s.spirv.end());
    for (const ShaderVertexInput& v : s.vertexInputs) {
      fmt::format_to(std::back_inserter(inputs), "\t{{ {}, {}, {}, {}, {}, {}, {} }},\n", v.usage, v.usageIndex,
                     v.slot, v.format, v.formatFlags, v.stride, v.offset);
    }
    for (const auto& l : s.literals) {
      fmt::format_to(std::back_inserter(literals), "\t{{ {}, {{ 0x{:X}, 0x{:X}, 0x{:X}, 0x{:X} }} }},\n", l[0], l[1],
                     l[2], l[3], l[4]);
    }
    // Advances after the row is written: shaders with 3 and 2 vertex inputs get the offsets 0 and
    // 3.
    input_rows += static_cast<uint32_t>(s.vertexInputs.size());
    literal_rows += static_cast<uint32_t>(s.literals.size());
  }
  out += "};\n";
  out += "ShaderVertexInput g_shaderVertexInputs[] = {\n";
  out += inputs;
  // The closing zero row keeps the array valid when no shader has inputs, as C++ allows no empty
  // array. The row counts leave it out.
  out += "\t{ 0, 0, 0, 0, 0, 0, 0 },\n};\n";
  out += "ShaderLiteral g_shaderLiterals[] = {\n";
  out += literals;
  out += "\t{ 0, { 0, 0, 0, 0 } },\n};\n";

  lines += "Compressing DXIL cache...\n";
  const int level = ZSTD_maxCLevel();
  lines += "Compressing SPIRV cache...\n";
  std::vector<uint8_t> frame(ZSTD_compressBound(blob.size()));
  size_t size = ZSTD_compress(frame.data(), frame.size(), blob.data(), blob.size(), level);
  if (ZSTD_isError(size)) {
    error = fmt::format("zstd: {}", ZSTD_getErrorName(size));
    return false;
  }
  out += "const uint8_t g_compressedSpirvCache[] = {";
  for (size_t i = 0; i < size; ++i) fmt::format_to(put, "{},", frame[i]);
  out += "};\n";
  fmt::format_to(put, "const size_t g_spirvCacheCompressedSize = {};\n", size);
  fmt::format_to(put, "const size_t g_spirvCacheDecompressedSize = {};\n", blob.size());
  fmt::format_to(put, "const size_t g_shaderCacheEntryCount = {};\n", shaders.size());
  // The number is spelled out here and must change together with kShaderCacheLayout.
  out += "extern const uint32_t g_shaderCacheLayout = 7;\n";
  text = std::move(out);
  return true;
}

}  // namespace morvex::shader_package
