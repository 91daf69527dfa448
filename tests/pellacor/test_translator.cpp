// Translator text checks: skeleton, ALU, fetches, constants, control flow.
#include <gtest/gtest.h>

#include "translate.h"

namespace {

using namespace xenos_asm;
using pellacor::ShaderRecompiler;
using pellacor_test::Has;
using pellacor_test::MainOf;
using pellacor_test::ScopedEnv;
using pellacor_test::Translate;

// Usage numbers as vertex elements and interpolator words carry them. The number selects the HLSL
// name: usage 5 with index 2 becomes iTexCoord2.
constexpr uint32_t kPosition = 0, kNormal = 3, kPointSize = 4, kTexCoord = 5, kColor = 10;
// One bit per component with x lowest, so combined masks are sums: xyz is 1 + 2 + 4 = 7.
constexpr uint32_t kX = 1, kY = 2, kZ = 4, kW = 8, kXY = 3, kXYZ = 7, kXYZW = 15;

// Fields not set here keep the assembler's defaults, which the expected texts below show as slot
// 95, format 38 and index register r0. The element pair ties the fetch to a declared input; a test
// that wants a plain memory read resets it.
VertexFetchOp Fetch(uint32_t dest, uint32_t usage, uint32_t index, int32_t offset, std::string_view swizzle = "xyzw") {
  VertexFetchOp f;
  f.destRegister = dest;
  f.offset = offset;
  f.stride = 8;
  f.destSwizzle = std::string(swizzle);
  f.element = std::make_pair(usage, index);
  return f;
}

// Puts the whole body into one clause that also ends the shader. A pixel shader declares oC0 (bit
// 0) and a vertex shader no pixel outputs. A test that needs other control flow must first assign
// an empty Program, because exec adds to what is there.
ShaderDesc OneExec(bool pixel, std::vector<Instruction> body) {
  ShaderDesc d;
  d.pixel = pixel;
  d.outputs = pixel ? 1 : 0;
  d.program.exec(kExecEnd, std::move(body));
  return d;
}
ShaderDesc Pixel(std::vector<Instruction> body) { return OneExec(true, std::move(body)); }
ShaderDesc Vertex(std::vector<Instruction> body) { return OneExec(false, std::move(body)); }

// ---- Skeleton ----

TEST(Skeleton, IncludeTextStartsTheShaderAndTheBraceEndsIt) {
  ShaderRecompiler t = Translate(Pixel({I(ExportMov(0, kXYZW, R(1)))}));
  // Position 0 proves that the caller's include text comes first, with nothing in front of it.
  EXPECT_EQ(0u, t.out.find("// header\n#ifdef __spirv__\n\n#define g_C(INDEX) select((uint)(INDEX) < 256u, g_UboPixel.v"));
  EXPECT_EQ('}', t.out.back());
  EXPECT_TRUE(Has(t.out, "#ifndef __spirv__\n[shader(\"pixel\")]\n#endif\nvoid main(\n\tin float4 iPos : SV_Position,\n"
                         "\tin float4 iTexCoord0 : TEXCOORD0,\n"));
  EXPECT_TRUE(t.isPixelShader);
  EXPECT_EQ(0u, t.reservedWord);
}

TEST(Skeleton, NoDefinitionTableMeansNoLiteralLines) {
  ShaderRecompiler t = Translate(Pixel({I(ExportMov(0, kXYZW, R(1)))}));
  // Literal declarations would stand between the opening brace and r0, so finding the two next to
  // each other shows there are none.
  EXPECT_TRUE(Has(t.out, "\tout float4 oC0 : SV_Target0)\n{\n\tfloat4 r0 = 0.0;\n"));
}

TEST(Skeleton, PixelInputsAndParameterGeneration) {
  ShaderDesc d = Pixel({I(ExportMov(0, kXYZW, R(3)))});
  // The arguments are usage, index and register: TexCoord 2 goes to r3 and Color 1 to r7.
  // Registers set by an input are declared first and must not be declared again among the zeroed
  // ones.
  d.interpolators = {InterpolatorWord(kTexCoord, 2, 3), InterpolatorWord(kColor, 1, 7)};
  // The register number starts at bit 8. As r3 is already declared by its interpolator, a second
  // declaration would not compile, so the interpolator wins.
  d.parameterGen = 2 | 3u << 8;  // names r3, which an interpolator already set
  ShaderRecompiler t = Translate(d);
  const std::string m = MainOf(t);
  EXPECT_TRUE(Has(m, "{\n\tfloat4 r3 = iTexCoord2;\n\tfloat4 r7 = iColor1;\n\tfloat4 r0 = 0.0;\n"));
  EXPECT_FALSE(Has(m, "float4 r3 = float4((iPos"));
  // Now r9 is free and gets the generated value. The sign of its x tells front faces from back
  // faces, and its last two components are the point coordinate.
  d.parameterGen = 2 | 9u << 8;
  t = Translate(d);
  EXPECT_TRUE(Has(t.out, "\tfloat4 r9 = float4((iPos.xy / g_ResolutionScale - 0.5 - g_PixelOrigin) * "
                         "float2(iFace ? 1.0 : -1.0, 1.0), iPointCoord);\n"));
}

TEST(Skeleton, PixelOutputsAndEnding) {
  ShaderDesc d = Pixel({I(ExportMov(1, kXYZW, R(1)))});
  d.outputs = 0x12;  // oC1 and depth
  ShaderRecompiler t = Translate(d);
  EXPECT_TRUE(Has(t.out, "#endif\n,\n\tout float4 oC1 : SV_Target1,\n\tout float oDepth : SV_Depth)\n"));
  // No instruction writes oDepth here, so the declared output alone is enough to set the depth
  // flag.
  EXPECT_EQ(2u, t.flags & 2);
  EXPECT_EQ(0x12u, t.pixelOutputs);
  // The alpha test and blend lines use oC0 although only oC1 is an output. The trim line is given
  // the output's own index, 1 here, and disappears below when no colour is declared.
  EXPECT_TRUE(Has(t.out, "\talphaTest(oC0.w, g_AlphaTestFunc, g_AlphaThreshold);\n\tquelmBlendSkip(oC0);\n"
                         "\toC1 = quelmTrim(oC1, 1u);\n\treturn;\n"));
  // Without any colour bit the first two lines are still written.
  d.outputs = 0;
  t = Translate(d);
  EXPECT_TRUE(Has(t.out, "\talphaTest(oC0.w, g_AlphaTestFunc, g_AlphaThreshold);\n\tquelmBlendSkip(oC0);\n\treturn;\n"));
}

TEST(Skeleton, VertexInputsLocationsAndDuplicates) {
  // Position 0 is fetched twice but declared once, while vertexElements keeps all five entries.
  // Declarations follow the order of first use.
  ShaderDesc d = Vertex({I(Fetch(1, kPosition, 0, 0)), I(Fetch(2, kPosition, 0, 4)),
                         I(Fetch(3, kTexCoord, 11, 8)), I(Fetch(4, kPointSize, 0, 12)), I(Fetch(5, kTexCoord, 4, 16))});
  ShaderRecompiler t = Translate(d);
  EXPECT_TRUE(Has(t.out, "void main(\n\t[[vk::location(0)]] in float4 iPosition0 : POSITION0,\n"
                         "\tin float4 iTexCoord11 : TEXCOORD11,\n\tin float4 iPointSize0 : PSIZE0,\n"
                         "\t[[vk::location(16)]] in float4 iTexCoord4 : TEXCOORD4,\n"
                         "\tin uint iVertexId : SV_VertexID,\n"));
  EXPECT_EQ(5u, t.vertexElements.size());
  // TexCoord 4 to 10 end at location 22, starting from 16. TexCoord 11 is past them and has no
  // location, so its declaration above carries no attribute.
  EXPECT_EQ(-1, pellacor::UsageLocation(kTexCoord, 11));
  EXPECT_EQ(22, pellacor::UsageLocation(kTexCoord, 10));
  EXPECT_EQ(15, pellacor::UsageLocation(2, 0));
}

TEST(Skeleton, VertexOutputsAreZeroedAndRegistersSet) {
  ShaderRecompiler t = Translate(Vertex({I(ExportMov(62, kXYZW, R(1)))}));
  const std::string m = MainOf(t);
  // All outputs are zeroed before the registers are set up, so an output the shader never exports
  // still has a defined value.
  EXPECT_TRUE(Has(m, "\tout float4 oBinormal0 : BINORMAL0,\n\tout float2 oPointCoord : POINTCOORD,\n"
                     "\tout float oPointSize : POINTSIZE)\n{\n\toTexCoord0 = 0.0;\n"));
  EXPECT_TRUE(Has(m, "\toBinormal0 = 0.0;\n\toPointCoord = 0.0;\n\toPointSize = 0.0;\n\n\tfloat4 r0 = 0.0;\n"));
  // The call that fills r0 and r1 from the vertex and instance ids must follow the declarations,
  // or their zero initial values would overwrite it.
  EXPECT_TRUE(Has(m, "\tfloat4 r31 = 0.0;\n\tnorviVertexRegisters(iVertexId, iInstanceId, g_Tessellation, r0, r1);\n"
                     "\tint a0 = 0;\n\tint aL = 0;\n\tbool p0 = false;\n\tfloat ps = 0.0;\n\tfloat lod = 0.0;\n"
                     "\tfloat4 oPts = 0.0;\n\tfloat4 eA = 0.0;\n\tfloat4 eM0 = 0.0;\n"));
  EXPECT_FALSE(Has(m, "float4 r32"));
  EXPECT_FALSE(Has(m, "oKill"));
  // The marker for the kill parameter must be gone from the finished text, also when no kill
  // output is needed.
  EXPECT_FALSE(Has(t.out, "/*norvi kill output*/"));
}

TEST(Skeleton, KillOutputDecidedAfterTheWholeShader) {
  ShaderDesc d;
  d.pixel = false;
  // This ending is written before the translator has met the export to register 63, whose z marks
  // a killed vertex. The signature and both endings must nevertheless agree.
  d.program.exec(kCondExecEnd, {I(ExportMov(62, kXYZW, R(1)))}, 3, true);  // an earlier end
  d.program.exec(kExecEnd, {I(ExportMov(63, kZ, R(2)))});
  ShaderRecompiler t = Translate(d);
  EXPECT_TRUE(t.killOutput);
  EXPECT_TRUE(Has(t.out, "\tout float oPointSize : POINTSIZE\n#ifndef __spirv__\n\t, out float oKill : SV_CullDistance0\n#endif\n)\n"));
  const size_t first = t.out.find("oPointSize = oPts.z != 0.0 ? -1.0 : oPts.x;\n");
  // 0x7FC00000 is a quiet NaN, so a killed vertex gets an invalid position. The point size is set
  // first, to -1 for a killed vertex.
  const size_t kill = t.out.find("\tif (oPts.z != 0.0) oPos = asfloat(0x7FC00000u).xxxx;\n");
  ASSERT_NE(std::string::npos, first);
  ASSERT_NE(std::string::npos, kill);
  EXPECT_LT(first, kill);
  EXPECT_EQ(t.out.find("oPointSize = oPts.z"), first);
  // The second match is the final ending; together with the first it shows that the early one was
  // completed too.
  EXPECT_NE(std::string::npos, t.out.find("oPointSize = oPts.z", first + 1));
  EXPECT_TRUE(Has(t.out, "#else\n\toKill = oPts.z != 0.0 ? -1.0 : 0.0;\n#endif\n"));
}

TEST(Skeleton, VertexInputRowsOfDirectAndMiniFetches) {
  // The expected slot is three per constant plus the selector: 30 * 3 + 1 = 91. The signed flag
  // becomes bit 0 of formatFlags.
  VertexFetchOp full = Fetch(1, kPosition, 0, 3);
  full.constantIndex = 30;
  full.slotSelect = 1;
  full.format = 57;
  full.isSigned = true;
  VertexFetchOp mini = Fetch(2, kNormal, 0, 7, "xyz1");
  mini.mini = true;
  mini.format = 6;
  mini.stride = 99;  // ignored: a mini fetch takes the last full fetch's stride and slot
  ShaderRecompiler t = Translate(Vertex({I(full), I(mini)}));
  ASSERT_EQ(2u, t.vertexInputs.size());
  const auto& a = t.vertexInputs[0];
  EXPECT_EQ(0, a.usage);
  EXPECT_EQ(91, a.slot);
  EXPECT_EQ(57, a.format);
  EXPECT_EQ(1, a.formatFlags);
  EXPECT_EQ(8, a.stride);
  EXPECT_EQ(3, a.offset);
  const auto& b = t.vertexInputs[1];
  // The mini fetch keeps its own usage, format and offset, but its slot 91 and stride 8 come from
  // the full fetch before it.
  EXPECT_EQ(kNormal, b.usage);
  EXPECT_EQ(91, b.slot);
  EXPECT_EQ(6, b.format);
  EXPECT_EQ(8, b.stride);
  EXPECT_EQ(7, b.offset);
  // The digit 1 in the swizzle xyz1 is a constant, so w is written by a line of its own instead of
  // being read from the input.
  EXPECT_TRUE(Has(t.out, "\tr1.xyzw = iPosition0.xyzw;\n\tr2.xyz = iNormal0.xyz;\n\tr2.w = 1.0;\n"));
}

// ---- ALU ----

TEST(Alu, MaximumOfEqualSourcesIsACopy) {
  // A move is a maximum with both sources equal, swizzle included. The minimum after it has
  // different sources and stays a call.
  ShaderRecompiler t = Translate(Pixel({I(Mov(2, kXYZW, R(1, "wzyx"))), I(VectorOp(3, 4, kXY, R(1), R(2)))}));
  EXPECT_TRUE(Has(t.out, "\tr2.xyzw = r1.wzyx;\n\tr4.xy = min(r1.xy, r2.xy);\n"));
}

TEST(Alu, ExportMasksZeroFillAndOne) {
  AluOp a = VectorOp(0, 0, kXYZ, R(1), R(2));
  a.exportData = true;
  a.scalarOpcode = 0;
  // The scalar half writes the one component the vector half leaves out, so xyz and w come from
  // different operations.
  a.scalarMask = kW;
  a.src[2] = R(3);
  ShaderRecompiler t = Translate(Pixel({I(a)}));
  EXPECT_TRUE(Has(t.out, "\toC0.xyz = r1.xyz + r2.xyz;\n\tps = r3.w + r3.x;\n\toC0.w = ps;\n"));
  // Now both masks claim w. On an export such a component becomes 1.0, the vector line keeps only
  // xyz, and the scalar is still computed into ps.
  a.vectorMask = kXYZW;
  t = Translate(Pixel({I(a)}));
  EXPECT_TRUE(Has(t.out, "\toC0.xyz = r1.xyzw + r2.xyzw;\n\tps = r3.w + r3.x;\n\toC0.w = 1.0;\n"));
  // The vector writes x and the scalar w. The zero-fill bit then covers only y and z, which
  // neither operation writes.
  a.vectorMask = kX;
  a.exportZero = true;
  t = Translate(Pixel({I(a)}));
  EXPECT_TRUE(Has(t.out, "\toC0.x = r1.x + r2.x;\n\tps = r3.w + r3.x;\n\toC0.w = ps;\n\toC0.y = 0.0;\n\toC0.z = 0.0;\n"));
}

TEST(Alu, ScalarReadOfTheVectorDestinationComesFirst) {
  AluOp a = VectorOp(0, 5, kX, R(1), R(2));
  a.scalarOpcode = 11;
  a.scalarDest = 6;
  a.scalarMask = kX;
  // Both halves of an instruction read their registers as they were before it. The vector would
  // overwrite r5.x, so the scalar is computed first, and its register is written only after both.
  a.src[2] = R(5, "xxxx");
  ShaderRecompiler t = Translate(Pixel({I(a)}));
  EXPECT_TRUE(Has(t.out, "\tps = frac(r5.x);\n\tr5.x = r1.x + r2.x;\n\tr6.x = ps;\n"));
  a.src[2] = R(5, "yyyy");  // reads r5.y, not written
  t = Translate(Pixel({I(a)}));
  EXPECT_TRUE(Has(t.out, "\tr5.x = r1.x + r2.x;\n\tps = frac(r5.y);\n\tr6.x = ps;\n"));
}

TEST(Alu, ConstantsReadAndLiteralMasks) {
  ShaderDesc d = Pixel({I(VectorOp(0, 1, kXYZW, C(7), C(12, "xyzw", false, true)))});
  ShaderRecompiler t = Translate(d);
  // A read relative to aL can reach any of the 256 constants, so all eight 32-bit words of the
  // mask are full, not just the bit of c7.
  for (uint32_t w : t.readFloatConstants) EXPECT_EQ(0xFFFFFFFFu, w);
  EXPECT_TRUE(Has(t.out, "r1.xyzw = g_C(7).xyzw + g_C(12 + aL).xyzw;"));
  d = Pixel({I(VectorOp(0, 1, kXYZW, C(7), C(9)))});
  d.definitionTable = true;
  // Pixel constants are numbered from 256 in the definition table, so this defines c9. As a
  // literal it is not read from the buffer, which leaves bit 7 of word 0 alone.
  d.floatDefinitions = {{256 + 9, {F(1.0f), F(2.0f), F(3.0f), F(4.0f)}}};
  t = Translate(d);
  EXPECT_TRUE(Has(t.out, "r1.xyzw = g_C(7).xyzw + c9.xyzw;"));
  EXPECT_EQ(1u << 7, t.readFloatConstants[0]);
  for (int i = 1; i < 8; ++i) EXPECT_EQ(0u, t.readFloatConstants[i]);
}

TEST(Alu, NamedConstantsAndRelativeA0) {
  ShaderDesc d = Pixel({I(VectorOp(1, 1, kXYZW, C(5), C(9, "xyzw", false, true)))});
  // The first program is dropped, leaving only the pixel and output settings of the helper.
  // Otherwise the clause added below would come after an old one.
  d.program = Program();
  AluOp a = VectorOp(1, 1, kXYZW, C(5), C(9, "xyzw", false, true));
  // The bit applies to the instruction, not to one operand: its relative source uses a0, while the
  // next instruction, without the bit, uses aL.
  a.relativeA0 = true;
  d.program.exec(kExecEnd, {I(a), I(VectorOp(0, 2, kXYZW, C(5, "xyzw", false, true), R(1)))});
  // Each entry gives name, register set, first register and count. The array starts at c8, so c9
  // plus a0 becomes element 9 - 8 = 1. The name g_Scale covers one register only and cannot be
  // indexed, so the relative read of c5 keeps the plain form.
  d.constants = {{"g_Scale", 2, 5, 1}, {"g_Array", 2, 8, 3}};
  ShaderRecompiler t = Translate(d);
  EXPECT_TRUE(Has(t.out, "#define g_Scale g_C(5)\n#define g_Array(INDEX) g_C(8 + (INDEX))\n\n"));
  EXPECT_TRUE(Has(t.out, "r1.xyzw = g_Scale.xyzw * g_Array(1 + a0).xyzw;"));
  EXPECT_TRUE(Has(t.out, "r2.xyzw = g_C(5 + aL).xyzw + r1.xyzw;"));
}

TEST(Alu, DepthIsOneComponent) {
  // oDepth is a single float, so the xy mask is cut to x, and only the first swizzle letter, z, is
  // used.
  ShaderDesc d = Pixel({I(ExportMov(61, kXY, R(1, "zzzz")))});
  d.outputs = 0x11;
  ShaderRecompiler t = Translate(d);
  EXPECT_TRUE(Has(t.out, "\toDepth.x = r1.z;\n"));
  EXPECT_FALSE(Has(t.out, "oDepth.xy"));
  EXPECT_EQ(2u, t.flags & 2);
}

TEST(Alu, PredicatedInstructionWithNothingToWrite) {
  // With the pass on, the empty block would become bare braces and a boolean. Switched off, it
  // keeps the if that this test reads.
  ScopedEnv off("QUELM_NORVI_PRED_SELECT", "0");
  AluOp a = VectorOp(0, 1, 0, R(1), R(2));
  a.predicated = true;
  a.predicateCondition = false;
  ShaderRecompiler t = Translate(Pixel({I(a)}));
  EXPECT_TRUE(Has(t.out, "\n\tif (!p0)\n\t{\n\t}\n"));
}

TEST(Alu, KillsSetTheFlag) {
  ShaderRecompiler t = Translate(Pixel({I(VectorOp(25, 0, 0, R(1), R(2))), I(ScalarOp(36, 0, 0, R(3)))}));
  EXPECT_EQ(1u, t.flags & 1);
  // With an empty write mask the vector kill compares only x, not all four components.
  EXPECT_TRUE(Has(t.out, "\tclip(select(any(r1.x > r2.x), -1.0, 1.0));\n"));
  EXPECT_TRUE(Has(t.out, "\tps = r3.w > 0.0;\n\tclip(select(ps != 0.0, -1.0, 1.0));\n"));
}

TEST(Alu, PredicateSetsAndAddressLoads) {
  // Scalar operations take their first operand from the w place of the swizzle. With xyzz that
  // place holds z, so r4.z is loaded into a0 and r4.x is the second operand.
  ShaderRecompiler t = Translate(Pixel({I(VectorOp(21, 2, kX, R(1, "wwww"), R(2, "xxxx"))), I(ScalarOp(32, 3, kX, R(4))),
                                        I(ScalarOp(24, 3, kY, R(4, "xyzz"))), I(VectorOp(29, 5, kXYZW, R(6), R(7)))}));
  EXPECT_TRUE(Has(t.out, "\tp0 = r1.w == 0.0 && r2.x != 0.0;\n\tr2.x = p0 ? 0.0 : r1.w + 1.0;\n"));
  EXPECT_TRUE(Has(t.out, "\tp0 = r4.w - 1.0 <= 0.0;\n\tps = select(p0, 0.0, r4.w - 1.0);\n\tr3.x = ps;\n"));
  // Scalar opcode 24 only floors, whereas vector opcode 29 below adds 0.5 first and so rounds.
  // Both clamp to -256 to 255.
  EXPECT_TRUE(Has(t.out, "\tps = max(r4.z, r4.x);\n\ta0 = (int)clamp(floor(r4.z), -256.0, 255.0);\n\tr3.y = ps;\n"));
  // The address is loaded before the destination is written, so it sees the old value even if the
  // two are the same register.
  EXPECT_TRUE(Has(t.out, "\ta0 = (int)clamp(floor(r6.w + 0.5), -256.0, 255.0);\n\tr5.xyzw = max(r6.xyzw, r7.xyzw);\n"));
}

TEST(Alu, ScalarConstantOperations) {
  AluOp a = ScalarOp(44, 2, kX, C(9, "xyzw"));
  a.scalarConstantRegister = 6;
  a.src[2].swizzle = "zyxy";  // constant at w letter, register at x letter
  ShaderRecompiler t = Translate(Pixel({I(a)}));
  EXPECT_TRUE(Has(t.out, "\tps = g_C(9).y + r6.z;\n"));
  a.scalarConstantRegister = 5;  // odd: the opcode's low bit carries bit 0
  // 5 is 101 in binary. Its lowest bit shares the opcode field, so multiply, 42, is encoded as 43,
  // and the translator has to split the two again.
  a.scalarOpcode = 42;
  t = Translate(Pixel({I(a)}));
  EXPECT_TRUE(Has(t.out, "\tps = g_C(9).y * r5.z;\n"));
}

TEST(Alu, StreamConstantsAndUnnamedExports) {
  // The last source of a write to eA (register 32) names the stream constant. For c250 that is bit
  // 250 % 32 = 26 of word 250 / 32 = 7.
  AluOp address = VectorOp(11, 32, kXYZW, R(0, "xxxx"), C(251), C(250));
  address.exportData = true;
  ShaderRecompiler t = Translate(Vertex({I(address), I(ExportMov(33, kXYZW, R(1)))}));
  EXPECT_EQ(1u << (250 % 32), t.streamConstants[250 / 32]);
  EXPECT_TRUE(Has(t.out, "\teA.xyzw = r0.xxxx * g_C(251).xyzw + g_C(250).xyzw;\n"));
  EXPECT_TRUE(Has(t.out, "\teM0.xyzw = r1.xyzw;\n\tmemExport(eA, eM0, 0, g_MemExportStream(0), g_MemExportStream(1), "
                         "g_MemExportStream(2), g_MemExportStream(3));\n"));
  testing::internal::CaptureStderr();
  // A plain move into eA names no stream constant. It is reported and leaves the mask empty, yet
  // the assignment is still written.
  AluOp notStream = ExportMov(32, kXYZW, R(3));
  t = Translate(Vertex({I(notStream), I(ExportMov(5, kXYZW, R(3)))}));
  const std::string messages = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Has(messages, "eA not written from a stream constant register (opcode 2)\n"));
  EXPECT_TRUE(Has(messages, "export to register 5 that no interpolator names"));
  EXPECT_TRUE(Has(t.out, "\teA.xyzw = r3.xyzw;\n"));
  for (uint32_t w : t.streamConstants) EXPECT_EQ(0u, w);
}

TEST(Alu, OpcodesOutsideTheInstructionSetAreMalformed) {
  const Assembled vector = Assemble(Pixel({I(VectorOp(30, 1, kX, R(1), R(2)))}));
  ShaderRecompiler t;
  EXPECT_FALSE(t.recompile(vector.bytes.data(), vector.bytes.size(), ""));
  EXPECT_TRUE(Has(t.error(), "vector opcode 30"));
  // A failed translation leaves no partial text for a caller to use by mistake.
  EXPECT_TRUE(t.out.empty());
  // Without a write the opcode writes nothing and is accepted.
  const Assembled noWrite = Assemble(Pixel({I(VectorOp(31, 1, 0, R(1), R(2)))}));
  ShaderRecompiler u;
  EXPECT_TRUE(u.recompile(noWrite.bytes.data(), noWrite.bytes.size(), ""));
  const Assembled scalar = Assemble(Pixel({I(ScalarOp(41, 1, kX, R(1)))}));
  ShaderRecompiler v;
  EXPECT_FALSE(v.recompile(scalar.bytes.data(), scalar.bytes.size(), ""));
  EXPECT_TRUE(Has(v.error(), "scalar opcode 41"));
}

TEST(Alu, R0WriteEndsRawVertexIndexReads) {
  VertexFetchOp f = Fetch(2, kPosition, 0, 0);
  // A declared input is read by the raw vertex index, which r0.x holds at the start. After a write
  // to r0.x that no longer matches, so the fetch goes to memory with r0.x as its index.
  ShaderRecompiler t = Translate(Vertex({I(Mov(0, kX, R(1))), I(f)}));
  EXPECT_TRUE(t.r0Written);
  EXPECT_TRUE(Has(t.out, "\tr2.xyzw = vfetchMemory(g_VertexFetchSlot(95), r0.x, false, 0, 8, 38, false, false, false, 0).xyzw;\n"));
  // The mask starts at slot 64, so slot 95 is bit 31.
  EXPECT_EQ(1u << 31, t.memoryFetchSlots);
  t = Translate(Vertex({I(Mov(0, kY, R(1))), I(f)}));  // r0.y leaves r0.x alone
  EXPECT_FALSE(t.r0Written);
  EXPECT_TRUE(Has(t.out, "\tr2.xyzw = iPosition0.xyzw;\n"));
}

// ---- Fetches ----

TEST(Fetch, ConflictingSecondReadUsesMemory) {
  // One input can stand for only one place in the vertex. The first fetch binds Normal 0 to offset
  // 4, so the one at offset 6 has to read memory and adds no row.
  ShaderRecompiler t = Translate(Vertex({I(Fetch(1, kNormal, 0, 4)), I(Fetch(2, kNormal, 0, 6))}));
  EXPECT_TRUE(Has(t.out, "\tr1.xyzw = iNormal0.xyzw;\n\tr2.xyzw = vfetchMemory(g_VertexFetchSlot(95), r0.x, false, 6, 8"));
  EXPECT_EQ(1u, t.vertexInputs.size());
}

TEST(Fetch, SixteenBoundInputsAndAFallback) {
  std::vector<Instruction> fetches;
  // The first sixteen fetches use TexCoord 0 to 15 and the last one Color 0. All are indexed by r3
  // instead of the vertex index, and each has its own offset, so the rows can be told apart.
  for (uint32_t k = 0; k < 17; ++k) {
    VertexFetchOp f = Fetch(1, k < 16 ? kTexCoord : kColor, k < 16 ? k : 0, int32_t(k));
    f.stride = 0;
    f.sourceRegister = 3;
    fetches.push_back(I(f));
  }
  ShaderDesc d;
  d.pixel = false;
  // Clauses take six fetches each, so 17 are split into 6, 6 and 5. At i = 12, 12 + 6 passes the
  // end, and that clause ends the shader.
  for (size_t i = 0; i < fetches.size(); i += 6)
    d.program.exec(i + 6 >= fetches.size() ? kExecEnd : kExec,
                   std::vector<Instruction>(fetches.begin() + i, fetches.begin() + std::min(fetches.size(), i + 6)));
  testing::internal::CaptureStderr();
  ShaderRecompiler t = Translate(d);
  const std::string messages = testing::internal::GetCapturedStderr();
  // The comparison covers all captured output, so exactly one fetch may complain: the one numbered
  // 16, counting from 0. It falls back to the plain input but still gets its row.
  EXPECT_EQ("vfetch by computed index from bound input 16 beyond the 16 described\n", messages);
  EXPECT_TRUE(Has(t.out, "\tr1.xyzw = vfetchBound(g_BoundFetch(15), g_VertexFetchSlot(g_BoundFetch(15).x), r3.x, false, false, 0).xyzw;\n"));
  EXPECT_TRUE(Has(t.out, "\tr1.xyzw = iColor0.xyzw;\n"));
  ASSERT_EQ(17u, t.vertexInputs.size());
  // Flag 4 marks a row that is read through a bound fetch; the fallback row lacks it.
  EXPECT_EQ(4, t.vertexInputs[15].formatFlags);
  EXPECT_EQ(0, t.vertexInputs[16].formatFlags);
  EXPECT_EQ(16, t.vertexInputs[16].offset);
}

TEST(Fetch, ConstantsOnlyDestination) {
  ShaderRecompiler t = Translate(Vertex({I(Fetch(4, kPosition, 0, 0, "01__"))}));
  EXPECT_TRUE(Has(t.out, "\n\tr4.x = 0.0;\n\tr4.y = 1.0;\n"));
  // No component comes from the data, so no assignment with an empty mask may be written. The
  // input is still listed.
  EXPECT_FALSE(Has(t.out, "r4. ="));
  EXPECT_EQ(1u, t.vertexInputs.size());
}

TEST(Fetch, MemoryFetchBelowTheFetchRange) {
  VertexFetchOp f = Fetch(1, kPosition, 0, 0);
  f.element.reset();
  // The slot is 1 * 3 + 1 = 4, below the first vertex slot. The fetch is reported and sets no bit
  // in the mask, but its line is still written.
  f.constantIndex = 1;
  f.slotSelect = 1;
  testing::internal::CaptureStderr();
  ShaderRecompiler t = Translate(Vertex({I(f)}));
  EXPECT_EQ("vfetch from constant 4 outside the vertex fetch range\n", testing::internal::GetCapturedStderr());
  EXPECT_EQ(0u, t.memoryFetchSlots);
  EXPECT_TRUE(Has(t.out, "vfetchMemory(g_VertexFetchSlot(4), r0.x,"));
}

// Dimensions 0 to 3 are 1D, 2D, 3D and cube. The source swizzle gives one letter per coordinate,
// and an underscore in the destination leaves that component alone.
TextureFetchOp Tex(uint32_t opcode, uint32_t dimension, std::string_view source, std::string_view dest = "xyzw") {
  TextureFetchOp t;
  t.opcode = opcode;
  t.destRegister = 2;
  t.sourceRegister = 1;
  t.constantIndex = 3;
  t.dimension = dimension;
  t.sourceSwizzle = std::string(source);
  t.destSwizzle = std::string(dest);
  return t;
}

TEST(Fetch, TextureForms) {
  TextureFetchOp texel = Tex(1, 1, "zy", "wzy_");
  texel.texelCoordinates = true;
  // Offsets count half texels: 1 becomes 0.5, -3 becomes -1.5 and, for the 3D fetch below, 15
  // becomes 7.5.
  texel.offset[0] = 1;
  texel.offset[1] = -3;
  TextureFetchOp cube = Tex(1, 3, "xyw");
  // The texel flag has no effect on a cube fetch: the expected text passes the coordinates without
  // a conversion.
  cube.texelCoordinates = true;
  TextureFetchOp line = Tex(1, 0, "w", "x___");
  // Setting the level only writes the variable lod. It must come before the 3D fetch, which reads
  // that variable because of useSetLod.
  TextureFetchOp setLod = Tex(24, 1, "w");
  setLod.predicated = true;
  TextureFetchOp withLod = Tex(1, 2, "xyz");
  withLod.useSetLod = true;
  withLod.offset[2] = 15;
  ShaderDesc d = Pixel({I(texel), I(cube), I(line), I(setLod), I(withLod), I(Tex(19, 1, "xy", "xy__"))});
  // The first clause already has six instructions, so the seventh goes into a second one.
  d.program.exec(kExecEnd, {I(Tex(17, 3, "xyz", "x___"))});
  d.constants = {{"Env", 3, 3, 1}};
  ShaderRecompiler t = Translate(d);
  EXPECT_TRUE(Has(t.out, "\tr2.xyz = tfetch2D(Env_Texture2DDescriptorIndex, Env_SamplerDescriptorIndex, "
                         "texelToUV2D(Env_Texture2DDescriptorIndex, r1.zy), float2(0.5, -1.5)).wzy;\n"));
  EXPECT_TRUE(Has(t.out, "\tr2.xyzw = tfetchCube(Env_TextureCubeDescriptorIndex, Env_SamplerDescriptorIndex, r1.xyw, cubeMapData).xyzw;\n"));
  // A 1D texture is sampled as a 2D one, with the missing coordinate fixed at 0.5.
  EXPECT_TRUE(Has(t.out, "\tr2.x = tfetch2D(Env_Texture2DDescriptorIndex, Env_SamplerDescriptorIndex, float2(r1.w, 0.5), float2(0, 0.0)).x;\n"));
  EXPECT_TRUE(Has(t.out, "\tif (p0) lod = r1.w;\n"));
  EXPECT_TRUE(Has(t.out, "\tr2.xyzw = tfetch3DLevel(Env_Texture3DDescriptorIndex, Env_SamplerDescriptorIndex, r1.xyz, float3(0, 0, 7.5), lod).xyzw;\n"));
  EXPECT_TRUE(Has(t.out, "\tr2.xy = getWeights2D(Env_Texture2DDescriptorIndex, Env_SamplerDescriptorIndex, r1.xy, float2(0, 0)).xy;\n"));
  EXPECT_TRUE(Has(t.out, "\tr2.x = getCompTexLodCube(Env_TextureCubeDescriptorIndex, Env_SamplerDescriptorIndex, r1.xyz, cubeMapData).x;\n"));
  // All the fetches use constant 3, so a single bit is set however often it is read.
  EXPECT_EQ(1u << 3, t.textureFetchConstants);
}

TEST(Fetch, VertexTexturesUseLevelFormsAndSkipLodQueries) {
  ShaderRecompiler t = Translate(Vertex({I(Tex(1, 1, "xy")), I(Tex(17, 1, "xy")), I(Tex(1, 1, "xy", "x___"))}));
  // Vertex shaders have no screen derivatives to choose a level from, so the fetch names level
  // 0.0, and a query for the computed level writes nothing.
  EXPECT_TRUE(Has(t.out, "\tr2.xyzw = tfetch2DLevel(s3_Texture2DDescriptorIndex, s3_SamplerDescriptorIndex, r1.xy, float2(0, 0), 0.0).xyzw;\n"));
  EXPECT_FALSE(Has(t.out, "getCompTexLod2D(s3"));
}

// ---- Constants ----

TEST(Constants, DefaultSamplerNamesAndBuffers) {
  ShaderDesc d = Pixel({I(ExportMov(0, kXYZW, R(1)))});
  // Without a constant table all 32 samplers get default names. Indices are four bytes each, so
  // the four tables start 128 bytes apart and the last entry is at 384 + 31 * 4 = 508.
  d.constantTable = false;
  ShaderRecompiler t = Translate(d);
  EXPECT_TRUE(Has(t.out, "#define s0_Texture2DDescriptorIndex NORVI_SHARED_UINT(0)\n#define s0_Texture3DDescriptorIndex NORVI_SHARED_UINT(128)\n"
                         "#define s0_TextureCubeDescriptorIndex NORVI_SHARED_UINT(256)\n#define s0_SamplerDescriptorIndex NORVI_SHARED_UINT(384)\n"));
  EXPECT_TRUE(Has(t.out, "#define s31_SamplerDescriptorIndex NORVI_SHARED_UINT(508)\n\n#else\n\n"
                         "cbuffer PixelShaderConstants : register(b1, space4)\n{\n\tfloat4 g_CArr[256] : packoffset(c0);\n};\n\n"));
  // Four indices share one register, so number 5 is component y of register 1. The tables follow
  // each other every eight registers: c1, c9, c17 and c25.
  EXPECT_TRUE(Has(t.out, "\tuint s5_Texture2DDescriptorIndex : packoffset(c1.y);\n\tuint s5_Texture3DDescriptorIndex : packoffset(c9.y);\n"
                         "\tuint s5_TextureCubeDescriptorIndex : packoffset(c17.y);\n\tuint s5_SamplerDescriptorIndex : packoffset(c25.y);\n"));
  EXPECT_TRUE(Has(t.out, "\tDEFINE_SHARED_CONSTANTS();\n};\n\n#endif\n\n\n#ifndef __spirv__\n"));
}

TEST(Constants, PixelBooleanAndNamedSampler) {
  // The specialisation pass would replace BOOL_BIT with its own macros, so it is off while the
  // plain definition is checked.
  ScopedEnv off("QUELM_NORVI_BOOL_SPEC", "0");
  ShaderDesc d = Pixel({I(ExportMov(0, kXYZW, R(1)))});
  d.constants = {{"g_Flag", 0, 5, 1}, {"Shadow", 3, 2, 1}, {"g_Int", 1, 0, 1}};
  ShaderRecompiler t = Translate(d);
  // Booleans of pixel shaders start at 128 in this table, so register 5 is bit 133.
  EXPECT_TRUE(Has(t.out, "#endif\n\n#define g_Flag BOOL_BIT(133)\n\n#ifndef"));
  EXPECT_TRUE(Has(t.out, "#define Shadow_Texture3DDescriptorIndex NORVI_SHARED_UINT(136)\n"));
  EXPECT_TRUE(Has(t.out, "cbuffer VertexShaderConstants") == false);
  EXPECT_EQ("g_Flag", t.boolConstants.at(133));
}

TEST(Constants, LiteralDefinitions) {
  ShaderDesc d = Pixel({I(ExportMov(0, kXYZW, R(1)))});
  d.definitionTable = true;
  // The row for c20 mixes forms: only 0.1 is read from the buffer, the other components stay
  // inline. The six values from c21 on fill c21 and half of c22, whose rest becomes zero.
  d.floatDefinitions = {{256 + 20, {F(1.0f), F(0.1f), F(0.0f), F(-2.0f)}},
                        {256 + 21, {F(1.0f), F(2.0f), F(3.0f), F(4.0f), F(5.0f), F(6.0f)}},
                        {256 + 30, {F(0.5f), F(0.25f), F(1.0f), F(1.0f)}}};
  // Integer definitions count four entries per register, so offset 12 is i3. Each word packs four
  // signed bytes, lowest first: the first gives 10, 0, 1, 0 and the second four times -1, for i4.
  d.intDefinitions = {{8992 + 12, {10u | 0u << 8 | 1u << 16, 0xFFFFFFFFu}}};
  ShaderRecompiler t = Translate(d);
  EXPECT_TRUE(Has(t.out, "{\n\tfloat4 c20 = float4(asfloat(0x3F800000u), g_C(20).y, asfloat(0x0u), asfloat(0xC0000000u));\n"
                         "\tfloat4 c21 = asfloat(uint4(0x3F800000, 0x40000000, 0x40400000, 0x40800000));\n"
                         "\tfloat4 c22 = asfloat(uint4(0x40A00000, 0x40C00000, 0x0, 0x0));\n"
                         "\tfloat4 c30 = asfloat(uint4(0x3F000000, 0x3E800000, 0x3F800000, 0x3F800000));\n"
                         "\tint4 i3 = int4(10, 0, 1, 0);\n\tint4 i4 = int4(-1, -1, -1, -1);\n\n"));
  // Only c20 has a component kept in the buffer, so it alone is listed with its values. The index
  // list holds all four literals: c20, c21, c22 and c30.
  ASSERT_EQ(1u, t.literals.size());
  EXPECT_EQ((std::array<uint32_t, 5>{20, F(1.0f), F(0.1f), 0, F(-2.0f)}), t.literals[0]);
  EXPECT_EQ(4u, t.literalIndices.size());
}

// Runs in a child process (the switch is read once per process).
int LiteralsOffChild() {
  // This must come before the first translation in the process, after which the switch is no
  // longer read.
  setenv("QUELM_NORVI_LITERALS_CBUF", "0", 1);
  ShaderDesc d = Pixel({I(ExportMov(0, kXYZW, R(1)))});
  d.definitionTable = true;
  d.floatDefinitions = {{256 + 20, {F(1.0f), F(0.1f), F(0.0f), F(-2.0f)}}};
  const Assembled a = Assemble(d);
  ShaderRecompiler t;
  const bool ok = t.recompile(a.bytes.data(), a.bytes.size(), "");
  const bool inlined = Has(t.out, "\tfloat4 c20 = asfloat(uint4(0x3F800000, 0x3DCCCCCD, 0x0, 0xC0000000));\n");
  return ok && inlined && t.literals.empty() ? 0 : 1;
}

TEST(Constants, LiteralsSwitchOffKeepsEveryLiteralInline) {
  // This style starts the test program anew for the child instead of continuing a fork, so no
  // earlier test in that process has already read the switch. It has to be set before EXPECT_EXIT.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(LiteralsOffChild()), ::testing::ExitedWithCode(0), "");
}

// ---- Control flow ----

TEST(ControlFlow, EmptyMicrocodeIsAnEmptyStructuredBody) {
  ShaderDesc d;
  d.pixel = true;
  d.outputs = 0;
  ShaderRecompiler t = Translate(d);
  // Nothing ends the shader, so the closing brace follows the declarations directly, without the
  // alpha test or a return.
  EXPECT_TRUE(Has(t.out, "\tCubeMapData cubeMapData = (CubeMapData)0;\n\n}"));
}

TEST(ControlFlow, SeventhInstructionIsAlu) {
  std::vector<Instruction> body;
  for (uint32_t k = 0; k < 6; ++k) body.push_back(I(Mov(1 + k, kXYZW, R(0))));
  // The six moves before it write r1 to r6. This one sits past them and must still be decoded as
  // an ALU instruction, not as a fetch.
  body.push_back(I(Mov(9, kX, R(0, "yyyy"))));
  ShaderRecompiler t = Translate(Pixel(body));
  EXPECT_TRUE(Has(t.out, "\tr9.x = r0.y;\n"));
}

TEST(ControlFlow, LoopsNestAndReuseDepths) {
  ShaderDesc d = Pixel({});
  d.program = Program();
  // Targets are positions in the control-flow list. A start names the entry after its end and an
  // end the one after its start: the first loop occupies entries 0 to 2, so its start names 3 and
  // its end 1.
  d.program.raw(CfLoopStart(0, 3));
  d.program.exec(kExec, {I(Mov(1, kXYZW, R(2)))});
  d.program.raw(CfLoopEnd(0, 1));
  d.program.raw(CfLoopStart(2, 8));
  d.program.raw(CfLoopStart(3, 7));
  d.program.exec(kExec, {I(Mov(1, kXYZW, R(2)))});
  // A predicated loop end leaves the loop early when p0 has the given value; false gives the
  // negated test at the end of the body.
  d.program.raw(CfLoopEnd(3, 5, true, false));
  d.program.raw(CfLoopEnd(2, 4));
  d.program.exec(kExecEnd, {I(ExportMov(0, kXYZW, R(1)))});
  ShaderRecompiler t = Translate(d);
  // The loop constant supplies count, start and step in x, y and z. Variable names come from the
  // nesting depth, so the second outer loop reuses aLSaved0; the braces around each loop keep the
  // two apart. The old aL comes back after the loop.
  EXPECT_TRUE(Has(t.out, "\n\t{\n\t\tint aLSaved0 = aL;\n\t\taL = i0.y;\n\t\tfor (int loopIteration0 = 0; loopIteration0 < i0.x; "
                         "loopIteration0++, aL += i0.z)\n\t\t{\n\t\t\tr1.xyzw = r2.xyzw;\n\t\t}\n\t\taL = aLSaved0;\n\t}\n"
                         "\t{\n\t\tint aLSaved0 = aL;\n\t\taL = i2.y;\n"));
  EXPECT_TRUE(Has(t.out, "\t\t\t{\n\t\t\t\tint aLSaved1 = aL;\n\t\t\t\taL = i3.y;\n"));
  EXPECT_TRUE(Has(t.out, "\t\t\t\t\tr1.xyzw = r2.xyzw;\n\t\t\t\t\tif (!p0) break;\n\t\t\t\t}\n\t\t\t\taL = aLSaved1;\n\t\t\t}\n"));
}

ShaderDesc WithCf(std::vector<uint64_t> raw) {
  ShaderDesc d = Pixel({});
  d.program = Program();
  // This clause is entry 0, so the raw entries start at 1 and the ending clause follows them. Jump
  // targets in the tests below count from there.
  d.program.exec(kExec, {I(Mov(1, kXYZW, R(2)))});
  for (uint64_t r : raw) d.program.raw(r);
  d.program.exec(kExecEnd, {I(ExportMov(0, kXYZW, R(1)))});
  return d;
}

TEST(ControlFlow, ShapesThatForceTheProgramCounterLoop) {
  // Structured text needs paired loops and jumps that go forward inside the region. Each entry
  // breaks one of these rules: an end without a start, a start without an end, then three
  // unsuitable jumps.
  const bool pc[] = {
      Has(Translate(WithCf({CfLoopEnd(0, 1)})).out, "switch (pc)"),
      Has(Translate(WithCf({CfLoopStart(0, 1)})).out, "switch (pc)"),
      Has(Translate(WithCf({CfJump(1, false, true, true, 0, false)})).out, "switch (pc)"),  // target before it
      Has(Translate(WithCf({CfJump(3, false, true, true, 0, true)})).out, "switch (pc)"),   // direction bit
      Has(Translate(WithCf({CfJump(9, false, true)})).out, "switch (pc)"),                  // out of the region
  };
  for (bool b : pc) EXPECT_TRUE(b);
  // The counterpart: this jump goes forward over the ending clause, entry 2, and stays an ordinary
  // if block.
  EXPECT_FALSE(Has(Translate(WithCf({CfJump(3, false, true)})).out, "switch (pc)"));
}

TEST(ControlFlow, ProgramCounterLoopText) {
  ShaderRecompiler t = Translate(WithCf({CfSimple(kCondCall), CfJump(0, true)}));
  // Cases fall through in program order, so the conditional call at entry 1 leaves just an empty
  // label. The jump at entry 2 sets pc and uses continue, which passes over the break behind the
  // switch.
  EXPECT_TRUE(Has(t.out, "\n\tuint pc = 0;\n\twhile (true)\n\t{\n\t\tswitch (pc)\n\t\t{\n\t\tcase 0:\n\t\t\tr1.xyzw = r2.xyzw;\n"
                         "\t\tcase 1:\n\t\tcase 2:\n\t\t\tpc = 0;\n\t\t\tcontinue;\n\t\tcase 3:\n"));
  EXPECT_TRUE(Has(t.out, "\t\t\treturn;\n") == false);
  // A break inside the switch leaves only the switch. The one after it leaves the loop, which is
  // how this form ends without a return.
  EXPECT_TRUE(Has(t.out, "\t\t\tbreak;\n\t\t\tbreak;\n\t\t}\n\t\tbreak;\n\t}\n}"));
}

TEST(ControlFlow, ConditionalJumpNegationPerForm) {
  // The jump is taken when the boolean is true, so the code it skips runs under the negated test.
  // The index 9 is used as it stands, without the 128 added to names from the constant table.
  ShaderDesc d = WithCf({CfJump(3, false, false, true, 9)});
  ShaderRecompiler t = Translate(d);
  EXPECT_TRUE(Has(t.out, "\tr1.xyzw = r2.xyzw;\n\tif (!QUELM_BOOL_9)\n\t{\n\t\toC0.xyzw = r1.xyzw;\n"));
}

TEST(ControlFlow, DeepNestingFallsBackToTheProgramCounterLoop) {
  std::vector<uint64_t> jumps;
  const uint32_t depth = 300;
  // Every jump goes forward to the ending clause, entry 301, so each alone could be structured.
  // But each would open a block around all that follows, 300 deep, and that depth alone forces the
  // other form.
  for (uint32_t k = 0; k < depth; ++k) jumps.push_back(CfJump(depth + 1, false, true));
  ShaderRecompiler t = Translate(WithCf(jumps));
  EXPECT_TRUE(Has(t.out, "switch (pc)"));
}

}  // namespace
