// The assembler's encodings against words worked out by hand from the bit
// tables of the ALU, fetch and control-flow formats.
#include <gtest/gtest.h>

#include "xenos_asm/xenos_asm.h"

namespace {

using namespace xenos_asm;

TEST(XenosAsm, AluWords) {
  // r5.xy = r1.yzwx + c7 (add), saturated; scalar: ps = r2.w * r2.x -> r6.z.
  AluOp op;
  op.vectorOpcode = 0;
  op.vectorDest = 5;
  op.vectorMask = 3;
  op.vectorSaturate = true;
  op.scalarOpcode = 2;
  op.scalarDest = 6;
  op.scalarMask = 4;
  op.src[0] = R(1, "yzwx");
  op.src[1] = C(7);
  op.src[2] = R(2);
  const auto w = Encode(op);
  // w0: dest 5, scalar dest 6 << 8, vector mask 3 << 16, scalar mask 4 << 20,
  // saturate bit 24, scalar opcode 2 << 26.
  EXPECT_EQ(5u | 6u << 8 | 3u << 16 | 4u << 20 | 1u << 24 | 2u << 26, w[0]);
  // w1: source 1 swizzle "yzwx" is +1 for every component (0b01010101) at
  // bits 16-23; sources 2 and 3 identity (0); predicate condition bit 27.
  EXPECT_EQ(0x55u << 16 | 1u << 27, w[1]);
  // w2: source 3 register 2, source 2 constant 7 << 8, source 1 register 1
  // << 16, vector opcode 0, register selects of sources 1 and 3 (bits 31, 29).
  EXPECT_EQ(2u | 7u << 8 | 1u << 16 | 1u << 29 | 1u << 31, w[2]);
}

TEST(XenosAsm, RelativeConstantBits) {
  AluOp op;
  op.src[0] = R(1);
  op.src[1] = C(4, "xyzw", false, true);  // the first constant operand: bit 31
  op.src[2] = C(5, "xyzw", false, true);  // the second: bit 30
  EXPECT_EQ(3u << 30, Encode(op)[1] & (3u << 30));
  op.src[1] = R(2);
  op.src[2] = C(5, "xyzw", false, true);  // now the first constant: bit 31
  EXPECT_EQ(1u << 31, Encode(op)[1] & (3u << 30));
}

TEST(XenosAsm, ScalarConstantRegister) {
  AluOp op;
  op.scalarOpcode = 42;
  op.src[2] = C(9, "yxzw");
  op.scalarConstantRegister = 0x2B;  // 101011: bit 0 in the opcode, bit 1 in w2 bit 29, bits 2-5 in w1
  const auto w = Encode(op);
  EXPECT_EQ(43u, w[0] >> 26);
  EXPECT_EQ(1u, w[2] >> 29 & 1);
  EXPECT_EQ(0x28u, w[1] & 0x3C);
}

TEST(XenosAsm, FetchWords) {
  VertexFetchOp v;
  v.sourceRegister = 3;
  v.sourceComponent = 2;
  v.destRegister = 4;
  v.constantIndex = 30;
  v.slotSelect = 1;
  v.destSwizzle = "zy01";
  v.format = 57;
  v.exponentAdjust = -2;
  v.stride = 12;
  v.offset = -5;
  v.mini = true;
  const auto w = Encode(v);
  EXPECT_EQ(3u << 5 | 4u << 12 | 30u << 20 | 1u << 25 | 2u << 30, w[0]);
  EXPECT_EQ((2u | 1u << 3 | 4u << 6 | 5u << 9) | 57u << 16 | 0x3Eu << 24 | 1u << 30, w[1]);
  EXPECT_EQ(12u | (0x7FFFFBu << 8) | 1u << 31, w[2]);
  TextureFetchOp t;
  t.opcode = 24;
  t.sourceSwizzle = "wzy";
  t.dimension = 3;
  t.offset[0] = -1;
  t.offset[2] = 15;
  const auto u = Encode(t);
  EXPECT_EQ(24u | (3u | 2u << 2 | 1u << 4) << 26, u[0]);
  EXPECT_EQ(3u << 14 | 31u << 16 | 15u << 26 | 1u << 31, u[2]);
}

TEST(XenosAsm, ControlFlowPairs) {
  // Two execs packed into one 12-byte pair: instruction 0 in w0 and the low
  // half of w1, instruction 1 in the high half of w1 and w2.
  ShaderDesc d;
  d.pixel = true;
  d.program.exec(kExec, {I(Mov(1, 15, R(0)))});
  d.program.exec(kExecEnd, {I(ExportMov(0, 15, R(1)))});
  const Assembled a = Assemble(d);
  ASSERT_EQ(12u * 3, a.microcodeSize);
  auto word = [&](size_t at) {
    return uint32_t(a.bytes[at]) << 24 | uint32_t(a.bytes[at + 1]) << 16 | uint32_t(a.bytes[at + 2]) << 8 | a.bytes[at + 3];
  };
  const uint32_t w0 = word(a.microcodeOffset), w1 = word(a.microcodeOffset + 4), w2 = word(a.microcodeOffset + 8);
  const uint64_t first = w0 | uint64_t(w1 & 0xFFFF) << 32;
  const uint64_t second = (w1 >> 16) | uint64_t(w2) << 16;
  EXPECT_EQ(CfExec(kExec, 1, 1, 0), first);
  EXPECT_EQ(CfExec(kExecEnd, 2, 1, 0), second);
  EXPECT_EQ(0x102A1100u, word(0));
  EXPECT_EQ(0u, word(28));
  EXPECT_EQ(0u, word(32));
  EXPECT_EQ(a.virtualSize, word(4));
  EXPECT_EQ(a.bytes.size(), size_t(word(4)) + word(8));
}

// Literal values fill the physical part from offset 0 and the microcode
// ends it: the microcode's offset plus size is the physical size, as the
// shader dump requires, and each float definition points at its own values.
TEST(XenosAsm, LiteralsPrecedeTheMicrocode) {
  ShaderDesc d;
  d.pixel = true;
  d.definitionTable = true;
  d.floatDefinitions = {{256 + 250, {F(1.0f), F(0.1f), F(0.0f), F(2.0f)}},
                        {256 + 251, {F(0.25f), F(0.5f), F(3.0f), F(4.0f), F(0.3f), F(7.0f)}}};
  d.trailingPhysical = {0xA5A5A5A5u};
  d.program.exec(kExecEnd, {I(ExportMov(0, 15, C(250)))});
  const Assembled a = Assemble(d);
  auto word = [&](size_t at) {
    return uint32_t(a.bytes[at]) << 24 | uint32_t(a.bytes[at + 1]) << 16 | uint32_t(a.bytes[at + 2]) << 8 | a.bytes[at + 3];
  };
  const uint32_t vsize = word(4), psize = word(8), header = word(24);
  const uint32_t codeOffset = word(header), codeSize = word(header + 4);
  // 4 values, 6 values padded to 8, one trailing word.
  EXPECT_EQ(4u * (4 + 8 + 1), codeOffset);
  EXPECT_EQ(psize, codeOffset + codeSize);
  EXPECT_EQ(a.bytes.size(), size_t(vsize) + psize);
  EXPECT_EQ(vsize + codeOffset, a.microcodeOffset);
  EXPECT_EQ(a.microcodeSize, codeSize);
  // Definition entries {u16 register, u16 count, u32 offset} from byte 20.
  const uint32_t entries = a.definitionTableOffset + 20;
  EXPECT_EQ(0u, word(entries + 4));
  EXPECT_EQ(16u, word(entries + 12));
  EXPECT_EQ(F(2.0f), word(vsize + 0 + 12));
  EXPECT_EQ(F(0.25f), word(vsize + 16));
  EXPECT_EQ(F(7.0f), word(vsize + 16 + 20));
  EXPECT_EQ(0u, word(vsize + 16 + 28));  // padding of the second definition
  EXPECT_EQ(0xA5A5A5A5u, word(vsize + 48));
}

}  // namespace
