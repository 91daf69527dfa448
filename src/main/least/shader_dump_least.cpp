// The shader dump tool for a build without the shader tools: it says so.
#include "main/shader_dump_tool.h"

namespace morvex::norvi_tool {

bool DumpShaders(rex::Runtime&, const std::filesystem::path&, DumpResult&, std::string& error) {
  error = "the shader dump tool is not part of this build";
  return false;
}

}  // namespace morvex::norvi_tool
