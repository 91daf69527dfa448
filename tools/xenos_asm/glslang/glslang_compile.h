// glslangValidator and spirv-val run on generated HLSL: the Pellacor
// benchmark's compile and the tests' syntax check of the constant-buffer
// route, which the builder never compiles. The corpus compile tests use the
// builder's own route instead (tests/pellacor/builder_route.h), so that
// they see the compiler the package is made with.
//
// It supplies what glslang does not do as the DirectX compiler would:
// -D__spirv__ (glslang predefines nothing), the macros of the compiler
// wrapper's argument list (-DNORVI_RECOMP, and the inverted y of vertex shaders), and a location
// for every vertex-shader input that has none (glslang would put all of
// them at location 0): the next free location from 23 up, in declaration
// order, by the compiler stand-in's own rule (platform/dxcompiler). Pixel-shader inputs and vertex-shader outputs carry no locations;
// glslang numbers them in declaration order from 0, which links the 23
// interpolators and POINTCOORD of any vertex shader with any pixel shader.
// select/and/or come from shader_common.h itself.
#pragma once

#include <string>

namespace pellacor_glslang {

struct CompileResult {
  bool compiled = false;   // glslangValidator succeeded
  bool validated = false;  // spirv-val accepted the module
  std::string log;         // both tools' output
  std::string spirvPath;   // the module, when compiled
};

// True when both tools were found at configure time.
bool CompilerAvailable();

// Compiles `hlsl` for the vertex or pixel stage; `name` names the files
// (.hlsl as compiled, .spv, .log) left in `folder`, which is created.
// `spirvRoute` false compiles the constant-buffer route (no __spirv__), a
// syntax check of the text the DXIL compile would see: it is not validated,
// since that route's interface is not Vulkan's (an integer front-face input).
CompileResult CompileHlsl(const std::string& hlsl, bool pixel, const std::string& name,
                          const std::string& folder, bool spirvRoute = true);

// The location fix-up described above (vertex shaders, entry point main),
// exposed for its own test.
std::string AssignMissingInputLocations(const std::string& hlsl);

// The common header text, read from the build's tools folder
// (bin/norvi_tools/shader_common.h).
const std::string& CommonHeader();

}  // namespace pellacor_glslang
