// The two text passes, on hand-written bodies.
#include <gtest/gtest.h>

#include <cstdlib>

#include "pellacor/bool_spec.h"
#include "pellacor/pred_select.h"

namespace {

using namespace quelm_pred_select;

// Frames a body the way Flatten needs it: a main whose opening brace has a line to itself. No
// closing brace is added, so an expected text built with the same helper compares to the last
// character.
std::string Shader(const std::string& body) { return "// header\n\nvoid main(\n)\n{\n" + body; }

TEST(PredSelect, ConvertsTheSpecExample) {
  // The destination r1.xy has two components, so the right side is cast to float2. The old r1.xy
  // is the last argument, which leaves the register unchanged when the predicate is false.
  std::string text = Shader("\tif (p0)\n\t{\n\t\tr1.xy = r2.zw * 2.0;\n\t}\n");
  EXPECT_EQ(1u, Flatten(text));
  EXPECT_EQ(Shader("\t{\n\t\tconst bool pb1 = p0;\n\t\tr1.xy = select(pb1, (float2)(r2.zw * 2.0), r1.xy);\n\t}\n"),
            text);
}

TEST(PredSelect, NegatedAndNestedBlocksCombineConditions) {
  // Each condition is copied to a const before the block's statements run. That matters here
  // because the inner block assigns p0 itself. The inner boolean also takes in the outer one,
  // since without branches nothing else would hold it back.
  std::string text = Shader(
      "\tif (!p0)\n\t{\n\t\tps = r1.x;\n\t\tif (p0)\n\t\t{\n\t\t\tp0 = r1.x == 0.0;\n\t\t}\n\t}\n");
  EXPECT_EQ(2u, Flatten(text));
  EXPECT_EQ(Shader("\t{\n\t\tconst bool pb1 = !p0;\n\t\tps = select(pb1, (float)(r1.x), ps);\n"
                   "\t\t{\n\t\t\tconst bool pb2 = and(pb1, p0);\n"
                   "\t\t\tp0 = select(pb2, (bool)(r1.x == 0.0), p0);\n\t\t}\n\t}\n"),
            text);
}

TEST(PredSelect, IfAndBraceOnOneLineIsAPlainLine) {
  const std::string original = Shader("\tif (p0) {\n\t\tr1 = r2;\n\t}\n");
  std::string text = original;
  EXPECT_EQ(0u, Flatten(text));
  EXPECT_EQ(original, text);
}

TEST(PredSelect, BlockFollowedByElseStaysButInnerBlockConverts) {
  // An else needs its if, so the outer block cannot lose its branch. The block left alone uses up
  // no number: the inner boolean is still pb1.
  std::string text = Shader(
      "\tif (p0)\n\t{\n\t\tif (p0)\n\t\t{\n\t\t\tr1 = r2;\n\t\t}\n\t}\n\telse\n\t{\n\t\tr3 = r4;\n\t}\n");
  EXPECT_EQ(1u, Flatten(text));
  EXPECT_NE(std::string::npos, text.find("\tif (p0)\n\t{\n\t\t{\n\t\t\tconst bool pb1 = p0;\n"));
  EXPECT_NE(std::string::npos, text.find("\telse\n"));
}

// Every line writes a different register and reads r20, so for the counts used here no statement
// depends on another and only their number decides.
std::string Assignments(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\t\tr" + std::to_string(i) + ".x = r20.y;\n";
  return s;
}

TEST(PredSelect, TwelveAssignmentsConvertThirteenDoNot) {
  std::string twelve = Shader("\tif (p0)\n\t{\n" + Assignments(12) + "\t}\n");
  EXPECT_EQ(1u, Flatten(twelve));
  const std::string original = Shader("\tif (p0)\n\t{\n" + Assignments(13) + "\t}\n");
  std::string thirteen = original;
  EXPECT_EQ(0u, Flatten(thirteen));
  EXPECT_EQ(original, thirteen);
  // Nested assignments count too: the outer block keeps its branch, the
  // inner one (on its own) is converted.
  std::string nested = Shader("\tif (p0)\n\t{\n" + Assignments(12) + "\t\tif (p0)\n\t\t{\n\t\t\tps = ps;\n\t\t}\n\t}\n");
  // The outer block holds 12 + 1 = 13 assignments, one over the limit, while the inner one holds a
  // single assignment. The next check finds the outer if still in place at position 0.
  EXPECT_EQ(1u, Flatten(nested));
  EXPECT_EQ(0u, nested.find(Shader("\tif (p0)\n\t{\n")));
  EXPECT_NE(std::string::npos, nested.find("\t\t\tconst bool pb1 = p0;\n"));
}

TEST(PredSelect, EmptyBlockKeepsBracesAndBoolean) {
  std::string text = Shader("\tif (p0)\n\t{\n\t}\n");
  EXPECT_EQ(1u, Flatten(text));
  EXPECT_EQ(Shader("\t{\n\t\tconst bool pb1 = p0;\n\t}\n"), text);
}

TEST(PredSelect, StatementParsing) {
  Statement s;
  // The comparison in the right side must not be taken for a second assignment. A destination
  // without a mask counts as four components.
  EXPECT_TRUE(ParseStatement("r0 = r0 == r1;", s));
  EXPECT_EQ("float4", s.type);
  EXPECT_FALSE(ParseStatement("r0 = (r1 = r2);", s));
  EXPECT_FALSE(ParseStatement("r0 += r1;", s));
  EXPECT_FALSE(ParseStatement("r0 = r1", s));
  EXPECT_FALSE(ParseStatement("a = 1;", s));
  EXPECT_FALSE(ParseStatement("oC0.x = r1.x;", s));
  EXPECT_FALSE(ParseStatement("r1.xq = r2.x;", s));
  EXPECT_FALSE(ParseStatement("r1.x = g_C(4 + a0).x;", s));
  EXPECT_FALSE(ParseStatement("r1.x = p0 ? 1.0 : 0.0;", s));
  // The type follows the number of mask letters, not their order: wzy has three, giving float3.
  EXPECT_TRUE(ParseStatement("r12.wzy = r1.x <= r2.y;", s));
  EXPECT_EQ("float3", s.type);
  EXPECT_TRUE(ParseStatement("p0 = r1.x != 0.0;", s));
  EXPECT_EQ("bool", s.type);
  EXPECT_TRUE(ParseStatement("ps = ps;", s));
  EXPECT_EQ("float", s.type);
}

TEST(PredSelect, MemoryFetchesAreClamped) {
  ASSERT_TRUE(FetchesAllowed());  // QUELM_NORVI_PRED_FETCH is not set in the test run
  // The counter is shared by the whole process, so only its growth is compared, never its absolute
  // value.
  const uint64_t before = g_fetches.load();
  std::string text = Shader(
      "\tif (p0)\n\t{\n\t\tr1.xyzw = vfetchMemory(g_VertexFetchSlot(95), r0.x, false, 0, 4, 38, false, "
      "false, false, 0).xyzw;\n\t}\n");
  EXPECT_EQ(1u, Flatten(text));
  // With the branch gone, the fetch is evaluated even when the predicate is false, so its index
  // may be one the shader never meant to read. The clamped form takes its place.
  EXPECT_NE(std::string::npos, text.find("(float4)(vfetchMemoryClamped(g_VertexFetchSlot(95)"));
  EXPECT_EQ(before + 1, g_fetches.load());
  // Both names are cut out while their brackets and arguments stay, which is why the result opens
  // with two brackets.
  EXPECT_EQ("((95), r0.x)", WithoutMemoryFetches("vfetchMemory(g_VertexFetchSlot(95), r0.x)"));
}

TEST(PredSelect, TextWithoutMainOrBodyIsUnchanged) {
  std::string none = "if (p0)\n{\nr1 = r2;\n}\n";
  EXPECT_EQ(0u, Flatten(none));
  EXPECT_EQ("if (p0)\n{\nr1 = r2;\n}\n", none);
  std::string noBody = "x\nvoid main(\n) {";
  EXPECT_EQ(0u, Flatten(noBody));
  EXPECT_EQ("x\nvoid main(\n) {", noBody);
}

TEST(PredSelect, UnconvertedLinesKeepTheirWhitespace) {
  // Trailing spaces and tabs, an indentation of two spaces and a last line without a newline must
  // all come back. The clip statement keeps the block from being converted.
  const std::string original = Shader("\tif (p0)  \n\t{\n\t\tclip(r1.x);   \n\t}\t\n  r2 = r3;  ");
  std::string text = original;
  EXPECT_EQ(0u, Flatten(text));
  EXPECT_EQ(original, text);
}

TEST(PredSelect, KForbiddenHas38Entries) {
  EXPECT_STREQ("fetch", kForbidden[0]);
  EXPECT_STREQ("break", kForbidden[37]);
}

// ---- Boolean specialisation ----

TEST(BoolSpec, MatchesOnlyWholeCallsOfSmallIndices) {
  // The first four are no match: an index above the range, a name, no index, and a call that is
  // the tail of a longer identifier. The bracketed call is a whole one and counts.
  std::string text =
      "a BOOL_BIT(256) BOOL_BIT(x) BOOL_BIT() MY_BOOL_BIT(3) (BOOL_BIT(3)) BOOL_BIT(3) BOOL_BIT(12)\n"
      "#endif\nvoid main(\n)\n{\n";
  const uint64_t shaders = quelm_bool_spec::g_shaders.load();
  // The result counts distinct indices, not calls: three calls are replaced, but they name only 3
  // and 12.
  EXPECT_EQ(2u, quelm_bool_spec::Specialise(text));
  EXPECT_EQ(shaders + 1, quelm_bool_spec::g_shaders.load());
  // The constant id is 1000 plus the index. The default 2 means unspecialised and still reads the
  // bit, while 0 and 1 fix it to false or true.
  EXPECT_EQ(
      "a BOOL_BIT(256) BOOL_BIT(x) BOOL_BIT() MY_BOOL_BIT(3) (QUELM_BOOL_3) QUELM_BOOL_3 QUELM_BOOL_12\n"
      "#endif\n"
      "// quelm-nx: bool constants as specialization constants (quelm_bool_spec.h)\n#ifdef __spirv__\n"
      "[[vk::constant_id(1003)]] const uint g_quelmBool3 = 2;\n"
      "#define QUELM_BOOL_3 select(g_quelmBool3 == 2u, BOOL_BIT(3), g_quelmBool3 != 0u)\n"
      "[[vk::constant_id(1012)]] const uint g_quelmBool12 = 2;\n"
      "#define QUELM_BOOL_12 select(g_quelmBool12 == 2u, BOOL_BIT(12), g_quelmBool12 != 0u)\n"
      "#else\n#define QUELM_BOOL_3 BOOL_BIT(3)\n#define QUELM_BOOL_12 BOOL_BIT(12)\n#endif\n"
      "\nvoid main(\n)\n{\n",
      text);
}

TEST(BoolSpec, NoMatchLeavesTextAndCountersAlone) {
  const std::string original = "BOOL_BIT(300)\nvoid main(\n)\n{\n";
  std::string text = original;
  const uint64_t shaders = quelm_bool_spec::g_shaders.load();
  EXPECT_EQ(0u, quelm_bool_spec::Specialise(text));
  EXPECT_EQ(original, text);
  EXPECT_EQ(shaders, quelm_bool_spec::g_shaders.load());
  // The call would match, but without a main there is no place for the definitions, so it must not
  // be renamed.
  std::string noMain = "BOOL_BIT(3)";
  EXPECT_EQ(0u, quelm_bool_spec::Specialise(noMain));
  EXPECT_EQ("BOOL_BIT(3)", noMain);
}

TEST(BoolSpec, SwitchIsReadOnEveryCall) {
  const std::string original = "BOOL_BIT(3)\nvoid main(\n)\n{\n";
  std::string text = original;
  setenv("QUELM_NORVI_BOOL_SPEC", "0", 1);
  EXPECT_EQ(0u, quelm_bool_spec::Specialise(text));
  EXPECT_EQ(original, text);
  setenv("QUELM_NORVI_BOOL_SPEC", "1", 1);
  EXPECT_EQ(1u, quelm_bool_spec::Specialise(text));
  text = original;
  setenv("QUELM_NORVI_BOOL_SPEC", "", 1);
  EXPECT_EQ(1u, quelm_bool_spec::Specialise(text));
  // The environment belongs to the process, so the switch is removed before other tests run. The
  // checks above are EXPECTs, which do not return early and skip this.
  unsetenv("QUELM_NORVI_BOOL_SPEC");
}

}  // namespace
