// A second oracle for the translator: instruction words written out by hand
// from the bit tables of the ALU and fetch encodings, each with the HLSL the
// translation of that instruction must give. Nothing here goes through the
// assembler, so a bit misread by both the assembler and the translator
// shows up here. The container around each word is laid out by hand too.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "pellacor/shader_recompiler.h"
#include "translate.h"

namespace {

using pellacor_test::Has;
using pellacor_test::ScopedEnv;

void Put32(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(uint8_t(v >> 24));
  b.push_back(uint8_t(v >> 16));
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

void Set32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v >> 24);
  b[at + 1] = uint8_t(v >> 16);
  b[at + 2] = uint8_t(v >> 8);
  b[at + 3] = uint8_t(v);
}

// One shader of one instruction. Container header (36 bytes): flags word
// 0x102A1100 (bit 0 set: vertex), virtual size at 4, physical size at 8, no
// constant or definition table (16, 20 zero), shader header at 36 (24).
// Shader header: microcode offset 0 and size 24 (one control-flow pair and
// one instruction); interpolator count in bits 5-9 of the word at 20; pixel:
// output word at 28 (oC0), interpolator words from 32; vertex: no
// preceding words (24), element count at 28, elements then interpolator
// words from 36. Microcode: the pair {exec-end at instruction 1, count 1,
// sequence bit 16 for a fetch; no-op}, then the instruction.
struct Shader {
  bool pixel = true;
  bool fetch = false;
  uint32_t w0 = 0, w1 = 0, w2 = 0;
  std::vector<uint32_t> elements;
  std::vector<uint32_t> interpolators;
};

std::vector<uint8_t> HandContainer(const Shader& s) {
  std::vector<uint8_t> b;
  for (uint32_t w : {s.pixel ? 0x102A1100u : 0x102A1101u, 0u, 0u, 0u, 0u, 0u, 36u, 0u, 0u}) Put32(b, w);
  const uint32_t info = uint32_t(s.interpolators.size()) << 5;
  if (s.pixel) {
    for (uint32_t w : {0u, 24u, 0u, 0u, 0u, info, 0u, 1u}) Put32(b, w);
  } else {
    for (uint32_t w : {0u, 24u, 0u, 0u, 0u, info, 0u, uint32_t(s.elements.size()), 0u}) Put32(b, w);
    for (uint32_t w : s.elements) Put32(b, w);
  }
  for (uint32_t w : s.interpolators) Put32(b, w);
  const uint32_t virtualSize = uint32_t(b.size());
  // exec-end: opcode 2 at bits 44-47, address 1, count 1 (bits 12-14).
  Put32(b, s.fetch ? 0x00011001u : 0x00001001u);
  Put32(b, 0x00002000u);
  Put32(b, 0x00000000u);
  Put32(b, s.w0);
  Put32(b, s.w1);
  Put32(b, s.w2);
  Set32(b, 4, virtualSize);
  Set32(b, 8, uint32_t(b.size()) - virtualSize);
  return b;
}

pellacor::ShaderRecompiler TranslateHand(const Shader& s) {
  const std::vector<uint8_t> bytes = HandContainer(s);
  pellacor::ShaderRecompiler t;
  if (!t.recompile(bytes.data(), bytes.size(), "// header")) ADD_FAILURE() << t.error();
  return t;
}

struct WordCase {
  const char* what;
  Shader shader;
  const char* hlsl;  // the statements, each line at the body's indentation
};

// Field notes give the bits each word sets, as (word bits: value).
const WordCase kCases[] = {
    // ---- vector operations (pixel shaders; scalar opcode 50 keeps ps) ----
    {"add, three components",  // w0 0-5:1, 16-19:0111, 26-31:50; w2 16-23:r2, 8-15:r3, 31/30 registers
     {true, false, 0xC8070001, 0x00000000, 0xC0020300, {}, {}},
     "\tr1.xyz = r2.xyz + r3.xyz;\n"},
    {"multiply, swizzles and negation",  // w1 16-23: x+1 y+3 (0x0D), 8-15: x+0 y+3 (0x0C), 26: negate 1
     {true, false, 0xC8030004, 0x040D0C00, 0xC1050600, {}, {}},
     "\tr4.xy = -r5.yx * r6.xx;\n"},
    {"maximum of a register with itself is a move",  // w2 24-28: 2
     {true, false, 0xC80F0007, 0x00000000, 0xC2080800, {}, {}},
     "\tr7.xyzw = r8.xyzw;\n"},
    {"minimum, one component",  // w1 8-15: x+1
     {true, false, 0xC8010001, 0x00000100, 0xC3020300, {}, {}},
     "\tr1.x = min(r2.x, r3.y);\n"},
    {"multiply-add of float constants",  // w2 8-15: c5, 0-7: c6, 24-28: 11, only bit 31 a register
     {true, false, 0xC80F0001, 0x00000000, 0x8B020506, {}, {}},
     "\tr1.xyzw = r2.xyzw * g_C(5).xyzw + g_C(6).xyzw;\n"},
    {"first constant relative to a0",  // w1 31: first relative, 29: a0; w2 16-23: c10, 30: source 2 a register
     {true, false, 0xC80F0001, 0xA0000000, 0x400A0200, {}, {}},
     "\tr1.xyzw = g_C(10 + a0).xyzw + r2.xyzw;\n"},
    {"fraction of an absolute register",  // w2 16-23: r2 with bit 7
     {true, false, 0xC80F0001, 0x00000000, 0x88820000, {}, {}},
     "\tr1.xyzw = frac(abs(r2.xyzw));\n"},
    {"saturated set if greater or equal",  // w0 24: saturate
     {true, false, 0xC9070003, 0x00000000, 0xC6010200, {}, {}},
     "\tr3.xyz = saturate(r1.xyz >= r2.xyz);\n"},
    {"four-component dot product into x",  // w2 24-28: 15
     {true, false, 0xC8010005, 0x00000000, 0xCF010200, {}, {}},
     "\tr5.x = dot(r1.xyzw, r2.xyzw);\n"},
    {"three-component dot product into y",  // w2 24-28: 16
     {true, false, 0xC8020005, 0x00000000, 0xD0010200, {}, {}},
     "\tr5.y = dot(r1.xyz, r2.xyz);\n"},
    {"two-component dot product plus scalar",  // w2 24-28: 17, 0-7: r3, 29: source 3 a register
     {true, false, 0xC8040005, 0x00000000, 0xF1010203, {}, {}},
     "\tr5.z = dot(r1.xy, r2.xy) + r3.x;\n"},
    {"select on greater or equal to 0",  // w2 24-28: 13
     {true, false, 0xC80F0001, 0x00000000, 0xED020304, {}, {}},
     "\tr1.xyzw = select(r2.xyzw >= 0.0, r3.xyzw, r4.xyzw);\n"},
    {"four-component maximum",  // w2 24-28: 19
     {true, false, 0xC8010006, 0x00000000, 0x93010000, {}, {}},
     "\tr6.x = max4(r1.xyzw);\n"},
    {"cube coordinates",  // w2 24-28: 18; letters at z, w, x, x of source 1
     {true, false, 0xC80F0006, 0x00000000, 0x92020000, {}, {}},
     "\tr6.xyzw = cube(r2.zwxx, cubeMapData);\n"},
    {"kill if greater, nothing written: one component",  // w0 16-19: 0; w2 24-28: 25
     {true, false, 0xC8000000, 0x00000000, 0xD9010200, {}, {}},
     "\tclip(select(any(r1.x > r2.x), -1.0, 1.0));\n\talphaTest("},
    {"kill if not equal, four components written",  // w2 24-28: 27
     {true, false, 0xC80F0003, 0x00000000, 0xDB010200, {}, {}},
     "\tclip(select(any(r1.xyzw != r2.xyzw), -1.0, 1.0));\n\tr3.xyzw = any(r1.xyzw != r2.xyzw);\n"},
    {"predicate set and push on equal",  // w2 24-28: 20; w1 16-23: x+3
     {true, false, 0xC8010009, 0x00030000, 0xD4070800, {}, {}},
     "\tp0 = r7.w == 0.0 && r8.x == 0.0;\n\tr9.x = p0 ? 0.0 : r7.w + 1.0;\n"},
    {"maximum with address load",  // w2 24-28: 29
     {true, false, 0xC80F0001, 0x00000000, 0xDD020300, {}, {}},
     "\ta0 = (int)clamp(floor(r2.w + 0.5), -256.0, 255.0);\n\tr1.xyzw = max(r2.xyzw, r3.xyzw);\n"},
    {"predicated on !p0",  // w1 28: predicated, 27 clear: condition false
     {true, false, 0xC80F0002, 0x10000000, 0xC2030300, {}, {}},
     "\tif (!p0)\n\t{\n\t\tr2.xyzw = r3.xyzw;\n\t}\n"},
    // ---- scalar operations (vector mask 0) ----
    {"reciprocal",  // w0 8-13: r2, 20-23: y, 26-31: 17; w1 6-7: w+1 (x); w2 0-7: r1, 29
     {true, false, 0x44200200, 0x00000040, 0x20000001, {}, {}},
     "\tps = clamp(rcp(r1.x), FLT_MIN, FLT_MAX);\n\tr2.y = ps;\n"},
    {"scalar add of two components",  // w0 26-31: 0; positions w and x of source 3
     {true, false, 0x00100300, 0x00000000, 0x20000001, {}, {}},
     "\tps = r1.w + r1.x;\n\tr3.x = ps;\n"},
    {"saturated multiply by the previous scalar",  // w0 25: saturate, 26-31: 3
     {true, false, 0x0E400400, 0x00000000, 0x20000001, {}, {}},
     "\tps = saturate(r1.w * ps);\n\tr4.z = ps;\n"},
    {"predicate set on not 0",  // w0 26-31: 28
     {true, false, 0x70100500, 0x00000000, 0x20000001, {}, {}},
     "\tp0 = r1.w != 0.0;\n\tps = select(p0, 0.0, 1.0);\n\tr5.x = ps;\n"},
    {"kill if greater than 0",  // w0 26-31: 36, nothing written
     {true, false, 0x90000000, 0x00000000, 0x20000001, {}, {}},
     "\tps = r1.w > 0.0;\n\tclip(select(ps != 0.0, -1.0, 1.0));\n"},
    {"multiply by constant",  // opcode 43 (bit 26: r5 bit 0), w1 2-5: r5 bits 2-5, w1 6-7: c7 at x, 0-1: r5 at y
     {true, false, 0xAC800600, 0x00000045, 0x00000007, {}, {}},
     "\tps = g_C(7).x * r5.y;\n\tr6.w = ps;\n"},
    {"scalar maximum with address load",  // w0 26-31: 23
     {true, false, 0x5C000000, 0x00000000, 0x20000001, {}, {}},
     "\tps = max(r1.w, r1.x);\n\ta0 = (int)clamp(floor(r1.w + 0.5), -256.0, 255.0);\n"},
    {"scalar reads what the vector writes: ps first",  // vector r5.x = r5.x + r1.x, scalar frac(r5.x) to r7.x
     {true, false, 0x2C110705, 0x00000040, 0xE0050105, {}, {}},
     "\tps = frac(r5.x);\n\tr5.x = r5.x + r1.x;\n\tr7.x = ps;\n"},
    // ---- exports ----
    {"colour from both operations",  // w0 15: export, 16-19: xyz, 20-23: w
     {true, false, 0x00878000, 0x00000000, 0xE1010203, {}, {}},
     "\toC0.xyz = r1.xyz * r2.xyz;\n\tps = r3.w + r3.x;\n\toC0.w = ps;\n"},
    {"depth written with x and y keeps x",  // w0 0-5: 61
     {true, false, 0xC803803D, 0x00000000, 0xC2010100, {}, {}},
     "\toDepth.x = r1.x;\n"},
    {"export zero-fill",  // w0 14: zero the components neither operation writes
     {true, false, 0xC803C001, 0x00000000, 0xC2040400, {}, {}},
     "\toC1.xy = r4.xy;\n\toC1.z = 0.0;\n\toC1.w = 0.0;\n"},
    {"vertex position",  // vertex shader, w0 0-5: 62
     {false, false, 0xC80F803E, 0x00000000, 0xC2010100, {}, {}},
     "\toPos.xyzw = r1.xyzw;\n"},
    {"vertex interpolator",  // interpolator word: index 0, usage 5 (TexCoord), register 0
     {false, false, 0xC80F8000, 0x00000000, 0xC2020200, {}, {0x00000050}},
     "\toTexCoord0.xyzw = r2.xyzw;\n"},
    // ---- fetches ----
    {"vertex fetch of a declared element",  // w0 12-17: r1, 20-24: 26; w1 0-11: x y z 1, 16-21: 38; w2 0-7: 4
     {false, true, 0x01A01000, 0x00260A88, 0x00000004, {0x00000001}, {}},
     "\tr1.xyz = iPosition0.xyz;\n\tr1.w = 1.0;\n"},
    {"vertex fetch from memory",  // slot 22 * 3 + 1, index r3.y rounded, signed 8_8_8_8, exponent -1, offset -3, stride 2
     {false, true, 0x43602060, 0x3F069FC1, 0x7FFFFD02, {}, {}},
     "\tr2.xy = vfetchMemory(g_VertexFetchSlot(67), r3.y, true, -3, 2, 6, true, false, false, -1).yx;\n"},
    {"texture fetch 2D with offsets",  // w2 14-15: 1, 16-20: +1, 21-25: -2 half texels
     {true, true, 0x10104001, 0x00000688, 0x03C14000, {}, {}},
     "\tr4.xyzw = tfetch2D(s1_Texture2DDescriptorIndex, s1_SamplerDescriptorIndex, r0.xy, float2(0.5, -1)).xyzw;\n"},
    {"texture fetch 1D in texels",  // w0 25: texel coordinates, 26-27: z; w1: x only
     {true, true, 0x0A205061, 0x00000FF8, 0x00000000, {}, {}},
     "\tr5.x = tfetch2D(s2_Texture2DDescriptorIndex, s2_SamplerDescriptorIndex, "
     "texelToUV1D(s2_Texture2DDescriptorIndex, r3.z), float2(0, 0.0)).x;\n"},
    {"cube fetch in a vertex shader",  // w2 14-15: 3; coordinates x y w
     {false, true, 0xD00070C1, 0x00000688, 0x0000C000, {}, {}},
     "\tr7.xyzw = tfetchCubeLevel(s0_TextureCubeDescriptorIndex, s0_SamplerDescriptorIndex, r6.xyw, cubeMapData, "
     "0.0).xyzw;\n"},
    {"predicated set level of detail",  // w0 0-4: 24, 26-27: w; w1 31, w2 31: predicated on p0
     {true, true, 0x0C000038, 0x80000000, 0x80000000, {}, {}},
     "\tif (p0) lod = r1.w;\n"},
};

const Shader& Case(const std::string& what) {
  for (const WordCase& c : kCases)
    if (what == c.what) return c.shader;
  throw std::invalid_argument("no hand-word case " + what);
}

class HandWords : public ::testing::TestWithParam<WordCase> {};

TEST_P(HandWords, TranslateAsTheTablesSay) {
  // The predicated block must stay an if block to be read here.
  ScopedEnv noSelect("QUELM_NORVI_PRED_SELECT", "0");
  const WordCase& c = GetParam();
  const pellacor::ShaderRecompiler t = TranslateHand(c.shader);
  const std::string text = pellacor_test::MainOf(t);
  EXPECT_TRUE(Has(text, std::string("\n") + c.hlsl)) << c.what << "\n" << text;
}

INSTANTIATE_TEST_SUITE_P(Table, HandWords, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<WordCase>& info) {
                           return "word" + std::to_string(info.index);
                         });

// What the words above also record besides their text.
TEST(HandWordResults, KillsDepthAndFetchMasks) {
  ScopedEnv noSelect("QUELM_NORVI_PRED_SELECT", "0");
  EXPECT_EQ(1u, TranslateHand(Case("kill if greater, nothing written: one component")).flags & 1);   // the vector kill
  EXPECT_EQ(1u, TranslateHand(Case("kill if greater than 0")).flags & 1);   // the scalar kill
  EXPECT_EQ(2u, TranslateHand(Case("depth written with x and y keeps x")).flags & 2);   // depth
  EXPECT_EQ(1u << 3, TranslateHand(Case("vertex fetch from memory")).memoryFetchSlots);  // slot 67
  EXPECT_EQ(1u << 1, TranslateHand(Case("texture fetch 2D with offsets")).textureFetchConstants);
  const pellacor::ShaderRecompiler relative = TranslateHand(Case("first constant relative to a0"));
  for (uint32_t word : relative.readFloatConstants) EXPECT_EQ(0xFFFFFFFFu, word);
}

// Interpolators outside the 23 the stages link: Fog 0 (usage 11) into
// register 1 of a vertex shader (word 0x01B0) and register 2 of a pixel
// shader (0x02B0).
TEST(HandWordInterpolators, UsagesOutsideTheLinkedOnes) {
  Shader vertex{false, false, 0xC80F8001, 0x00000000, 0xC2020200, {}, {0x000001B0}};
  const pellacor::ShaderRecompiler vs = TranslateHand(vertex);
  EXPECT_FALSE(Has(vs.out, "oFog0")) << pellacor_test::MainOf(vs);
  EXPECT_FALSE(Has(pellacor_test::MainOf(vs), "= r2.xyzw;"));

  // The pixel word's register keeps its zero declaration; a linked word
  // (TexCoord 1 into r3, 0x0351) still reads its input.
  Shader pixel{true, false, 0xC80F8000, 0x00000000, 0xC2020200, {}, {0x000002B0, 0x00000351}};
  const std::string ps = pellacor_test::MainOf(TranslateHand(pixel));
  EXPECT_FALSE(Has(ps, "iFog0")) << ps;
  EXPECT_TRUE(Has(ps, "\n\tfloat4 r2 = 0.0;\n")) << ps;
  EXPECT_TRUE(Has(ps, "\n\tfloat4 r3 = iTexCoord1;\n")) << ps;
}

// cubeMapData is declared once in a vertex shader that uses it, after the
// export registers, and not in one that does not.
TEST(HandWordCube, VertexShadersDeclareCubeMapDataWhereUsed) {
  const std::string withFetch = pellacor_test::MainOf(TranslateHand(Case("cube fetch in a vertex shader")));
  EXPECT_TRUE(Has(withFetch, "\tfloat4 eM4 = 0.0;\n\tCubeMapData cubeMapData = (CubeMapData)0;\n")) << withFetch;
  Shader cubeOp = Case("cube coordinates");
  cubeOp.pixel = false;
  const std::string withOp = pellacor_test::MainOf(TranslateHand(cubeOp));
  EXPECT_TRUE(Has(withOp, "\tCubeMapData cubeMapData = (CubeMapData)0;\n")) << withOp;
  EXPECT_EQ(withOp.find("CubeMapData cubeMapData"), withOp.rfind("CubeMapData cubeMapData"));
  const std::string without = pellacor_test::MainOf(TranslateHand(Case("vertex position")));
  EXPECT_FALSE(Has(without, "cubeMapData")) << without;
}

}  // namespace
