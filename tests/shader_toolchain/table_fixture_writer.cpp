// Writes a small shader table source at build time, for the test that compiles it in.
#include <cstdio>
#include <cstring>
#include <fstream>

#include "shader_package/shader_table.h"
#include "smolv/smolv.h"
#include "spirv_fixtures.h"

// Two hand-filled shaders go through the real table builder and the resulting source is written to
// the path in the only argument. A wrong argument count or a builder error ends with status 1,
// which lets the calling build step fail.
int main(int argc, char** argv) {
  if (argc != 2) return 1;
  using namespace morvex::shader_package;
  ShaderMap shaders;
  auto module = shader_fixtures::ModuleBuilder(5).bytes();
  // Built with names so that the strip flag below has something to remove.
  auto minimal = shader_fixtures::MinimalVertexModule(true);
  std::vector<uint8_t> minimal_bytes(minimal.size() * 4);
  std::memcpy(minimal_bytes.data(), minimal.data(), minimal_bytes.size());
  RecompiledShader& a = shaders[0xFEDCBA9876543210ull];
  smolv::Encode(minimal_bytes.data(), minimal_bytes.size(), a.spirv, smolv::kEncodeFlagStripDebugInfo);
  a.vertexInputs = {{0, 0, 95, 57, 1, 4, 0}, {5, 0, 95, 37, 0, 4, 3}};
  a.readFloatConstants[0] = 0xF;
  // This hash is smaller than the first one, so insertion order is not hash order.
  RecompiledShader& b = shaders[0x42];
  smolv::Encode(module.data(), module.size(), b.spirv);
  b.literals = {{255, 0x3F800000u, 0, 0, 0x3F800000u}};
  b.flags = 1;
  std::string text, lines, error;
  if (!BuildShaderTableSource(shaders, text, lines, error)) return 1;
  std::ofstream out(argv[1], std::ios::binary);
  out << text;
  return out.good() ? 0 : 1;
}
