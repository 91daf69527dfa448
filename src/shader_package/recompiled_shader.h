// One distinct title shader as the shader cache builder keeps it: where its
// container lies, what the translator found in it and its compiled SPIR-V.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "shader_package/shader_cache.h"

namespace morvex::shader_package {

struct RecompiledShader {
  const uint8_t* container = nullptr;  // inside a kept file buffer, not copied
  size_t containerSize = 0;            // virtual + physical size, as the scan checked
  std::vector<uint8_t> spirv;          // SMOL-V encoding; empty until compiled
  uint32_t reservedWord = 0;
  uint32_t memoryFetchSlots = 0;
  uint32_t textureFetchConstants = 0;
  std::array<uint32_t, 8> streamConstants{};
  std::array<uint32_t, 8> readFloatConstants{};
  uint32_t flags = 0;
  std::vector<std::array<uint32_t, 5>> literals;  // {register, x, y, z, w}
  std::vector<ShaderVertexInput> vertexInputs;
  std::string name;  // where the container was first found
};

// Keyed by the container's XXH3 64-bit hash, iterated in ascending order.
using ShaderMap = std::map<uint64_t, RecompiledShader>;

}  // namespace morvex::shader_package
