// The generated shader table source: the text compiled into the program
// that describes every title shader and carries their SMOL-V in one zstd
// frame (g_compressedSpirvCache).
#pragma once

#include <string>

#include "shader_package/recompiled_shader.h"

namespace morvex::shader_package {

// Builds the whole source text from `shaders` in ascending hash order.
// The progress lines it would print ("Compressing DXIL cache...",
// "Compressing SPIRV cache...") are appended to `lines`, each with a line
// break. False only when zstd fails, with `error` set.
bool BuildShaderTableSource(const ShaderMap& shaders, std::string& text, std::string& lines, std::string& error);

}  // namespace morvex::shader_package
