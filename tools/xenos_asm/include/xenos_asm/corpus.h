// The corpus of hand-assembled Xenos shaders: together they cover every
// instruction family, predication, loops and calls, vertex and texture
// fetches, memory export and both control-flow forms (structured and the
// program-counter loop). The same shaders later become the test title's.
#pragma once

#include <string>
#include <vector>

#include "xenos_asm/xenos_asm.h"

namespace xenos_asm {

struct CorpusShader {
  std::string name;  // "vs_..." or "ps_..."
  ShaderDesc desc;
};

// Every corpus shader, in a fixed order.
std::vector<CorpusShader> Corpus();

// A vertex shader whose body repeats one block of fetch and ALU work
// `repeat` times (benchmark of translation time against shader size).
ShaderDesc LongVertexShader(unsigned repeat);

}  // namespace xenos_asm
