/*
 * Runs two command-line tools through the shell on HLSL text and reports their success and output.
 * CompileHlsl writes the source to disk, has it compiled to a SPIR-V module and, on the SPIR-V
 * route, has that module validated. The steps pass data through files named after the shader, so
 * calls sharing a folder and name overwrite each other's results.
 */
#include "glslang_compile.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "input_locations.h"

namespace pellacor_glslang {
namespace {

// A file that cannot be opened reads as empty text, not as an error.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// CMake's find_program leaves a value ending in NOTFOUND when it finds nothing, so a non-empty
// path alone proves little.
bool CompilerAvailable() {
  return std::string(PELLACOR_GLSLANG).size() > 0 && std::string(PELLACOR_SPIRV_VAL).size() > 0 &&
         std::string(PELLACOR_GLSLANG).find("NOTFOUND") == std::string::npos &&
         std::string(PELLACOR_SPIRV_VAL).find("NOTFOUND") == std::string::npos;
}

// Read once, on the first call; later changes to the file are not seen.
const std::string& CommonHeader() {
  static const std::string text = ReadFile(PELLACOR_COMMON_HEADER_PATH);
  return text;
}

std::string AssignMissingInputLocations(const std::string& hlsl) {
  return dxc_standin::AssignMissingInputLocations(hlsl, "main");
}

CompileResult CompileHlsl(const std::string& hlsl, bool pixel, const std::string& name,
                          const std::string& outputFolder, bool spirvRoute) {
  CompileResult r;
  const std::filesystem::path folder = outputFolder;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::filesystem::path source = folder / (name + ".hlsl");
  const std::filesystem::path spirv = folder / (name + ".spv");
  const std::filesystem::path log = folder / (name + ".log");
  // Removes the module of an earlier run, which would otherwise satisfy the existence check below.
  std::filesystem::remove(spirv);
  {
    // The inner scope closes the stream, so the source is fully written before the compiler opens
    // it.
    std::ofstream out(source, std::ios::binary);
    out << (pixel ? hlsl : AssignMissingInputLocations(hlsl));
  }
  const std::string compile = fmt::format(
      "\"{}\" -D -V -S {} -e main --target-env vulkan1.1 --hlsl-offsets {} -DNORVI_RECOMP {} "
      "-o \"{}\" \"{}\" > \"{}\" 2>&1",
      PELLACOR_GLSLANG, pixel ? "frag" : "vert", spirvRoute ? "-D__spirv__" : "", pixel ? "" : "--invert-y", spirv.string(), source.string(),
      log.string());
  r.compiled = std::system(compile.c_str()) == 0 && std::filesystem::exists(spirv);
  // Must be read before validation, whose output redirection overwrites the same log file.
  r.log = ReadFile(log);
  if (!r.compiled || !spirvRoute) return r;
  r.spirvPath = spirv.string();
  const std::string validate = fmt::format("\"{}\" --target-env vulkan1.1 \"{}\" > \"{}\" 2>&1",
                                           PELLACOR_SPIRV_VAL, spirv.string(), log.string());
  r.validated = std::system(validate.c_str()) == 0;
  r.log += ReadFile(log);
  return r;
}

}  // namespace pellacor_glslang
