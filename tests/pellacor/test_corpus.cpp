// Every corpus shader translates, compiles on the shader cache builder's
// route (the compiler wrapper over the compiler stand-in) and passes
// spirv-val.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "builder_route.h"
#include "glslang_compile.h"
#include "pellacor/shader_recompiler.h"
#include "xenos_asm/corpus.h"

namespace {

using pellacor::ShaderRecompiler;

class CorpusTest : public ::testing::TestWithParam<std::string> {};

// The corpus is built once and kept static, so the returned reference stays valid for the rest of
// the run. An unknown name throws, which gtest reports as a failure of the calling test.
const xenos_asm::CorpusShader& Find(const std::string& name) {
  static const std::vector<xenos_asm::CorpusShader> corpus = xenos_asm::Corpus();
  for (const auto& s : corpus)
    if (s.name == name) return s;
  throw std::runtime_error("no corpus shader " + name);
}

// gtest needs the parameters before any test runs, so this lists names only and the tests look the
// shaders up with Find. The names also serve as test names, so they must be unique and hold only
// letters, digits and underscores.
std::vector<std::string> Names() {
  std::vector<std::string> names;
  for (const auto& s : xenos_asm::Corpus()) names.push_back(s.name);
  return names;
}

TEST_P(CorpusTest, TranslatesCompilesAndValidates) {
  const xenos_asm::CorpusShader& shader = Find(GetParam());
  const xenos_asm::Assembled a = xenos_asm::Assemble(shader.desc);
  ShaderRecompiler t;
  ASSERT_TRUE(t.recompile(a.bytes.data(), a.bytes.size(), pellacor_glslang::CommonHeader())) << t.error();
  // The stage is read back from the container, and the compile below relies on it to choose
  // between pixel and vertex.
  EXPECT_EQ(shader.desc.pixel, t.isPixelShader);
  const pellacor_test::BuilderCompile r = pellacor_test::CompileAsBuilder(t.out, t.isPixelShader, shader.name);
  EXPECT_TRUE(r.compiled) << r.log;
  EXPECT_TRUE(r.validated) << r.log;
}

// The constant-buffer route (the text a DXIL compile would see) parses and
// compiles too; the builder has no such compile, so glslangValidator
// checks it.
TEST_P(CorpusTest, ConstantBufferRouteCompiles) {
  const xenos_asm::CorpusShader& shader = Find(GetParam());
  const xenos_asm::Assembled a = xenos_asm::Assemble(shader.desc);
  ShaderRecompiler t;
  ASSERT_TRUE(t.recompile(a.bytes.data(), a.bytes.size(), pellacor_glslang::CommonHeader())) << t.error();
  // The suffix keeps these files apart from those of the builder's route, which go to the same
  // folder under the plain shader name.
  const pellacor_glslang::CompileResult r =
      pellacor_glslang::CompileHlsl(t.out, t.isPixelShader, shader.name + ".cbuffer", PELLACOR_TEST_OUTPUT_DIR, false);
  EXPECT_TRUE(r.compiled) << r.log;
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusTest, ::testing::ValuesIn(Names()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace

namespace {

// Free locations start at 23 and follow declaration order: iTexCoord11 gets 23 and iPointSize0
// gets 24. The input that already has a location, the system value and the output stay as they
// are, and so does the preprocessor line inside the parameter list.
TEST(GlslangStandIn, AssignsLocationsOnlyToVertexInputsWithout) {
  const std::string text =
      "x\nvoid main(\n\t[[vk::location(0)]] in float4 iPosition0 : POSITION0,\n\tin float4 iTexCoord11 : TEXCOORD11,\n"
      "\tin float4 iPointSize0 : PSIZE0,\n\tin uint iVertexId : SV_VertexID,\n\tout float4 oPos : SV_Position\n#endif\n)\n{\n";
  EXPECT_EQ(
      "x\nvoid main(\n\t[[vk::location(0)]] in float4 iPosition0 : POSITION0,\n"
      "\t[[vk::location(23)]] in float4 iTexCoord11 : TEXCOORD11,\n\t[[vk::location(24)]] in float4 iPointSize0 : PSIZE0,\n"
      "\tin uint iVertexId : SV_VertexID,\n\tout float4 oPos : SV_Position\n#endif\n)\n{\n",
      pellacor_glslang::AssignMissingInputLocations(text));
}

}  // namespace

namespace {

// SpecId decorations of a SPIR-V module (OpDecorate = 71, SpecId = 1).
std::set<uint32_t> SpecIds(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<uint32_t> words(bytes.size() / 4);
  std::memcpy(words.data(), bytes.data(), words.size() * 4);
  std::set<uint32_t> ids;
  // A SPIR-V module has a five-word header, then instructions whose first word holds the word
  // count in the high half and the opcode in the low half. For example, 0x00040047 is 4 words of
  // opcode 71.
  for (size_t i = 5; i < words.size();) {
    const uint32_t count = words[i] >> 16, opcode = words[i] & 0xFFFF;
    // A zero count would never move i forward, so the loop would not end.
    if (count == 0) break;
    // The words after the first are the target id, the decoration and its value. The bounds test
    // comes before the reads, so a module cut short is not read past its end.
    if (opcode == 71 && count >= 4 && i + 3 < words.size() && words[i + 2] == 1) ids.insert(words[i + 3]);
    i += count;
  }
  return ids;
}

// The bindless table sizes are specialisation constants 800 and 801, clear
// of the pipeline constants (900-913) and the boolean constants (1000 up).
TEST(CommonHeader, SpecialisationConstantIds) {
  // One pixel and one vertex shader, so both branches of the stage check below are exercised.
  for (const char* name : {"ps_textures", "vs_bool_branches"}) {
    const auto corpus = xenos_asm::Corpus();
    const auto it = std::find_if(corpus.begin(), corpus.end(), [&](const auto& s) { return s.name == name; });
    ASSERT_NE(corpus.end(), it);
    const xenos_asm::Assembled a = xenos_asm::Assemble(it->desc);
    ShaderRecompiler t;
    ASSERT_TRUE(t.recompile(a.bytes.data(), a.bytes.size(), pellacor_glslang::CommonHeader()));
    const auto r = pellacor_test::CompileAsBuilder(t.out, t.isPixelShader, std::string(name) + ".ids");
    ASSERT_TRUE(r.compiled && r.validated) << r.log;
    // SpecId decorations are not debug information, so they are still there in a module compiled
    // with -Qstrip_debug.
    const std::set<uint32_t> ids = SpecIds(r.spirvPath);
    if (t.isPixelShader) {
      EXPECT_EQ(1u, ids.count(800));  // textures sampled: the table is sized by the constant
      EXPECT_EQ(1u, ids.count(801));
    } else {
      EXPECT_EQ(1u, ids.count(1005));  // BOOL_BIT(5) of the conditional jump
      EXPECT_EQ(1u, ids.count(1002));  // g_UseFog
    }
    // No id may fall outside the three ranges. The last has room for 256 booleans, with bit n at
    // 1000 + n. The pipeline range tested here ends at 904, so it must be widened if these shaders
    // come to use a later constant.
    for (uint32_t id : ids) {
      const bool table = id == 800 || id == 801;
      const bool pipeline = id >= 900 && id <= 904;
      const bool boolean = id >= 1000 && id <= 1255;
      EXPECT_TRUE(table || pipeline || boolean) << id;
    }
  }
}

}  // namespace

namespace {

// Names and Location decorations of a module: name -> location.
std::map<std::string, uint32_t> Locations(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<uint32_t> words(bytes.size() / 4);
  std::memcpy(words.data(), bytes.data(), words.size() * 4);
  // Names and locations are both keyed by id and joined only at the end, so the order in which the
  // module lists them does not matter.
  std::map<uint32_t, std::string> names;
  std::map<uint32_t, uint32_t> locations;
  for (size_t i = 5; i < words.size();) {
    const uint32_t count = words[i] >> 16, opcode = words[i] & 0xFFFF;
    if (count == 0 || i + count > words.size()) break;
    // The name is packed into the words from the third on and ends in a zero byte, which is where
    // the string constructor stops.
    if (opcode == 5 && count >= 3)  // OpName
      names[words[i + 1]] = std::string(reinterpret_cast<const char*>(&words[i + 2]));
    if (opcode == 71 && count >= 4 && words[i + 2] == 30)  // OpDecorate Location
      locations[words[i + 1]] = words[i + 3];
    i += count;
  }
  std::map<std::string, uint32_t> result;
  // An id without a name ends up under the empty string, so the module must be compiled with its
  // names kept for the result to be useful.
  for (const auto& [id, location] : locations) result[names[id]] = location;
  return result;
}

// Translates and compiles one corpus shader with its names kept, as Locations needs them. The name
// must be in the corpus. EXPECT is used since gtest's ASSERT macros only work in functions that
// return void.
pellacor_test::BuilderCompile CompileCorpus(const std::string& name) {
  const auto corpus = xenos_asm::Corpus();
  const auto it = std::find_if(corpus.begin(), corpus.end(), [&](const auto& s) { return s.name == name; });
  const xenos_asm::Assembled a = xenos_asm::Assemble(it->desc);
  ShaderRecompiler t;
  EXPECT_TRUE(t.recompile(a.bytes.data(), a.bytes.size(), pellacor_glslang::CommonHeader()));
  return pellacor_test::CompileAsBuilder(t.out, t.isPixelShader, name + ".link", true);
}

// Every interpolator a pixel shader reads sits at the location where every
// vertex shader writes it.
TEST(CommonHeader, StagesLinkByLocation) {
  const auto vs = CompileCorpus("vs_vfetch_forms");
  const auto ps = CompileCorpus("ps_textures");
  ASSERT_TRUE(vs.validated && ps.validated) << vs.log << ps.log;
  // Locations does not tell inputs from outputs, so this map also holds the vertex shader's own
  // inputs, which the last checks look up.
  const auto outputs = Locations(vs.spirvPath);
  const auto inputs = Locations(ps.spirvPath);
  EXPECT_EQ(0u, outputs.at("oTexCoord0"));
  EXPECT_EQ(23u, outputs.at("oPointCoord"));
  size_t checked = 0;
  for (const auto& [name, location] : inputs) {
    // Only inputs are compared, and each is matched by swapping its first letter: iTexCoord0 is
    // looked up as oTexCoord0. The size check also skips the empty name.
    if (name.size() < 2 || name[0] != 'i') continue;
    std::string output = name;
    output[0] = 'o';
    const auto out = outputs.find(output);
    ASSERT_NE(outputs.end(), out) << name;
    EXPECT_EQ(out->second, location) << name;
    ++checked;
  }
  // Without a minimum, the loop would pass with nothing compared, for instance if the names had
  // been stripped.
  EXPECT_GE(checked, 2u);
  // Vertex inputs without a fixed location got free ones above 22.
  EXPECT_GE(outputs.at("iTexCoord11"), 23u);
  // Inputs and outputs of a stage are numbered separately, so iPosition0 and oTexCoord0 can both
  // sit at 0.
  EXPECT_EQ(0u, outputs.at("iPosition0"));
}

}  // namespace
