// Stand-in DirectX Shader Compiler: the glslang and SPIRV-Tools back end.
#include "hlsl_to_spirv.h"

#include "buffer_addresses.h"
#include "input_locations.h"

#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>
#include <spirv-tools/libspirv.hpp>

#include <mutex>

namespace dxc_standin {
namespace {

void InitialiseGlslangOnce() {
  // call_once makes later callers wait until the first has finished, so no thread can reach the
  // parser before the process-wide set-up is done.
  static std::once_flag once;
  // Never finalised: the library stays loaded for the rest of the process.
  std::call_once(once, [] { glslang::InitializeProcess(); });
}

std::string Preamble(const CompileOptions& options) {
  // Sources test __spirv__ to pick their Vulkan bindings, as with the real compiler.
  std::string text = "#define __spirv__ 1\n";
  // Macros are written in command-line order after __spirv__, one line each: the pair ("A", "1")
  // becomes "#define A 1".
  for (const auto& [name, value] : options.defines) {
    text += "#define " + name + " " + value + "\n";
  }
  return text;
}

}  // namespace

bool ValidateSpirv(const std::vector<uint32_t>& spirv, std::string& log) {
  spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_0);
  std::string messages;
  // The consumer holds a reference to the local string, which must therefore live through the
  // Validate call below.
  tools.SetMessageConsumer([&messages](spv_message_level_t, const char*, const spv_position_t& position,
                                       const char* message) {
    messages += "validation: word " + std::to_string(position.index) + ": " + message + "\n";
  });
  if (tools.Validate(spirv)) return true;
  log += messages.empty() ? std::string("validation: the module is invalid\n") : messages;
  return false;
}

bool CompileHlsl(std::string_view source, const CompileOptions& options, std::vector<uint32_t>& spirv,
                 std::string& log) {
  InitialiseGlslangOnce();
  // Cleared up front so that every early return leaves the caller with no module from a previous
  // call.
  spirv.clear();
  EShLanguage stage = options.stage == Stage::kPixel ? EShLangFragment : EShLangVertex;
  glslang::TShader shader(stage);
  // Pixel inputs keep glslang's numbering in declaration order, which
  // matches the vertex outputs'.
  const std::string located = options.stage == Stage::kVertex
                                  ? AssignMissingInputLocations(source, options.entry)
                                  : std::string(source);
  // The shader keeps pointers to the text, length, name and preamble rather than copies, so these
  // locals have to stay alive and unchanged until parsing is over.
  const char* text = located.data();
  int length = static_cast<int>(located.size());
  const char* name = "shader.hlsl";
  shader.setStringsWithLengthsAndNames(&text, &length, &name, 1);
  std::string preamble = Preamble(options);
  shader.setPreamble(preamble.c_str());
  shader.setEntryPoint(options.entry.c_str());
  // Both names are set alike: the HLSL function to start from, and the name the entry point
  // carries in the module. A pipeline therefore has to ask for the original function name, not
  // "main".
  shader.setSourceEntryPoint(options.entry.c_str());
  shader.setEnvInput(glslang::EShSourceHlsl, stage, glslang::EShClientVulkan, 100);
  shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_0);
  shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_0);
  shader.setInvertY(options.invert_y);
  // The flag for the DirectX layout lets buffer members keep HLSL packing offsets; it goes to both
  // parse and link.
  auto messages = static_cast<EShMessages>(EShMsgSpvRules | EShMsgVulkanRules | EShMsgReadHlsl |
                                           (options.dx_layout ? static_cast<int>(EShMsgHlslOffsets) : 0));
  if (!shader.parse(GetDefaultResources(), 100, false, messages)) {
    log += shader.getInfoLog();
    log += shader.getInfoDebugLog();
    return false;
  }
  // Warnings from a successful parse are kept, so a non-empty log does not mean failure.
  log += shader.getInfoLog();
  // Declared after the shader so that it is destroyed first: the program may refer to data in the
  // shader's memory pool.
  glslang::TProgram program;
  program.addShader(&shader);
  if (!program.link(messages)) {
    log += program.getInfoLog();
    return false;
  }
  glslang::SpvOptions spv_options;
  spv_options.stripDebugInfo = options.strip_debug;
  spv_options.generateDebugInfo = false;
  spv_options.disableOptimizer = true;
  spv::SpvBuildLogger logger;
  // The intermediate belongs to the program, which must still be alive here.
  glslang::GlslangToSpv(*program.getIntermediate(stage), spirv, &logger, &spv_options);
  std::string messages_text = logger.getAllMessages();
  if (spirv.empty()) {
    log += messages_text.empty() ? std::string("code generation produced no module\n") : messages_text;
    return false;
  }
  log += messages_text;
  // Lowering runs first so that the validator judges the final module, and validation is skipped
  // if lowering fails. Either failure empties the vector, so a rejected or half-rewritten module
  // never reaches the caller.
  if (!LowerAddressedBuffers(spirv, log) || !ValidateSpirv(spirv, log)) {
    spirv.clear();
    return false;
  }
  return true;
}

}  // namespace dxc_standin
