// The shader cache builder's compile route for the translator tests: the
// compiler wrapper (DxcCompiler) over the compiler stand-in the build puts in
// norvi_tools, with the builder's arguments; spirv-val then judges the module
// on its own, apart from the stand-in's built-in validation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pellacor_test {

struct BuilderCompile {
  bool compiled = false;   // the compiler gave an object
  bool validated = false;  // spirv-val accepted it for Vulkan 1.0
  std::string log;         // the compiler's errors, then spirv-val's output
  std::string spirvPath;   // the module, left in the test output folder
  std::vector<uint32_t> words;
};

// Compiles `hlsl` exactly as the builder's worker does (SPIR-V, no console
// library); `name` names the .hlsl and .spv files left in the folder.
// `keepNames` drops only "-Qstrip_debug" from the argument list, for tests
// that find variables by their OpName.
BuilderCompile CompileAsBuilder(const std::string& hlsl, bool pixel, const std::string& name,
                                bool keepNames = false);

}  // namespace pellacor_test
