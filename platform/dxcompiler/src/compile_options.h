// Stand-in DirectX Shader Compiler: the command-line arguments we accept, read into one options record.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace dxc_standin {

enum class Stage { kVertex, kPixel };

struct CompileOptions {
  Stage stage = Stage::kVertex;
  std::string entry = "main";
  bool invert_y = false;       // -fvk-invert-y
  bool dx_layout = false;      // -fvk-use-dx-layout
  bool strip_debug = false;    // -Qstrip_debug
  std::vector<std::pair<std::string, std::string>> defines;  // -D NAME[=VALUE]
};

// Reads `arguments` (each one command-line word, "-T ps_6_0" with its space
// accepted as one word too). False with `error` set for anything we cannot
// honour: no -spirv (DXIL), a library or unknown profile, an unknown switch.
bool ParseArguments(const std::vector<std::string>& arguments, CompileOptions& options, std::string& error);

}  // namespace dxc_standin
