// Stand-in DirectX Shader Compiler: HLSL to validated SPIR-V through glslang's HLSL front end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "compile_options.h"

namespace dxc_standin {

// Compiles one HLSL text. True: `spirv` holds a module SPIRV-Tools accepted
// for Vulkan 1.0, `log` any warnings. False: `log` holds the diagnostics
// (parse, link or validation errors). Safe to call from several threads.
bool CompileHlsl(std::string_view source, const CompileOptions& options, std::vector<uint32_t>& spirv,
                 std::string& log);

// SPIRV-Tools' verdict on `spirv` for Vulkan 1.0; its messages, one line
// each beginning "validation: ", are appended to `log` when it refuses.
bool ValidateSpirv(const std::vector<uint32_t>& spirv, std::string& log);

}  // namespace dxc_standin
