// Vertex inputs without a location: the source rule, and the compiled
// module's Location decorations through the stand-in library.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "hlsl_to_spirv.h"
#include "input_locations.h"
#include "spirv_fixtures.h"

namespace {

using dxc_standin::AssignMissingInputLocations;

// Tests the location rule first as text in and text out, then on a compiled shader whose Location
// decorations are read back from the SPIR-V. New numbers start at 23, follow the order of the
// parameters and skip those already given in the source. With 0 and 23 taken, as in the first
// case, the next two inputs get 24 and 25. The compiled test uses the same mix of inputs, so it
// shows that the numbers written into the text reach the module.
TEST(InputLocations, SourceRule) {
  struct Case {
    const char* name;
    const char* entry;
    const char* source;
    const char* expected;
  } cases[] = {
      {"mixed, explicit 23 skipped", "main",
       "void main(\n\t[[vk::location(0)]] in float4 a : POSITION0,\n\tin float4 b : TEXCOORD11,\n"
       "\t[[vk::location(23)]] in float4 c : TEXCOORD12,\n\tfloat4 d : PSIZE0)\n{\n}\n",
       "void main(\n\t[[vk::location(0)]] in float4 a : POSITION0,\n\t[[vk::location(24)]] in float4 b : TEXCOORD11,\n"
       "\t[[vk::location(23)]] in float4 c : TEXCOORD12,\n\t[[vk::location(25)]] float4 d : PSIZE0)\n{\n}\n"},
      {"outputs, system values and uniforms keep theirs", "main",
       "void main(in uint v : SV_VertexID, out float4 p : SV_Position, out float4 t : TEXCOORD0,\n"
       "  inout float4 q : COLOR0, uniform float4 u : register(c0), in float4 sv : sv_InstanceID) {}",
       "void main(in uint v : SV_VertexID, out float4 p : SV_Position, out float4 t : TEXCOORD0,\n"
       "  inout float4 q : COLOR0, uniform float4 u : register(c0), in float4 sv : sv_InstanceID) {}"},
      {"comments, directives and a prototype are not the definition", "main",
       "// void main(in float4 x : X) {}\n/* void main(in float4 y : Y) {} */\n#define M main(in float4 z : Z) {}\n"
       "void main(in float4 w : W);\nvoid main(\n#ifdef __spirv__\n\tin float4 a : A,\n#endif\n\tin float4 b : B) : "
       "SV_Target\n{\n}\n",
       "// void main(in float4 x : X) {}\n/* void main(in float4 y : Y) {} */\n#define M main(in float4 z : Z) {}\n"
       "void main(in float4 w : W);\nvoid main(\n#ifdef __spirv__\n\t[[vk::location(23)]] in float4 a : A,\n#endif\n"
       "\t[[vk::location(24)]] in float4 b : B) : SV_Target\n{\n}\n"},
      {"template arguments and hex locations", "main",
       "void main([[vk::location(0x17)]] in float4 a : A, in vector<float, 4> b : B) {}",
       "void main([[vk::location(0x17)]] in float4 a : A, [[vk::location(24)]] in vector<float, 4> b : B) {}"},
      {"a function of another name is left alone", "vsMain",
       "float4 main(in float4 a : A) { return a; }\nvoid vsMain(in float4 b : B, out float4 p : SV_Position) { p = b; }",
       "float4 main(in float4 a : A) { return a; }\nvoid vsMain([[vk::location(23)]] in float4 b : B, out float4 p : "
       "SV_Position) { p = b; }"},
      {"no entry point", "main", "float4 f(in float4 a : A) { return a; }", "float4 f(in float4 a : A) { return a; }"},
      {"a call inside a body is not a definition", "main", "void g() { main(1, 2); }", "void g() { main(1, 2); }"},
      {"unterminated text", "main", "void main(in float4 a : A", "void main(in float4 a : A"},
  };
  // The expected text is the whole source, so a stray change outside the parameters fails too.
  // Conditional blocks are not evaluated: an input inside an #ifdef takes 23 and the one after it
  // 24, whether or not the block is compiled. A hex location counts by its value, 0x17 being 23,
  // and the comma in vector<float, 4> does not split a parameter. Text without a complete
  // definition comes back unchanged.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, AssignMissingInputLocations(c.source, c.entry));
  }
}

// Location decoration of each named input variable (OpName 5, OpVariable
// 59 with storage class Input 1, OpDecorate 71 with Location 30).
std::map<std::string, uint32_t> InputLocations(const std::vector<uint32_t>& w) {
  // Names, decorations and variables sit in different sections of a module, so each is collected
  // by id first and joined after the walk.
  std::map<uint32_t, std::string> names;
  std::map<uint32_t, uint32_t> locations;
  std::map<std::string, uint32_t> result;
  std::vector<uint32_t> inputs;
  for (size_t i = 5; i < w.size() && (w[i] >> 16) != 0; i += w[i] >> 16) {
    const uint32_t op = w[i] & 0xFFFF, count = w[i] >> 16;
    // The name is packed into the words from the second operand on and ends in a null character.
    // Reading it through a char pointer relies on a little-endian machine.
    if (op == 5 && count >= 3) names[w[i + 1]] = reinterpret_cast<const char*>(&w[i + 2]);
    if (op == 71 && count >= 4 && w[i + 2] == 30) locations[w[i + 1]] = w[i + 3];
    // OpVariable holds its type, then its own id, then the storage class, so the id is the second
    // operand and not the first as in the other two.
    if (op == 59 && count >= 4 && w[i + 3] == 1) inputs.push_back(w[i + 2]);
  }
  for (uint32_t id : inputs) {
    // An input without a Location is left out. That is what happens to the vertex index, which is
    // a built-in, and why the expected map has no row for it.
    if (locations.count(id)) result[names[id]] = locations[id];
  }
  return result;
}

TEST(InputLocations, CompiledModuleHasNoConflict) {
  const char* hlsl =
      "void main(\n"
      "\t[[vk::location(0)]] in float4 iPosition0 : POSITION0,\n"
      "\tin float4 iTexCoord11 : TEXCOORD11,\n"
      "\t[[vk::location(23)]] in float4 iOdd : TEXCOORD12,\n"
      "\tin float4 iPointSize0 : PSIZE0,\n"
      "\tin uint iVertexId : SV_VertexID,\n"
      "\tout float4 oPos : SV_Position,\n"
      "\tout float4 oTexCoord0 : TEXCOORD0)\n"
      "{\n"
      "\toPos = iPosition0 + iTexCoord11 + iOdd + iPointSize0;\n"
      "\toTexCoord0 = float4(iVertexId, 0, 0, 1);\n"
      "}\n";
  std::string log;
  // Debug stripping is off here because the variables are looked up by their OpName text.
  const auto bytes = shader_fixtures::CompileWithStandIn(hlsl, shader_fixtures::SpirvArgs(false, false), &log);
  ASSERT_FALSE(bytes.empty()) << log;
  const auto words = shader_fixtures::ToWords(bytes);
  std::string validation;
  EXPECT_TRUE(dxc_standin::ValidateSpirv(words, validation)) << validation;
  // 0 and 23 are given in the source. iTexCoord11 comes first among the rest and takes 24, since
  // 23 is used by a later parameter, and iPointSize0 takes 25.
  const std::map<std::string, uint32_t> expected = {
      {"iPosition0", 0}, {"iTexCoord11", 24}, {"iOdd", 23}, {"iPointSize0", 25}};
  EXPECT_EQ(expected, InputLocations(words));
}

}  // namespace
