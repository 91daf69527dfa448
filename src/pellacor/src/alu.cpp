// ALU instruction translation.
#include <cstdio>

#include <fmt/format.h>

#include "pellacor/shader_recompiler.h"

namespace pellacor {
namespace {

// Field access on the three ALU words (host order).
struct AluFields {
  // Right shift binds tighter than & in C++, so each accessor shifts the field down first and then
  // masks it. The fields must match the bit positions that recompileAlu edits directly in w0.
  uint32_t w0, w1, w2;
  uint32_t vectorDest() const { return w0 & 0x3F; }
  bool absConstants() const { return w0 >> 7 & 1; }
  uint32_t scalarDest() const { return w0 >> 8 & 0x3F; }
  // Bit 14 makes an export fill the components that neither mask names with 0.0, which step 12 of
  // recompileAlu carries out.
  bool exportZero() const { return w0 >> 14 & 1; }
  bool isExport() const { return w0 >> 15 & 1; }
  uint32_t vectorMask() const { return w0 >> 16 & 15; }
  uint32_t scalarMask() const { return w0 >> 20 & 15; }
  bool vectorSaturate() const { return w0 >> 24 & 1; }
  bool scalarSaturate() const { return w0 >> 25 & 1; }
  uint32_t scalarOpcode() const { return w0 >> 26; }
  // Source n = 1, 2, 3.
  uint32_t swizzle(int n) const { return w1 >> (8 * (3 - n)) & 0xFF; }
  // Sources count down from the top: source 1 is bit 26, source 2 is bit 25 and source 3 is bit
  // 24. isRegister follows the same pattern from bit 31 of w2.
  bool negate(int n) const { return w1 >> (27 - n) & 1; }
  bool predicateCondition() const { return w1 >> 27 & 1; }
  bool predicated() const { return w1 >> 28 & 1; }
  bool relativeA0() const { return w1 >> 29 & 1; }
  bool relativeSecond() const { return w1 >> 30 & 1; }
  bool relativeFirst() const { return w1 >> 31 & 1; }
  uint32_t field(int n) const { return w2 >> (8 * (3 - n)) & 0xFF; }
  uint32_t vectorOpcode() const { return w2 >> 24 & 0x1F; }
  bool isRegister(int n) const { return w2 >> (32 - n) & 1; }
  // Register operand of the scalar-constant operations (slot 6): the
  // hardware's formula, with w1 bits 2-5 kept in place (bits 2-5 of the
  // register number): (w0 bit 26) | (w2 bit 29) << 1 | (w1 & 0x3C).
  uint32_t scalarConstantRegister() const {
    // Bit 26 of w0 is also the lowest opcode bit, so opcodes 42 and 43 are one operation with an
    // even or odd register. With opcode 43, w2 bit 29 set and 8 in the w1 bits, the result is 1 +
    // 2 + 8 = 11.
    return (w0 >> 26 & 1) | (w2 >> 29 & 1) << 1 | (w1 & 0x3C);
  }
};

std::string MaskLetters(uint32_t mask) {
  std::string s;
  for (uint32_t j = 0; j < 4; ++j)
    if (mask >> j & 1) s += kSwizzles[j];
  return s;
}

// Comparisons of the kill opcodes 24-27.
const char* const kCompare[4] = {"==", ">", ">=", "!="};

// Opcode 41 and everything above 50 is refused. Opcode 50 passes here, but recompileAlu emits no
// scalar text for it.
bool ScalarOpcodeKnown(uint32_t op) { return op <= 40 || (op >= 42 && op <= 50); }

}  // namespace

// Besides returning the text, this records which constants the shader reads, so call it only for
// operands that really end up in the output.
std::string ShaderRecompiler::constantText(const Alu& in, uint32_t n, bool relative) {
  const AluFields a{in.w0, in.w1, in.w2};
  const char* suffix = relative ? (a.relativeA0() ? " + a0" : " + aL") : "";
  if (relative) {
    // The register reached through a0 or aL is not known during translation, so all constants are
    // marked as read.
    readFloatConstants.fill(0xFFFFFFFFu);
  } else if (literalIndices.count(n) != 0) {
    return fmt::format("c{}", n);
  } else {
    setBit(readFloatConstants, n);
  }
  auto it = floatConstants.find(n);
  if (it != floatConstants.end()) {
    const ConstantEntry& e = it->second;
    // A named array is indexed from its own start: with registerIndex 10 and register 12 the text
    // is name(2). A one-register entry has nothing to index, so a relative access to it falls
    // through to g_C.
    if (e.registerCount >= 2) return fmt::format("{}({}{})", e.name, n - e.registerIndex, suffix);
    if (!relative) return e.name;
  }
  return fmt::format("g_C({}{})", n, suffix);
}

// Slots 0 to 2 are the vector sources. Slots 3 to 6 all decode source 3: 3 and 4 are the two
// scalar operands, while 5 and 6 are the constant and the register of scalar opcodes 42 to 47. An
// overrideMask of 0 means the component count follows from the opcode and the write mask.
std::string ShaderRecompiler::aluOperand(const Alu& in, int slot, uint32_t overrideMask) {
  const AluFields a{in.w0, in.w1, in.w2};
  const int source = slot <= 1 ? slot + 1 : 3;
  const uint32_t swizzle = a.swizzle(source);
  const bool negate = a.negate(source);
  std::string text;
  bool absolute = false;
  if (slot == 6) {
    text = fmt::format("r{}", a.scalarConstantRegister());
    // Source 3 has a single negate bit, so in opcodes 42 to 47 it applies to the constant and to
    // the register alike.
    absolute = a.absConstants();
  } else if (slot != 5 && a.isRegister(source)) {
    const uint32_t field = a.field(source);
    text = fmt::format("r{}", field & 0x3F);
    absolute = field >> 7 & 1;
  } else {
    // The two relative flags belong to constants in operand order, not to fixed sources. If source
    // 1 is a register and sources 2 and 3 are constants, source 2 takes the first flag and source
    // 3 the second.
    bool relative;
    if (slot == 0)
      relative = a.relativeFirst();
    else if (slot == 1)
      relative = a.isRegister(1) ? a.relativeFirst() : a.relativeSecond();
    else if (slot == 5)
      relative = (a.isRegister(1) && a.isRegister(2)) ? a.relativeFirst() : a.relativeSecond();
    else
      relative = (a.isRegister(1) && a.isRegister(2)) ? a.relativeFirst() : a.relativeSecond();
    text = constantText(in, a.field(source), relative);
    absolute = a.absConstants();
  }

  std::string components;
  if (slot <= 2) {
    uint32_t mask;
    switch (a.vectorOpcode()) {
      case 15: case 19: mask = 0xF; break;
      case 16: mask = 0x7; break;
      case 17: mask = slot == 2 ? 0x1 : 0x3; break;
      default:
        // The operand gets one letter per written component. A mask of 0 still yields one, since
        // predicate and kill opcodes need their operands even when they write no register.
        mask = overrideMask != 0 ? overrideMask : ((a.vectorMask() & 0xE) != 0 ? a.vectorMask() : 1);
        break;
    }
    // Each two-bit swizzle entry is an offset from the component's own position, modulo 4. Swizzle
    // 0 is therefore the identity, and 0x6C selects component 0 four times: for j = 1 the entry is
    // 3, and (1 + 3) & 3 = 0.
    for (uint32_t j = 0; j < 4; ++j)
      if (mask >> j & 1) components += kSwizzles[(j + (swizzle >> (2 * j) & 3)) & 3];
  } else if (slot == 3 || slot == 5) {
    components = kSwizzles[(3 + (swizzle >> 6 & 3)) & 3];
  } else {
    components = kSwizzles[swizzle & 3];
  }
  // The minus sign stays outside abs(), so an operand with both modifiers is the negated absolute
  // value.
  return fmt::format("{}{}{}.{}{}", negate ? "-" : "", absolute ? "abs(" : "", text, components,
                     absolute ? ")" : "");
}

// The caller must check known before using the name: it is false only for a vertex export without
// an interpolator, and the returned string is then empty.
std::string ShaderRecompiler::exportName(uint32_t n, bool* known) {
  *known = true;
  if (isPixelShader) {
    if (n <= 3) return fmt::format("oC{}", n);
    if (n == 61) {
      flags |= 2;
      return "oDepth";
    }
    return fmt::format("r{}", n);
  }
  if (n == 32) return "eA";
  if (n >= 33 && n <= 37) return fmt::format("eM{}", n - 33);
  if (n == 62) return "oPos";
  if (n == 63) return "oPts";
  auto it = interpolators.find(n);
  if (it != interpolators.end()) return it->second;
  // An export register that no interpolator names has no output to
  // write: its writes are left out (never a lookup of an absent entry).
  *known = false;
  auto unlinked = unlinkedInterpolators_.find(n);
  if (unlinked != unlinkedInterpolators_.end())
    fmt::print(stderr, "export to register {} ({}), which is not passed between the stages; its writes are left out\n",
               n, unlinked->second);
  else
    fmt::print(stderr, "export to register {} that no interpolator names; its writes are left out\n", n);
  return {};
}

// Returns false only after reporting a failure to the reader, and the caller must then stop. The
// operand lambdas run only in the cases that use them, because building an operand can mark
// constants as read.
bool ShaderRecompiler::vectorExpression(const Alu& in, std::string* result) {
  const AluFields a{in.w0, in.w1, in.w2};
  const uint32_t vop = a.vectorOpcode();
  std::string& expression = *result;
  auto A = [&] { return aluOperand(in, 0, 0); };
  auto B = [&] { return aluOperand(in, 1, 0); };
  auto C = [&] { return aluOperand(in, 2, 0); };
  switch (vop) {
    case 0: expression = fmt::format("{} + {}", A(), B()); break;
    case 1: expression = fmt::format("{} * {}", A(), B()); break;
    case 2: case 3: case 29: {
      const std::string x = A(), y = B();
      // The minimum or maximum of an operand with itself is a plain copy, so the call is dropped.
      expression = x == y ? x : fmt::format("{}({}, {})", vop == 3 ? "min" : "max", x, y);
      break;
    }
    case 4: expression = fmt::format("{} == {}", A(), B()); break;
    case 5: expression = fmt::format("{} > {}", A(), B()); break;
    case 6: expression = fmt::format("{} >= {}", A(), B()); break;
    case 7: expression = fmt::format("{} != {}", A(), B()); break;
    case 8: expression = fmt::format("frac({})", A()); break;
    case 9: expression = fmt::format("trunc({})", A()); break;
    case 10: expression = fmt::format("floor({})", A()); break;
    case 11: expression = fmt::format("{} * {} + {}", A(), B(), C()); break;
    case 12: { std::string x = A(), y = B(), z = C(); expression = fmt::format("select({} == 0.0, {}, {})", x, y, z); break; }
    case 13: { std::string x = A(), y = B(), z = C(); expression = fmt::format("select({} >= 0.0, {}, {})", x, y, z); break; }
    case 14: { std::string x = A(), y = B(), z = C(); expression = fmt::format("select({} > 0.0, {}, {})", x, y, z); break; }
    case 15: case 16: expression = fmt::format("dot({}, {})", A(), B()); break;
    case 17: { std::string x = A(), y = B(), z = C(); expression = fmt::format("dot({}, {}) + {}", x, y, z); break; }
    case 18: {
      cubeMapUsed_ = true;
      // The components are needed in the order 2, 3, 0, 0, which aluOperand cannot produce, so
      // source 1 is decoded here by hand and taken as a register. Swizzle 0 gives exactly that
      // order.
      const uint32_t s = a.swizzle(1);
      expression = fmt::format("cube({}{}r{}.{}{}{}{}{}, cubeMapData)", a.negate(1) ? "-" : "",
                               (in.w2 >> 23 & 1) ? "abs(" : "", in.w2 >> 16 & 0x3F,
                               kSwizzles[(2 + (s >> 4 & 3)) & 3], kSwizzles[(3 + (s >> 6 & 3)) & 3],
                               kSwizzles[s & 3], kSwizzles[s & 3], (in.w2 >> 23 & 1) ? ")" : "");
      break;
    }
    case 19: expression = fmt::format("max4({})", A()); break;
    // This reads the p0 that step 6 of recompileAlu has just assigned, so that line has to come
    // first in the output.
    case 20: case 21: case 22: case 23: expression = fmt::format("p0 ? 0.0 : {} + 1.0", A()); break;
    case 24: case 25: case 26: case 27: {
      std::string x = A(), y = B();
      expression = fmt::format("any({} {} {})", x, kCompare[vop - 24], y);
      break;
    }
    case 28: expression = fmt::format("dst({}, {})", A(), B()); break;
    default:
      // Opcodes 30 and 31 are not in the instruction set: a write through
      // them would leave " = ;" in the text, so the container is malformed.
      reader_->fail(fmt::format("an ALU instruction writes through vector opcode {}, which is not "
                                "in the instruction set", vop));
      return false;
  }
  return true;
}

// For opcodes 27 to 34 this also writes a "p0 = ..." line straight to out, so the caller must call
// it before starting its own line. In the expressions, ps is the result of the previous scalar
// operation, which the new assignment then replaces.
std::string ShaderRecompiler::scalarExpression(const Alu& in) {
  const AluFields a{in.w0, in.w1, in.w2};
  const uint32_t sop = a.scalarOpcode();
  auto S = [&] { return aluOperand(in, 3, 0); };
  auto T = [&] { return aluOperand(in, 4, 0); };
  auto K = [&] { return aluOperand(in, 5, 0); };
  auto R = [&] { return aluOperand(in, 6, 0); };
  if (sop >= 27 && sop <= 34) {
    static const char* const kLines[8] = {"{} == 0.0", "{} != 0.0", "{} > 0.0", "{} >= 0.0",
                                          "{} == 1.0", "{} - 1.0 <= 0.0", "false", "{} == 0.0"};
    indent();
    out += "p0 = ";
    // The operand is not built here, so a constant named by opcode 33 is not marked as read.
    if (sop == 33)
      out += "false";
    else
      out += fmt::format(fmt::runtime(kLines[sop - 27]), S());
    out += ";\n";
  }
  std::string e;
  switch (sop) {
    case 0: e = fmt::format("{} + {}", S(), T()); break;
    case 1: e = fmt::format("{} + ps", S()); break;
    case 2: e = fmt::format("{} * {}", S(), T()); break;
    case 3: case 4: e = fmt::format("{} * ps", S()); break;
    case 5: case 6: case 23: case 24: {
      const std::string x = S(), y = T();
      e = x == y ? x : fmt::format("{}({}, {})", sop == 6 ? "min" : "max", x, y);
      break;
    }
    case 7: e = fmt::format("{} == 0.0", S()); break;
    case 8: e = fmt::format("{} > 0.0", S()); break;
    case 9: e = fmt::format("{} >= 0.0", S()); break;
    case 10: e = fmt::format("{} != 0.0", S()); break;
    case 11: e = fmt::format("frac({})", S()); break;
    case 12: e = fmt::format("trunc({})", S()); break;
    case 13: e = fmt::format("floor({})", S()); break;
    case 14: e = fmt::format("exp2({})", S()); break;
    case 15: case 16: e = fmt::format("clamp(log2({}), FLT_MIN, FLT_MAX)", S()); break;
    case 17: case 19: e = fmt::format("clamp(rcp({}), FLT_MIN, FLT_MAX)", S()); break;
    case 18: e = fmt::format("rcpf({})", S()); break;
    case 20: case 22: e = fmt::format("clamp(rsqrt({}), FLT_MIN, FLT_MAX)", S()); break;
    case 21: e = fmt::format("rsqf({})", S()); break;
    case 25: e = fmt::format("{} - {}", S(), T()); break;
    case 26: e = fmt::format("{} - ps", S()); break;
    case 27: case 28: case 29: case 30: e = "select(p0, 0.0, 1.0)"; break;
    // An input of 1.0 gives 0.0, 0.0 gives 1.0, and any other value passes through unchanged. The
    // p0 line above holds only for 1.0.
    case 31: e = fmt::format("select({0} == 1.0, 0.0, select({0} == 0.0, 1.0, {0}))", S()); break;
    // An input of 3.0 leaves p0 false and gives 2.0; an input of 1.0 sets p0 and gives 0.0.
    case 32: e = fmt::format("select(p0, 0.0, {} - 1.0)", S()); break;
    case 33: e = "FLT_MAX"; break;
    case 34: e = fmt::format("select(p0, 0.0, {})", S()); break;
    case 35: e = fmt::format("{} == 0.0", S()); break;
    case 36: e = fmt::format("{} > 0.0", S()); break;
    case 37: e = fmt::format("{} >= 0.0", S()); break;
    case 38: e = fmt::format("{} != 0.0", S()); break;
    case 39: e = fmt::format("{} == 1.0", S()); break;
    case 40: e = fmt::format("sqrt({})", S()); break;
    // Both opcodes of a pair translate alike, since their differing bit is already used in the
    // register number.
    case 42: case 43: { std::string k = K(), r = R(); e = fmt::format("{} * {}", k, r); break; }
    case 44: case 45: { std::string k = K(), r = R(); e = fmt::format("{} + {}", k, r); break; }
    case 46: case 47: { std::string k = K(), r = R(); e = fmt::format("{} - {}", k, r); break; }
    case 48: e = fmt::format("sin({})", S()); break;
    case 49: e = fmt::format("cos({})", S()); break;
    // Only an opcode without a case gets here and would give an empty expression; recompileAlu
    // filters those out before calling.
    default: break;
  }
  return e;
}

void ShaderRecompiler::recompileAlu(const Alu& original) {
  // Work on a copy, because the masks may be narrowed below and every later step has to see the
  // narrowed words.
  Alu in = original;
  // Step 1.
  {
    const AluFields a{in.w0, in.w1, in.w2};
    // Depth has a single component, so only bit 0 of both masks is kept: a vector mask of 0xF
    // becomes 1. The fields are decoded again after this block for that reason.
    if (isPixelShader && a.isExport() && a.vectorDest() == 61 &&
        ((a.vectorMask() | a.scalarMask()) & 0xE) != 0)
      in.w0 &= ~(0xEu << 16 | 0xEu << 20);
    if (!isPixelShader && !a.isExport() &&
        (((in.w0 >> 8 & 0x7F) == 0 && (a.scalarMask() & 1)) ||
         ((in.w0 & 0x7F) == 0 && (a.vectorMask() & 1))))
      r0Written = true;
  }
  const AluFields a{in.w0, in.w1, in.w2};
  const uint32_t vop = a.vectorOpcode(), sop = a.scalarOpcode();
  const uint32_t vmask = a.vectorMask(), smask = a.scalarMask();
  const bool isExport = a.isExport();

  // Step 2.
  if (a.predicated()) {
    indent();
    println("if ({}p0)", a.predicateCondition() ? "" : "!");
    indent();
    out += "{\n";
    ++indentation;
  }
  // Step 3.
  if (vop >= 24 && vop <= 27) {
    // Bit 0 of flags records that the shader can discard; step 13 sets it too. The clip comes
    // before the vector write so that it compares the registers' old values.
    flags |= 1;
    indent();
    println("clip(select(any({} {} {}), -1.0, 1.0));", aluOperand(in, 0, 0), kCompare[vop - 24],
            aluOperand(in, 1, 0));
  }
  // Step 4.
  std::string dest;
  bool destKnown = true;
  if (isExport) {
    dest = exportName(a.vectorDest(), &destKnown);
    if (!isPixelShader && a.vectorDest() == 32) {
      const bool relative3 =
          (a.isRegister(1) && a.isRegister(2)) ? a.relativeFirst() : a.relativeSecond();
      // The address has to be a multiply-add whose third operand is a directly indexed,
      // non-literal constant; that register is recorded as a stream constant. Any other form only
      // prints a message and translation goes on.
      if (vop == 11 && !a.isRegister(3) && !relative3 && literalIndices.count(a.field(3)) == 0)
        setBit(streamConstants, a.field(3));
      else
        fmt::print(stderr, "eA not written from a stream constant register (opcode {})\n", vop);
    }
    // Bits 18 and 22 are component 2 of the vector and scalar masks, so a write of that component
    // by either half counts.
    if (!isPixelShader && a.vectorDest() == 63 && ((in.w0 >> 18 & 1) || (in.w0 >> 22 & 1)))
      killOutput = true;
  } else {
    dest = fmt::format("r{}", a.vectorDest());
  }
  // Step 5.
  const size_t p0 = out.size();
  // Step 6.
  static const char* const kPredicate[4] = {"==", "!=", ">", ">="};
  if (vop >= 20 && vop <= 23) {
    indent();
    println("p0 = {} == 0.0 && {} {} 0.0;", aluOperand(in, 0, 0), aluOperand(in, 1, 0),
            kPredicate[vop - 20]);
  } else if (vop >= 29) {
    indent();
    // The address comes from component 3 of source 1 (mask 0x8), rounded to nearest: 2.6 becomes
    // 3. It is emitted before the vector write, which may overwrite that source.
    println("a0 = (int)clamp(floor({} + 0.5), -256.0, 255.0);", aluOperand(in, 0, 0x8));
  }
  // Step 7.
  const uint32_t vectorAssign = isExport ? vmask & ~smask : vmask;
  if (vectorAssign != 0 && destKnown) {
    std::string expression;
    if (!vectorExpression(in, &expression)) return;
    indent();
    println("{}.{} = {}{}{};", dest, MaskLetters(vectorAssign), a.vectorSaturate() ? "saturate(" : "",
            expression, a.vectorSaturate() ? ")" : "");
  }
  // Step 8.
  const size_t p1 = out.size();
  // Step 9.
  if (sop != 50) {
    if (!ScalarOpcodeKnown(sop)) {
      reader_->fail(fmt::format("an ALU instruction has scalar opcode {}, which is not in the "
                                "instruction set", sop));
      return;
    }
    // Fetch the expression before indenting, as this call may first write its own p0 line.
    const std::string e = scalarExpression(in);
    indent();
    println("ps = {}{}{};", a.scalarSaturate() ? "saturate(" : "", e, a.scalarSaturate() ? ")" : "");
    if (sop == 23) {
      indent();
      println("a0 = (int)clamp(floor({} + 0.5), -256.0, 255.0);", aluOperand(in, 3, 0));
    } else if (sop == 24) {
      indent();
      // Opcode 24 rounds down where 23 rounds to nearest: 2.6 gives 2 here and 3 there. Both read
      // the operand again, so saturating ps does not affect a0.
      println("a0 = (int)clamp(floor({}), -256.0, 255.0);", aluOperand(in, 3, 0));
    }
  }
  // Step 10.
  if (!isExport && vmask != 0) {
    bool reads = false;
    if (sop >= 42 && sop <= 47) {
      reads = a.scalarConstantRegister() == a.vectorDest() && (vmask >> (in.w1 & 3) & 1);
    } else if (a.isRegister(3) && (a.field(3) & 0x3F) == a.vectorDest()) {
      const uint32_t s = a.swizzle(3);
      // These are the components that slots 4 and 3 select. Both are tested even if the opcode
      // uses one operand, which at worst moves the text needlessly.
      reads = (vmask >> (s & 3) & 1) || (vmask >> ((3 + (s >> 6 & 3)) & 3) & 1);
    }
    // Here p0 and p1 are offsets into out, not the shader's predicate: the vector text lies
    // between them and the scalar text runs from p1 to the end. The move changes no register
    // early, since ps is stored only in step 11.
    if (reads && p1 > p0) {
      std::string scalar = out.substr(p1);
      out.erase(p1);
      out.insert(p0, scalar);
    }
  }
  // Step 11.
  const uint32_t scalarAssign = isExport ? smask & ~vmask : smask;
  if (scalarAssign != 0 && destKnown) {
    indent();
    if (isExport)
      println("{}.{} = ps;", dest, MaskLetters(scalarAssign));
    else
      println("r{}.{} = ps;", a.scalarDest(), MaskLetters(scalarAssign));
  }
  // Step 12.
  if (isExport && destKnown) {
    const uint32_t last = dest == "oDepth" ? 1 : 4;
    for (uint32_t j = 0; j < last; ++j) {
      const bool inVector = vmask >> j & 1, inScalar = smask >> j & 1;
      // With vector mask 1011, scalar mask 1000 and exportZero set, component 3 is in both masks
      // and becomes 1.0, while component 2 is in neither and becomes 0.0. Without exportZero,
      // component 2 is left untouched.
      if (a.exportZero() && !inVector && !inScalar) {
        indent();
        println("{}.{} = 0.0;", dest, kSwizzles[j]);
      } else if (inVector && inScalar) {
        indent();
        println("{}.{} = 1.0;", dest, kSwizzles[j]);
      }
    }
    // The export call passes the whole value, so it has to follow all component writes above.
    // Registers 33 to 37 give the indices 0 to 4.
    if (!isPixelShader && a.vectorDest() >= 33 && a.vectorDest() <= 37) {
      indent();
      println("memExport(eA, {}, {}, g_MemExportStream(0), g_MemExportStream(1), "
              "g_MemExportStream(2), g_MemExportStream(3));",
              dest, a.vectorDest() - 33);
    }
  }
  // Step 13.
  if (sop >= 35 && sop <= 39) {
    // The test uses the ps this instruction has just set, where a nonzero value means the
    // comparison held and the pixel is discarded.
    flags |= 1;
    indent();
    out += "clip(select(ps != 0.0, -1.0, 1.0));\n";
  }
  // Step 14.
  if (a.predicated()) {
    // Undo the indentation of step 2 before writing the brace, so that it lines up with its
    // opening one.
    --indentation;
    indent();
    out += "}\n";
  }
}

}  // namespace pellacor
