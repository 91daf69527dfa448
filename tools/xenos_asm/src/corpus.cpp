// The hand-assembled corpus (see corpus.h). Register conventions of these
// shaders: vertex shaders read the vertex index in r0.x; pixel shaders get
// their interpolators in r0 and up.
#include "xenos_asm/corpus.h"

namespace xenos_asm {
namespace {

// Usage codes.
constexpr uint32_t kPosition = 0, kBlendWeight = 1, kNormal = 3, kPointSize = 4, kTexCoord = 5,
                   kTangent = 6, kColor = 10, kFog = 11;
// Export registers.
constexpr uint32_t kOPos = 62, kOPts = 63, kEA = 32, kEM0 = 33, kODepth = 61;
constexpr uint32_t kX = 1, kY = 2, kZ = 4, kW = 8, kXY = 3, kXYZ = 7, kXYZW = 15;

VertexFetchOp Fetch(uint32_t dest, uint32_t usage, uint32_t index, uint32_t format, int32_t offset,
                    std::string_view swizzle = "xyzw", bool mini = false) {
  VertexFetchOp f;
  f.destRegister = dest;
  f.format = format;
  f.offset = offset;
  f.stride = 8;
  f.destSwizzle = std::string(swizzle);
  f.mini = mini;
  f.element = std::make_pair(usage, index);
  return f;
}

TextureFetchOp Tex(uint32_t dest, uint32_t source, uint32_t sampler, uint32_t dimension,
                   std::string_view sourceSwizzle = "xyz", std::string_view destSwizzle = "xyzw") {
  TextureFetchOp t;
  t.destRegister = dest;
  t.sourceRegister = source;
  t.constantIndex = sampler;
  t.dimension = dimension;
  t.sourceSwizzle = std::string(sourceSwizzle);
  t.destSwizzle = std::string(destSwizzle);
  return t;
}

// oPos = transform of r1 by the constant array c0-c3 (named g_WorldViewProj).
std::vector<Instruction> Transform(uint32_t source, uint32_t scratch) {
  return {I(VectorOp(15, scratch, kX, R(source), C(0))), I(VectorOp(15, scratch, kY, R(source), C(1))),
          I(VectorOp(15, scratch, kZ, R(source), C(2))), I(VectorOp(15, scratch, kW, R(source), C(3))),
          I(ExportMov(kOPos, kXYZW, R(scratch)))};
}

ShaderDesc VertexBase() {
  ShaderDesc d;
  d.pixel = false;
  d.constants = {{"g_WorldViewProj", 2, 0, 4}};
  d.interpolators = {InterpolatorWord(kTexCoord, 0, 0), InterpolatorWord(kColor, 0, 1)};
  return d;
}

ShaderDesc PixelBase() {
  ShaderDesc d;
  d.pixel = true;
  d.interpolators = {InterpolatorWord(kTexCoord, 0, 0), InterpolatorWord(kColor, 0, 1)};
  d.outputs = 1;
  return d;
}

// ---------------------------------------------------------------------------

// The colour is fetched as its declaration gives it: a D3DCOLOR element's
// swizzle already makes it red, green, blue, alpha.
// `extra` follows the fetches in their exec.
ShaderDesc VsBasic(const std::vector<Instruction>& extra = {}) {
  ShaderDesc d = VertexBase();
  std::vector<Instruction> fetches = {I(Fetch(1, kPosition, 0, 57, 0, "xyz1")),
                                      I(Fetch(2, kTexCoord, 0, 37, 3, "xy01", true)),
                                      I(Fetch(3, kColor, 0, 6, 5, "xyzw", true))};
  fetches.insert(fetches.end(), extra.begin(), extra.end());
  d.program.exec(kExec, fetches);
  std::vector<Instruction> body = Transform(1, 4);
  body.push_back(I(ExportMov(0, kXYZW, R(2))));
  body.push_back(I(ExportMov(1, kXYZW, R(3))));
  d.program.exec(kExecEnd, body);
  return d;
}

ShaderDesc PsBasic() {
  ShaderDesc d = PixelBase();
  d.constants = {{"g_Tint", 2, 0, 1}, {"DiffuseSampler", 3, 0, 1}};
  d.program.exec(kExec, {I(Tex(2, 0, 0, 1, "xy"))});
  d.program.exec(kExecEnd, {I(VectorOp(1, 2, kXYZW, R(2), R(1))), I([] {
                              AluOp op = VectorOp(1, 0, kXYZW, R(2), C(0));
                              op.exportData = true;
                              return op;
                            }())});
  return d;
}

// Every vector opcode (0-29) in a pixel shader, with swizzles, negation,
// absolute values and saturation.
ShaderDesc PsAluVector() {
  ShaderDesc d = PixelBase();
  d.constants = {{"g_Params", 2, 4, 2}};
  std::vector<Instruction> all;
  for (uint32_t op = 0; op <= 29; ++op) {
    if (op >= 20 && op <= 23) {
      all.push_back(I(VectorOp(op, 10, kX, R(0, "wxyz"), R(1, "x"))));
      continue;
    }
    AluOp a = VectorOp(op, 2 + op % 8, op % 3 == 0 ? kXYZW : (op % 3 == 1 ? kXY : kXYZ), R(0, "yzwx", op % 2 == 1),
                  op % 4 == 0 ? C(4 + op % 2) : R(1, "wzyx", false, op % 5 == 0), R(2, "xxyy"));
    a.vectorSaturate = op % 7 == 0;
    if (op == 18) a.src[0] = R(0, "zzxy");  // cube: the direction in .zwx of source 1
    if (op == 2 || op == 3) a.src[1] = a.src[0];  // maximum/minimum of equal sources: a move
    all.push_back(I(a));
  }
  all.push_back(I(VectorOp(0, 0, kXYZW, R(2), R(3))));
  all.back().alu.exportData = true;
  for (size_t i = 0; i < all.size(); i += 7) {
    std::vector<Instruction> block(all.begin() + i, all.begin() + std::min(all.size(), i + 7));
    d.program.exec(i + 7 >= all.size() ? kExecEnd : kExec, block);
  }
  return d;
}

// Scalar opcodes (everything but 41) in one shader; kills 35-39 need a
// pixel shader.
ShaderDesc PsAluScalar() {
  ShaderDesc d = PixelBase();
  std::vector<Instruction> all;
  for (uint32_t op = 0; op <= 49; ++op) {
    if (op == 41) continue;
    AluOp a = ScalarOp(op, 3 + op % 4, 1u << (op % 4), R(0, op % 2 ? "wyzx" : "xyzw", op % 3 == 0, op % 5 == 0));
    a.scalarSaturate = op % 6 == 0;
    if (op >= 42 && op <= 47) {
      a.src[2] = C(8 + op % 3, "xyzw");
      a.scalarConstantRegister = 4 + op % 2;
    }
    if (op == 10) a.src[2] = C(2, "yyyy");
    all.push_back(I(a));
  }
  AluOp keep = ScalarOp(50, 6, kY, R(0));
  all.push_back(I(keep));
  // Read-before-write: the scalar operation reads r5.x while the vector
  // operation writes r5.x.
  AluOp both = VectorOp(0, 5, kXYZ, R(5), R(1));
  both.scalarOpcode = 11;
  both.scalarDest = 7;
  both.scalarMask = kX;
  both.src[2] = R(5, "xxxx");
  all.push_back(I(both));
  // oC0.xyz from the vector result and oC0.w from ps.
  AluOp out = VectorOp(1, 0, kXYZ, R(3), R(4));
  out.exportData = true;
  out.scalarOpcode = 0;
  out.scalarMask = kW;
  out.src[2] = R(6, "xyzw");
  all.push_back(I(out));
  for (size_t i = 0; i < all.size(); i += 7) {
    std::vector<Instruction> block(all.begin() + i, all.begin() + std::min(all.size(), i + 7));
    d.program.exec(i + 7 >= all.size() ? kExecEnd : kExec, block);
  }
  return d;
}

// Vector and scalar ALU work in a vertex shader (no kills, no cube).
ShaderDesc VsAlu() {
  ShaderDesc d = VertexBase();
  d.program.exec(kExec, {I(Fetch(1, kPosition, 0, 38, 0))});
  std::vector<Instruction> all;
  const uint32_t vector[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 19, 28, 29};
  for (uint32_t op : vector) all.push_back(I(VectorOp(op, 5 + op % 6, kXYZW, R(1, "yxwz"), C(4, "xyzw"), R(2))));
  const uint32_t scalar[] = {0, 2, 5, 11, 14, 15, 17, 18, 20, 21, 23, 24, 25, 40, 48, 49};
  for (uint32_t op : scalar) all.push_back(I(ScalarOp(op, 6, kZ, R(1, "wzyx"))));
  for (size_t i = 0; i < all.size(); i += 7) {
    std::vector<Instruction> block(all.begin() + i, all.begin() + std::min(all.size(), i + 7));
    d.program.exec(kExec, block);
  }
  std::vector<Instruction> end = Transform(5, 4);
  end.push_back(I(ExportMov(0, kXYZW, R(6))));
  d.program.exec(kExecEnd, end);
  return d;
}

// Predication: vector and scalar predicate sets, predicated ALU and fetch
// instructions, execs on p0 (opcodes 5 and 6), a long predicated block the
// select pass leaves alone.
ShaderDesc PsPredication() {
  ShaderDesc d = PixelBase();
  d.constants = {{"BaseSampler", 3, 1, 1}};
  d.program.exec(kExec, {I(ScalarOp(27, 2, kX, R(0, "x"))), I(Predicated(Mov(3, kXY, R(0, "zwzw")))),
                         I(Predicated(Mov(4, kXYZW, R(1)), false)), I(ScalarOp(28, 2, kY, R(1, "y"))),
                         I(Predicated(VectorOp(1, 5, kXYZW, R(3), R(4)))), I([] {
                           TextureFetchOp t = Tex(6, 0, 1, 1, "xy");
                           t.predicated = true;
                           return t;
                         }())});
  d.program.exec(kCondExecPred, {I(Mov(7, kXYZW, R(5))), I(VectorOp(0, 7, kXY, R(7), R(6))),
                                 I(ScalarOp(33, 8, kX, R(0))), I(ScalarOp(31, 8, kY, R(7, "y"))),
                                 I(ScalarOp(32, 8, kZ, R(7, "z"))), I(ScalarOp(34, 8, kW, R(7, "w")))},
                 0, true);
  d.program.exec(kCondExecPred, {I(VectorOp(20, 9, kX, R(7, "w"), R(8, "x"))), I(VectorOp(21, 9, kY, R(7, "w"), R(8, "x"))),
                                 I(VectorOp(22, 9, kZ, R(7, "w"), R(8, "x"))), I(VectorOp(23, 9, kW, R(7, "w"), R(8, "x"))),
                                 I(ScalarOp(29, 10, kX, R(9, "x"))), I(ScalarOp(30, 10, kY, R(9, "y")))},
                 0, false);
  std::vector<Instruction> many;
  for (uint32_t k = 0; k < 6; ++k) many.push_back(I(VectorOp(0, 11 + k, kXYZW, R(1), R(2 + k))));
  d.program.exec(kCondExecPred, many, 0, true);
  d.program.exec(kCondExecPredEnd, {I(Mov(12, kXYZW, R(9)))}, 0, true);
  AluOp out = VectorOp(0, 0, kXYZW, R(11), R(16));
  out.exportData = true;
  d.program.exec(kExecEnd, {I(out)});
  return d;
}


// Structured loops: two nested loops over integer constants defined by the
// shader, aL- and a0-relative constant reads, a predicated break.
ShaderDesc VsLoops() {
  ShaderDesc d = VertexBase();
  d.constants.push_back({"g_Bones", 2, 16, 32});
  d.definitionTable = true;
  d.intDefinitions = {{8992, {3u | 0u << 8 | 1u << 16, 2u | 1u << 8 | 2u << 16}}};
  d.program.exec(kExec, {I(Fetch(1, kPosition, 0, 38, 0)), I(Mov(5, kXYZW, R(1)))});
  d.program.raw(CfLoopStart(0, 7));
  AluOp relative = VectorOp(0, 5, kXYZW, R(5), C(16, "xyzw", false, true));
  d.program.exec(kExec, {I(relative)});
  d.program.raw(CfLoopStart(1, 6));
  AluOp mova = ScalarOp(23, 6, kX, R(5, "xxxx"));
  AluOp throughA0 = VectorOp(1, 5, kXYZW, R(5), C(20, "xyzw", false, true));
  throughA0.relativeA0 = true;
  d.program.exec(kExec, {I(mova), I(throughA0), I(ScalarOp(29, 7, kX, R(5, "w")))});
  d.program.raw(CfLoopEnd(1, 4, true, true));
  d.program.raw(CfLoopEnd(0, 2));
  std::vector<Instruction> end = Transform(5, 4);
  end.push_back(I(ExportMov(0, kXYZW, R(6))));
  d.program.exec(kExecEnd, end);
  return d;
}

// Calls, returns, allocations and the end-of-fetch marker write no text.
ShaderDesc VsCalls() {
  ShaderDesc d = VertexBase();
  d.program.exec(kExec, {I(Fetch(1, kPosition, 0, 38, 0))});
  d.program.raw(CfSimple(kCondCall));
  d.program.raw(CfSimple(kReturn));
  d.program.raw(CfSimple(kAlloc));
  d.program.raw(CfSimple(kMarkVsFetchDone));
  d.program.raw(CfSimple(kNop));
  // A loop over an integer constant the shader does not define (i5): the
  // common header's zero default applies.
  d.program.raw(CfLoopStart(5, 9));
  d.program.exec(kExec, {I(VectorOp(0, 1, kXYZW, R(1), C(4)))});
  d.program.raw(CfLoopEnd(5, 7));
  d.program.exec(kExecEnd, Transform(1, 4));
  return d;
}

// Boolean constants: an if/else from a conditional jump over a block that
// ends in an unconditional jump, execs on a named and an unnamed boolean, a
// predicated jump, a conditional end.
ShaderDesc VsBoolBranches() {
  ShaderDesc d = VertexBase();
  d.constants.push_back({"g_UseFog", 0, 2, 1});
  d.program.exec(kExec, {I(Fetch(1, kPosition, 0, 38, 0)), I(ScalarOp(27, 6, kX, R(1, "x")))});  // 0
  d.program.raw(CfJump(4, false, false, true, 5));                                           // 1
  d.program.exec(kExec, {I(Mov(5, kXYZW, R(1, "yxzw")))});                                    // 2
  d.program.raw(CfJump(5, true));                                                            // 3
  d.program.exec(kExec, {I(Mov(5, kXYZW, R(1, "wzyx")))});                                    // 4
  d.program.exec(kCondExec, {I(VectorOp(1, 5, kXYZW, R(5), R(1)))}, 2, true);                      // 5
  d.program.raw(CfJump(8, false, true, false));                                              // 6
  d.program.exec(kExec, {I(VectorOp(0, 5, kXYZW, R(5), R(1)))});                                   // 7
  d.program.exec(kCondExecEnd, Transform(5, 4), 2, false);                                    // 8
  d.program.exec(kExecEnd, Transform(1, 4));                                                  // 9
  return d;
}

// A backward jump forces the program-counter loop for the whole shader,
// with a loop and a predicated forward jump inside it.
ShaderDesc VsPcLoop() {
  ShaderDesc d = VertexBase();
  d.definitionTable = true;
  d.intDefinitions = {{8992 + 4, {4u | 0u << 8 | 1u << 16}}};
  d.program.exec(kExec, {I(Fetch(1, kPosition, 0, 38, 0)), I(Mov(5, kXYZW, R(1)))});  // 0
  d.program.raw(CfLoopStart(1, 4));                                                   // 1
  d.program.exec(kExec, {I(VectorOp(0, 5, kXYZW, R(5), C(4))), I(ScalarOp(28, 6, kX, R(5, "x")))});  // 2
  d.program.raw(CfLoopEnd(1, 2));                                                     // 3
  d.program.raw(CfJump(2, false, false, true, 7, true));                              // 4
  d.program.raw(CfJump(7, false, true, true));                                        // 5
  d.program.exec(kExec, {I(VectorOp(1, 5, kXYZW, R(5), C(5)))});                           // 6
  std::vector<Instruction> end = Transform(5, 4);
  d.program.exec(kExecEnd, end);                                                      // 7
  return d;
}

// Vertex fetch forms: direct inputs, a mini fetch, inputs without a fixed
// location, a fetch of constants only, a conflicting second read of one
// element (memory form), a memory fetch after r0.x was overwritten, a
// fetch by computed index (bound form), a predicated memory fetch that the
// select pass flattens, and a memory fetch below the vertex fetch range.
ShaderDesc VsVfetchForms() {
  ShaderDesc d = VertexBase();
  VertexFetchOp constantsOnly = Fetch(4, kTexCoord, 1, 38, 20, "01__");
  VertexFetchOp second = Fetch(7, kTangent, 0, 38, 14);
  d.program.exec(kExec, {I(Fetch(1, kPosition, 0, 38, 0)), I(Fetch(2, kTexCoord, 0, 37, 4, "xy01", true)),
                         I(Fetch(3, kTexCoord, 11, 38, 6)), I(Fetch(5, kPointSize, 0, 36, 10, "x___")),
                         I(constantsOnly), I(Fetch(6, kTangent, 0, 38, 12))});
  VertexFetchOp afterWrite = Fetch(8, kBlendWeight, 0, 38, 16);
  VertexFetchOp bound = Fetch(9, kNormal, 0, 0, 2);
  bound.stride = 0;
  bound.sourceRegister = 5;
  bound.sourceComponent = 1;
  bound.signedRange = true;
  bound.exponentAdjust = -2;
  d.program.exec(kExec, {I(second), I(Mov(0, kX, R(1, "x"))), I(afterWrite), I(bound),
                         I(ScalarOp(27, 10, kX, R(1, "y")))});
  VertexFetchOp predicated = Fetch(11, kColor, 1, 6, 18, "zyxw");
  predicated.predicated = true;
  predicated.isSigned = true;
  predicated.roundIndex = true;
  VertexFetchOp low = Fetch(12, kColor, 0, 6, 1, "xyzw");
  low.constantIndex = 2;
  low.slotSelect = 0;
  low.element.reset();
  d.program.exec(kExec, {I(predicated), I(low)});
  std::vector<Instruction> end = Transform(1, 13);
  end.push_back(I(ExportMov(0, kXYZW, R(2))));
  AluOp sum = VectorOp(0, 1, kXYZW, R(3), R(7));
  sum.exportData = true;
  end.push_back(I(sum));
  d.program.exec(kExecEnd, end);
  return d;
}

// Seventeen fetches by computed index: the seventeenth falls back to the
// direct form.
ShaderDesc VsBoundInputs() {
  ShaderDesc d = VertexBase();
  std::vector<Instruction> fetches;
  for (uint32_t k = 0; k < 17; ++k) {
    VertexFetchOp f = Fetch(1 + k % 8, k < 16 ? kTexCoord : kColor, k < 16 ? k : 0, 0, int32_t(k));
    f.stride = 0;
    f.sourceRegister = 20;
    fetches.push_back(I(f));
  }
  d.program.exec(kExec, {I(Mov(20, kXYZW, R(0, "xxxx")))});
  for (size_t i = 0; i < fetches.size(); i += 6) {
    std::vector<Instruction> block(fetches.begin() + i, fetches.begin() + std::min(fetches.size(), i + 6));
    d.program.exec(kExec, block);
  }
  d.program.exec(kExecEnd, Transform(1, 21));
  return d;
}

// Memory export: eA from a multiply-add with the stream constant c250,
// eM0 and eM1, and a point kill through oPts.z.
ShaderDesc VsMemExport() {
  ShaderDesc d = VertexBase();
  d.constants.push_back({"g_ExportStream", 2, 250, 1});
  AluOp address = VectorOp(11, kEA, kXYZW, R(0, "xxxx"), C(251), C(250));
  address.exportData = true;
  AluOp element1 = ExportMov(kEM0 + 1, kXY, R(2));
  element1.exportZero = true;
  AluOp points = ExportMov(kOPts, kX | kZ, R(1, "xyww"));
  d.program.exec(kExec, {I(Fetch(1, kPosition, 0, 38, 0)), I(Fetch(2, kTexCoord, 0, 37, 4)), I(address),
                         I(ExportMov(kEM0, kXYZW, R(1))), I(element1), I(points)});
  d.program.exec(kExecEnd, Transform(1, 4));
  return d;
}

// Four colour targets, depth (written with a mask of x and y, kept to x),
// export zero-fill, both masks on one component, parameter generation.
ShaderDesc PsMrtDepth() {
  ShaderDesc d = PixelBase();
  d.outputs = 0x1F;
  d.parameterGen = 2 | 5u << 8;
  AluOp c0 = VectorOp(0, 0, kXYZW, R(0), R(5));
  c0.exportData = true;
  c0.scalarOpcode = 2;
  c0.scalarMask = kW;
  c0.src[2] = R(1, "xyzw");
  AluOp c1 = ExportMov(1, kXY, R(1));
  c1.exportZero = true;
  AluOp c2 = ExportMov(2, kXYZW, R(5, "wzyx"));
  c2.vectorSaturate = true;
  AluOp c3 = ExportMov(3, kXYZ, R(0));
  AluOp depth = ExportMov(kODepth, kXY, R(0, "zzzz"));
  d.program.exec(kExecEnd, {I(c0), I(c1), I(c2), I(c3), I(depth)});
  return d;
}

// Literal constants of the definition table: inline patterns, patterns read
// from the constant buffer, two rows of one definition, integer constants.
ShaderDesc PsLiterals() {
  ShaderDesc d = PixelBase();
  d.definitionTable = true;
  d.floatDefinitions = {{256 + 250, {F(1.0f), F(0.1f), F(0.0f), F(2.0f)}},
                        {256 + 251, {F(0.25f), F(0.5f), F(3.0f), F(4.0f), F(0.3f), F(7.0f)}}};
  d.intDefinitions = {{8992 + 8, {10u | 0u << 8 | 1u << 16, 0xFFu}}};
  AluOp out = VectorOp(11, 0, kXYZW, R(0), C(250), C(251));
  out.exportData = true;
  d.program.exec(kExec, {I(VectorOp(0, 2, kXYZW, C(252), C(10))), I(VectorOp(1, 3, kXYZW, R(2), R(1)))});
  d.program.exec(kExecEnd, {I(out)});
  return d;
}

// Texture fetches of every dimension and query in a pixel shader.
ShaderDesc PsTextures() {
  ShaderDesc d = PixelBase();
  d.constants = {{"Tex1D", 3, 0, 1}, {"Tex2D", 3, 1, 1}, {"Tex3D", 3, 2, 1}, {"TexCube", 3, 3, 1}};
  TextureFetchOp texel1D = Tex(3, 0, 0, 0, "y");
  texel1D.texelCoordinates = true;
  TextureFetchOp texel2D = Tex(4, 0, 1, 1, "xy");
  texel2D.texelCoordinates = true;
  texel2D.offset[0] = 1;
  texel2D.offset[1] = -2;
  TextureFetchOp volume = Tex(5, 0, 2, 2, "xyz");
  volume.offset[0] = 1;
  volume.offset[1] = 2;
  volume.offset[2] = 3;
  d.program.exec(kExec, {I(Tex(2, 0, 0, 0, "x")), I(texel1D), I(texel2D), I(volume),
                         I(VectorOp(18, 6, kXYZW, R(1, "zzxy"), R(1, "yxzz"))),
                         I(VectorOp(11, 6, kXY, R(6), C(0, "zzzz"), C(1, "xxxx")))});
  TextureFetchOp cubeFetch = Tex(7, 6, 3, 3, "xyw");
  TextureFetchOp weights = Tex(8, 0, 1, 1, "xy", "xy__");
  weights.opcode = 19;
  TextureFetchOp lodQuery = Tex(9, 0, 1, 1, "xy", "x___");
  lodQuery.opcode = 17;
  TextureFetchOp setLod = Tex(0, 1, 1, 1, "w");
  setLod.opcode = 24;
  TextureFetchOp withLod = Tex(10, 0, 1, 1, "xy", "x01_");
  withLod.useSetLod = true;
  TextureFetchOp predicatedLod = setLod;
  predicatedLod.predicated = true;
  predicatedLod.predicateCondition = false;
  d.program.exec(kExec, {I(cubeFetch), I(weights), I(lodQuery), I(setLod), I(withLod), I(predicatedLod)});
  AluOp out = VectorOp(0, 0, kXYZW, R(7), R(10));
  out.exportData = true;
  d.program.exec(kExecEnd, {I(VectorOp(0, 7, kXYZW, R(2), R(3))), I(VectorOp(0, 7, kXYZW, R(7), R(4))),
                            I(VectorOp(0, 7, kXYZW, R(7), R(5))), I(out)});
  return d;
}

// Vertex texture fetches: Level forms, a weights query, a query that has
// no translation in vertex shaders, a fetch into r0.
ShaderDesc VsTextures() {
  ShaderDesc d = VertexBase();
  d.constants.push_back({"HeightMap", 3, 0, 1});
  TextureFetchOp height = Tex(2, 1, 0, 1, "xy");
  TextureFetchOp volume = Tex(3, 1, 1, 2, "xyz");
  volume.useSetLod = true;
  TextureFetchOp weights = Tex(4, 1, 0, 1, "xy", "xy__");
  weights.opcode = 19;
  TextureFetchOp lodQuery = Tex(5, 1, 0, 1, "xy");
  lodQuery.opcode = 17;
  TextureFetchOp intoR0 = Tex(0, 1, 0, 1, "xy", "___x");
  d.program.exec(kExec, {I(Fetch(1, kPosition, 0, 38, 0)), I(height), I(volume), I(weights), I(lodQuery),
                         I(intoR0)});
  std::vector<Instruction> end = Transform(1, 6);
  end.push_back(I(ExportMov(0, kXYZW, R(2))));
  d.program.exec(kExecEnd, end);
  return d;
}

// One-component vector kills of every comparison, with a written result
// (mask x) and without one (mask 0, whose operands read x alone).
ShaderDesc PsKillOneComponent() {
  ShaderDesc d = PixelBase();
  std::vector<Instruction> all;
  for (uint32_t op = 24; op <= 27; ++op) all.push_back(I(VectorOp(op, 2 + (op - 24), kX, R(0, "x"), R(1, "y"))));
  for (uint32_t op = 24; op <= 27; ++op) all.push_back(I(VectorOp(op, 6, 0, R(0, "y"), R(1, "x"))));
  AluOp out = VectorOp(0, 0, kXYZW, R(2, "xyzw"), R(3, "xxxx"));
  out.exportData = true;
  all.push_back(I(out));
  d.program.exec(kExec, std::vector<Instruction>(all.begin(), all.begin() + 7));
  d.program.exec(kExecEnd, std::vector<Instruction>(all.begin() + 7, all.end()));
  return d;
}

// A pixel shader that writes depth through a kill: the export to depth
// cuts the mask to x, so the kill compares one component.
ShaderDesc PsDepthKill() {
  ShaderDesc d = PixelBase();
  d.outputs = 0x11;
  AluOp depthKill = VectorOp(26, kODepth, kXY, R(0, "zzzz"), R(1, "wwww"));
  depthKill.exportData = true;
  d.program.exec(kExecEnd, {I(VectorOp(25, 2, kXYZW, R(0), R(1))), I(depthKill), I(ExportMov(0, kXYZW, R(1)))});
  return d;
}

// Exports to interpolators whose usage is not among the 23 the stages link
// (Fog and PointSize): the writes are left out, the shader still compiles.
ShaderDesc VsUnlinkedInterpolators() {
  ShaderDesc d = VertexBase();
  d.interpolators.push_back(InterpolatorWord(kFog, 0, 2));
  d.interpolators.push_back(InterpolatorWord(kPointSize, 0, 3));
  d.program.exec(kExec, {I(Fetch(1, kPosition, 0, 38, 0))});
  std::vector<Instruction> end = Transform(1, 4);
  end.push_back(I(ExportMov(2, kX, R(1, "zzzz"))));
  end.push_back(I(ExportMov(3, kXYZW, R(1))));
  d.program.exec(kExecEnd, end);
  return d;
}

// Interpolator words of such usages in a pixel shader: their registers
// start at 0 like any other register.
ShaderDesc PsUnlinkedInterpolators() {
  ShaderDesc d = PixelBase();
  d.interpolators.push_back(InterpolatorWord(kFog, 0, 2));
  d.interpolators.push_back(InterpolatorWord(kPointSize, 0, 3));
  AluOp out = VectorOp(11, 0, kXYZW, R(2, "xxxx"), R(0), R(3));
  out.exportData = true;
  d.program.exec(kExecEnd, {I(VectorOp(0, 4, kXYZW, R(1), R(2))), I(out)});
  return d;
}

// A cube operation and a cube fetch in a vertex shader.
ShaderDesc VsCube() {
  ShaderDesc d = VertexBase();
  d.constants.push_back({"EnvMap", 3, 0, 1});
  d.program.exec(kExec, {I(Fetch(1, kPosition, 0, 38, 0)), I(Fetch(2, kNormal, 0, 38, 4, "xyz0", true)),
                         I(VectorOp(18, 6, kXYZW, R(2, "zzxy"), R(2, "yxzz"))), I(Tex(7, 6, 0, 3, "xyw"))});
  std::vector<Instruction> end = Transform(1, 4);
  end.push_back(I(ExportMov(0, kXYZW, R(7))));
  d.program.exec(kExecEnd, end);
  return d;
}

// vs_basic that also writes a point size: oPts.x = c4.x (g_PointSize).
ShaderDesc VsPointSize() {
  ShaderDesc d = VsBasic({I(ExportMov(kOPts, kX, C(4, "xxxx")))});
  d.constants.push_back({"g_PointSize", 2, 4, 1});
  return d;
}

}  // namespace

std::vector<CorpusShader> Corpus() {
  return {
      {"vs_basic", VsBasic()},
      {"ps_basic", PsBasic()},
      {"ps_alu_vector", PsAluVector()},
      {"ps_alu_scalar", PsAluScalar()},
      {"vs_alu", VsAlu()},
      {"ps_predication", PsPredication()},
      {"vs_loops", VsLoops()},
      {"vs_calls", VsCalls()},
      {"vs_bool_branches", VsBoolBranches()},
      {"vs_pc_loop", VsPcLoop()},
      {"vs_vfetch_forms", VsVfetchForms()},
      {"vs_bound_inputs", VsBoundInputs()},
      {"vs_memexport", VsMemExport()},
      {"ps_mrt_depth", PsMrtDepth()},
      {"ps_literals", PsLiterals()},
      {"ps_textures", PsTextures()},
      {"vs_textures", VsTextures()},
      // Appended: the title's image keeps the earlier shaders where they were.
      {"ps_kill_one_component", PsKillOneComponent()},
      {"ps_depth_kill", PsDepthKill()},
      {"vs_unlinked_interpolators", VsUnlinkedInterpolators()},
      {"ps_unlinked_interpolators", PsUnlinkedInterpolators()},
      {"vs_cube", VsCube()},
      {"vs_point_size", VsPointSize()},
  };
}

ShaderDesc LongVertexShader(unsigned repeat) {
  ShaderDesc d = VertexBase();
  d.program.exec(kExec, {I(Fetch(1, kPosition, 0, 38, 0)), I(Mov(5, kXYZW, R(1)))});
  for (unsigned k = 0; k < repeat; ++k) {
    AluOp mad = VectorOp(11, 5, kXYZW, R(5), C(4 + k % 8), R(1));
    mad.scalarOpcode = 20;
    mad.scalarDest = 6;
    mad.scalarMask = kX;
    mad.src[2] = R(5, "wwww");
    d.program.exec(kExec, {I(mad), I(VectorOp(15, 6, kY, R(5), C(12))), I(Predicated(VectorOp(0, 7, kXYZW, R(7), R(5)))),
                           I(ScalarOp(27, 8, kX, R(6, "x"))), I(VectorOp(13, 7, kXYZ, R(5), R(6), R(7))),
                           I(ScalarOp(14, 8, kY, R(7, "y")))});
  }
  std::vector<Instruction> end = Transform(5, 4);
  end.push_back(I(ExportMov(0, kXYZW, R(7))));
  d.program.exec(kExecEnd, end);
  return d;
}

}  // namespace xenos_asm
