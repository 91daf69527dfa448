// Malformed containers: every offset and count is checked against the
// container's real extent; a malformed container gives a clear error and
// no output, never an out-of-bounds read (the fuzz target checks the same
// under AddressSanitizer).
#include <gtest/gtest.h>

#include "translate.h"
#include "xenos_asm/corpus.h"

namespace {

using namespace xenos_asm;
using pellacor::ShaderRecompiler;
using pellacor_test::Has;

// The fixture that the fault tests damage: a copy of the corpus shader vs_loops with one float
// definition added. Each call returns a fresh copy, so a test may change its own freely.
ShaderDesc VertexWithEverything() {
  for (auto& s : Corpus())
    if (s.name == "vs_loops") {
      ShaderDesc d = s.desc;
      // Four different values, so a swapped component would show. As bit patterns they are
      // 0x3F000000, 0x3E800000, 0x40000000 and 0x3F800000, which the well-formed test looks for.
      d.floatDefinitions = {{9, {F(0.5f), F(0.25f), F(2.0f), F(1.0f)}}};
      return d;
    }
  throw std::runtime_error("vs_loops missing");
}

struct FaultCase {
  const char* name;
  Faults faults;
  const char* message;  // a piece of the expected error
};

// Each case starts from default faults and sets a single field, so the expected error can be put
// down to that field alone.
std::vector<FaultCase> Cases() {
  std::vector<FaultCase> c;
  auto add = [&](const char* name, const char* message, auto set) {
    FaultCase f{name, {}, message};
    set(f.faults);
    c.push_back(f);
  };
  // The header takes 28 bytes, so 27 is the longest container that is still too short for it.
  add("TooShort", "container header at byte 0 (28 bytes)", [](Faults& f) { f.truncate = 27; });
  // Above 2147483647, so the number in the message also shows that the offset is treated as
  // unsigned.
  add("HeaderOffset", "microcode offset at byte 4000000000", [](Faults& f) { f.headerOffset = 4000000000u; });
  // Four bytes past this offset wraps to 0 in 32 bits, so a bounds check on a 32-bit sum would let
  // it through.
  add("HeaderAtTheEnd", "lies outside the container", [](Faults& f) { f.headerOffset = 0xFFFFFFFCu; });
  add("MicrocodeOffset", "microcode at byte", [](Faults& f) { f.microcodeOffset = 0x7FFFFFFFu; });
  add("MicrocodeSize", "microcode at byte", [](Faults& f) { f.microcodeSize = 0xFFFFFFF0u; });
  add("VirtualSize", "microcode at byte", [](Faults& f) { f.virtualSize = 0xFFFFFF00u; });
  // At 4 bytes a word this count comes to 0x100000000 bytes, which is 0 in 32 bits. The size has
  // to be worked out in a wider type or checked by division.
  add("ElementCount", "vertex element words", [](Faults& f) { f.countOrOutputs = 0x40000000u; });
  add("PrecedingWords", "vertex element words", [](Faults& f) { f.precedingWordCount = 0xFFFFFFFFu; });
  add("ConstantTableOffset", "constant count", [](Faults& f) { f.constantTableOffset = 0xFFFFFFF0u; });
  add("ConstantCount", "constant entries", [](Faults& f) { f.constantCount = 0x7FFFFFFFu; });
  add("ConstantEntriesOffset", "constant entries", [](Faults& f) { f.constantEntriesOffset = 0x10000000u; });
  add("ConstantName", "constant name", [](Faults& f) { f.firstConstantNameOffset = 0x00FFFFFFu; });
  add("DefinitionTable", "float definition", [](Faults& f) { f.definitionTableOffset = 0xFFFFFF00u; });
  return c;
}

class FaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultTest, GivesAClearErrorAndNoOutput) {
  const FaultCase& c = GetParam();
  const Assembled a = Assemble(VertexWithEverything(), c.faults);
  ShaderRecompiler t;
  EXPECT_FALSE(t.recompile(a.bytes.data(), a.bytes.size(), "// header"));
  // Finding the prefix at position 0 means that the error starts with it, not merely that it
  // appears somewhere.
  EXPECT_EQ(0u, t.error().find("container: ")) << t.error();
  EXPECT_TRUE(Has(t.error(), c.message)) << t.error();
  EXPECT_TRUE(t.out.empty());
  EXPECT_TRUE(t.vertexInputs.empty());
  EXPECT_TRUE(t.literals.empty());
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Container, FaultTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// The control for the fault cases: the same fixture without faults must translate, or their
// failures would prove nothing. Either spelling of the constant is accepted, as both give the same
// bits.
TEST(Container, WellFormedShaderOfThisFixtureTranslates) {
  const Assembled a = Assemble(VertexWithEverything());
  ShaderRecompiler t;
  EXPECT_TRUE(t.recompile(a.bytes.data(), a.bytes.size(), "")) << t.error();
  EXPECT_TRUE(Has(t.out, "\tfloat4 c9 = float4(asfloat(0x3F000000u), asfloat(0x3E800000u), asfloat(0x40000000u), asfloat(0x3F800000u));\n") ||
              Has(t.out, "\tfloat4 c9 = asfloat(uint4(0x3F000000, 0x3E800000, 0x40000000, 0x3F800000));\n"));
}

// Dropping the terminator is not enough: a zero byte anywhere later in the container would still
// end the name. The test therefore arranges for the name to come last and cuts the container
// there.
TEST(Container, UnterminatedNameIsRejected) {
  Faults f;
  f.dropConstantNameTerminator = true;
  f.virtualSize = 0;  // an empty microcode at the container start, so only the name is cut
  f.microcodeSize = 0;
  ShaderDesc d = VertexWithEverything();
  d.definitionTable = false;  // the name is then the last thing of the virtual part
  d.program = Program();
  Assembled a = Assemble(d, f);
  // Cut the container right after the name's characters.
  a.bytes.resize(a.constantTableOffset + 4 + 28 + 20 * d.constants.size() + 15 + 7);
  ShaderRecompiler t;
  EXPECT_FALSE(t.recompile(a.bytes.data(), a.bytes.size(), ""));
  EXPECT_TRUE(Has(t.error(), "no terminating zero")) << t.error();
}

TEST(Container, UsageCodesWithoutNames) {
  ShaderDesc d = VertexWithEverything();
  d.extraElements = {ElementWord(100, 14, 0)};
  Assembled a = Assemble(d);
  ShaderRecompiler t;
  EXPECT_FALSE(t.recompile(a.bytes.data(), a.bytes.size(), ""));
  EXPECT_TRUE(Has(t.error(), "usage code 14, which has no name")) << t.error();
  ShaderDesc p;
  p.pixel = true;
  p.interpolators = {InterpolatorWord(15, 0, 1)};
  a = Assemble(p);
  // A fresh translator, so the error checked below can only come from the pixel shader.
  ShaderRecompiler u;
  EXPECT_FALSE(u.recompile(a.bytes.data(), a.bytes.size(), ""));
  EXPECT_TRUE(Has(u.error(), "interpolator 0 has usage code 15")) << u.error();
}

TEST(Container, ExecBeyondTheExtentIsRejected) {
  ShaderDesc d;
  d.pixel = true;
  // The program has this control-flow entry but no instructions, so an exec that refers to
  // instruction 4000 points beyond the microcode.
  d.program.raw(CfExec(kExecEnd, 4000, 3, 0));
  const Assembled a = Assemble(d);
  ShaderRecompiler t;
  EXPECT_FALSE(t.recompile(a.bytes.data(), a.bytes.size(), ""));
  EXPECT_TRUE(Has(t.error(), "microcode instruction at byte")) << t.error();
}

TEST(Container, FloatDefinitionValuesBeyondTheExtent) {
  ShaderDesc d = VertexWithEverything();
  Assembled a = Assemble(d);
  // Point the float definition's values far away.
  const uint32_t entry = a.definitionTableOffset + 20;
  // The words are big-endian, so this is the highest byte of the offset, which becomes at least
  // 0x7F000000.
  a.bytes[entry + 4] = 0x7F;
  ShaderRecompiler t;
  EXPECT_FALSE(t.recompile(a.bytes.data(), a.bytes.size(), ""));
  EXPECT_TRUE(Has(t.error(), "float definition values")) << t.error();
}

TEST(Container, IntegerDefinitionCountBeyondTheExtent) {
  ShaderDesc d = VertexWithEverything();
  // With no float definitions that list shrinks to a lone zero word, which fixes where the integer
  // entry starts. The integer definitions themselves come from vs_loops.
  d.floatDefinitions.clear();
  Assembled a = Assemble(d);
  const uint32_t entry = a.definitionTableOffset + 20 + 4;  // after the float list's zero word
  // These are the low two bytes of a big-endian word, so its low half becomes 0xFFFF, or 65535.
  a.bytes[entry + 2] = 0xFF;
  a.bytes[entry + 3] = 0xFF;
  ShaderRecompiler t;
  EXPECT_FALSE(t.recompile(a.bytes.data(), a.bytes.size(), ""));
  EXPECT_TRUE(Has(t.error(), "integer definition values")) << t.error();
}

// The extent decides, not the container's own size words: a container with
// bytes to spare translates the same, and every truncation either fails
// cleanly or still reads only what lies inside.
TEST(Container, EveryTruncationOfEveryCorpusShaderIsSafe) {
  for (const auto& s : Corpus()) {
    const Assembled a = Assemble(s.desc);
    ShaderRecompiler whole;
    ASSERT_TRUE(whole.recompile(a.bytes.data(), a.bytes.size(), "")) << s.name;
    std::vector<uint8_t> padded = a.bytes;
    // The padding is not zero, so output that depended on it would be likely to differ from that
    // of the exact container.
    padded.resize(padded.size() + 64, 0xCD);
    ShaderRecompiler spare;
    ASSERT_TRUE(spare.recompile(padded.data(), padded.size(), "")) << s.name;
    EXPECT_EQ(whole.out, spare.out) << s.name;
    // The step grows with the length to bound the number of translations: each length up to 64 is
    // tried, then 66, 68 and so on, and from 640 the step is 11.
    for (size_t n = 0; n < a.bytes.size(); n += 1 + n / 64) {
      std::vector<uint8_t> cut(a.bytes.begin(), a.bytes.begin() + n);
      ShaderRecompiler t;
      // A cut that still translates is allowed, so only failures are checked: no text and a
      // non-empty error.
      if (!t.recompile(cut.data(), cut.size(), "")) {
        EXPECT_TRUE(t.out.empty());
        EXPECT_FALSE(t.error().empty());
      }
    }
  }
}

TEST(Container, NullContainerIsRejected) {
  ShaderRecompiler t;
  EXPECT_FALSE(t.recompile(nullptr, 0, ""));
  EXPECT_FALSE(t.error().empty());
}

}  // namespace
