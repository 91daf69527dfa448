/*
 * Turns shader descriptions into a big-endian binary container with a virtual and a physical part.
 * The small builders only fill structs or pack 64-bit control-flow words; Program keeps them in
 * order, and instructions stay unencoded until Assemble walks the entries. Assemble turns each
 * instruction into three 32-bit words, then appends the shader header, the optional tables, the
 * literals and the microcode. Each part's offset is the buffer size when its turn comes, so the
 * order of appends is the layout, and the container header is filled in last. Most field values
 * are masked to their width, not rejected.
 */
#include "xenos_asm/xenos_asm.h"

#include <cstring>
#include <stdexcept>

namespace xenos_asm {
namespace {

// Throws on anything but x, y, z and w. The letters 0, 1 and _ belong to fetch destinations alone,
// and FetchDestSwizzle handles them before it calls this.
uint32_t Component(char c) {
  switch (c) {
    case 'x': return 0;
    case 'y': return 1;
    case 'z': return 2;
    case 'w': return 3;
    default: throw std::invalid_argument(std::string("not a component letter: ") + c);
  }
}

// ALU swizzle: component j reads (j + s_j) mod 4.
uint32_t AluSwizzle(std::string_view letters) {
  if (letters.empty()) letters = "xyzw";
  uint32_t s = 0;
  for (uint32_t j = 0; j < 4; ++j) {
    // A short string repeats its last letter, so "x" reads x four times.
    const char c = letters[j < letters.size() ? j : letters.size() - 1];
    // The unsigned difference may wrap; the mask brings it back to 0-3. "xyzw" gives 0, and "xxxx"
    // gives offsets 0, 3, 2, 1, which pack to 0x6C.
    s |= ((Component(c) - j) & 3) << (2 * j);
  }
  return s;
}

// Destination swizzle of fetches: 3 bits per component.
uint32_t FetchDestSwizzle(std::string_view letters) {
  uint32_t s = 0;
  for (uint32_t j = 0; j < 4; ++j) {
    // Missing letters count as '_' here, where the ALU form repeats the last one. "xy01" gives
    // codes 0, 1, 4, 5, packed to 0xB08.
    const char c = j < letters.size() ? letters[j] : '_';
    uint32_t v;
    if (c == '0') v = 4;
    else if (c == '1') v = 5;
    else if (c == '_') v = 7;
    else v = Component(c);
    s |= v << (3 * j);
  }
  return s;
}

// Writes the most significant byte first and grows the buffer when needed, filling any gap with
// zeros. Passing b.size() as the position therefore appends.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4);
  b[at] = uint8_t(v >> 24);
  b[at + 1] = uint8_t(v >> 16);
  b[at + 2] = uint8_t(v >> 8);
  b[at + 3] = uint8_t(v);
}
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  if (b.size() < at + 2) b.resize(at + 2);
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}
void Align4(std::vector<uint8_t>& b) { b.resize((b.size() + 3) & ~size_t(3)); }

}  // namespace

// Gives the bit pattern, not a converted number: F(1.0f) is 0x3F800000. The copy through memcpy
// avoids breaking the aliasing rules.
uint32_t F(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return bits;
}

Operand R(uint32_t n, std::string_view swizzle, bool negate, bool absolute) {
  return Operand{true, n, std::string(swizzle), negate, absolute, false};
}
// The fourth argument means relative addressing here, but absolute value in R.
Operand C(uint32_t n, std::string_view swizzle, bool negate, bool relative) {
  return Operand{false, n, std::string(swizzle), negate, false, relative};
}

std::array<uint32_t, 3> Encode(const AluOp& op) {
  uint32_t w0 = 0, w1 = 0, w2 = 0;
  bool absConstants = false;
  for (int n = 0; n < 3; ++n) {
    const Operand& s = op.src[n];
    const int shift = 8 * (2 - n);  // source 1 at 16, 2 at 8, 3 at 0
    w1 |= AluSwizzle(s.swizzle) << shift;
    if (s.negate) w1 |= 1u << (26 - n);
    if (s.isRegister) {
      // A register number needs six bits, which leaves bit 7 of its byte for the absolute flag. A
      // constant number uses all eight, so its absolute flag moves to one bit in w0 shared by the
      // instruction's constants.
      w2 |= ((s.number & 0x3F) | (s.absolute ? 0x80 : 0)) << shift;
      w2 |= 1u << (31 - n);
    } else {
      w2 |= (s.number & 0xFF) << shift;
      if (s.absolute) absConstants = true;
    }
  }
  // Relative addressing: first constant operand w1 bit 31, second bit 30.
  const bool c1 = !op.src[0].isRegister, c2 = !op.src[1].isRegister, c3 = !op.src[2].isRegister;
  if (c1 && op.src[0].relative) w1 |= 1u << 31;
  // The bit depends on how many constants come before this one. With a register first and
  // constants second and third, the second takes bit 31 and the third bit 30.
  if (c2 && op.src[1].relative) w1 |= 1u << (c1 ? 30 : 31);
  if (c3 && op.src[2].relative) w1 |= 1u << ((c1 || c2) ? 30 : 31);
  uint32_t sop = op.scalarOpcode;
  // The register number is scattered: bit 0 replaces the opcode's low bit, bit 1 the register flag
  // of source 3, and bits 2-5 the middle two swizzle fields of source 3. Register 5 with opcode 42
  // gives opcode 43, a cleared flag and 4 in w1. This must follow the operand loop, which fills
  // the same bits.
  if (op.scalarConstantRegister) {
    const uint32_t reg = *op.scalarConstantRegister;
    sop = (sop & ~1u) | (reg & 1);
    w2 = (w2 & ~(1u << 29)) | ((reg >> 1 & 1) << 29);
    w1 = (w1 & ~0x3Cu) | (reg & 0x3C);
  }
  w0 |= op.vectorDest & 0x3F;
  if (absConstants) w0 |= 1u << 7;
  w0 |= (op.scalarDest & 0x3F) << 8;
  if (op.exportZero) w0 |= 1u << 14;
  if (op.exportData) w0 |= 1u << 15;
  w0 |= (op.vectorMask & 15) << 16;
  w0 |= (op.scalarMask & 15) << 20;
  if (op.vectorSaturate) w0 |= 1u << 24;
  if (op.scalarSaturate) w0 |= 1u << 25;
  w0 |= (sop & 0x3F) << 26;
  if (op.predicateCondition) w1 |= 1u << 27;
  if (op.predicated) w1 |= 1u << 28;
  if (op.relativeA0) w1 |= 1u << 29;
  w2 |= (op.vectorOpcode & 0x1F) << 24;
  return {w0, w1, w2};
}

AluOp VectorOp(uint32_t opcode, uint32_t dest, uint32_t mask, Operand a, Operand b, Operand c) {
  AluOp op;
  op.vectorOpcode = opcode;
  op.vectorDest = dest;
  op.vectorMask = mask;
  op.src[0] = a;
  op.src[1] = b;
  op.src[2] = c;
  return op;
}

AluOp ScalarOp(uint32_t opcode, uint32_t dest, uint32_t mask, Operand src3) {
  // The scalar half reads its operand from source 3. The vector half gets mask 0, so it writes no
  // component.
  AluOp op = VectorOp(0, 0, 0, R(0), R(0), src3);
  op.scalarOpcode = opcode;
  op.scalarDest = dest;
  op.scalarMask = mask;
  return op;
}

// Works on a copy, so the caller's operation stays unpredicated and can be used again.
AluOp Predicated(AluOp op, bool condition) {
  op.predicated = true;
  op.predicateCondition = condition;
  return op;
}

// A move is a two-source operation given the same operand twice. The opcode is not set here and
// comes from the default in AluOp.
AluOp Mov(uint32_t dest, uint32_t mask, Operand src) {
  AluOp op;
  op.vectorDest = dest;
  op.vectorMask = mask;
  op.src[0] = src;
  op.src[1] = src;
  return op;
}
AluOp ExportMov(uint32_t dest, uint32_t mask, Operand src) {
  AluOp op = Mov(dest, mask, src);
  op.exportData = true;
  return op;
}

// The low five bits of w0, which hold the opcode in a texture fetch, stay zero.
std::array<uint32_t, 3> Encode(const VertexFetchOp& op) {
  uint32_t w0 = (op.sourceRegister & 0x3F) << 5 | (op.destRegister & 0x3F) << 12 |
                (op.constantIndex & 0x1F) << 20 | (op.slotSelect & 3) << 25 |
                (op.sourceComponent & 3) << 30;
  // The signed exponent keeps its low six bits in two's complement: -2 becomes 0x3E.
  uint32_t w1 = FetchDestSwizzle(op.destSwizzle) | uint32_t(op.isSigned) << 12 |
                uint32_t(op.isInteger) << 13 | uint32_t(op.signedRange) << 14 |
                uint32_t(op.roundIndex) << 15 | (op.format & 0x3F) << 16 |
                (uint32_t(op.exponentAdjust) & 0x3F) << 24 | uint32_t(op.mini) << 30 |
                uint32_t(op.predicated) << 31;
  uint32_t w2 = (op.stride & 0xFF) | (uint32_t(op.offset) & 0x7FFFFF) << 8 |
                uint32_t(op.predicateCondition) << 31;
  return {w0, w1, w2};
}

std::array<uint32_t, 3> Encode(const TextureFetchOp& op) {
  uint32_t swizzle = 0;
  for (uint32_t i = 0; i < 3; ++i) {
    // Missing coordinate letters read x, so "xy" packs to 4 (x, y, x).
    const char c = i < op.sourceSwizzle.size() ? op.sourceSwizzle[i] : 'x';
    swizzle |= Component(c) << (2 * i);
  }
  uint32_t w0 = (op.opcode & 0x1F) | (op.sourceRegister & 0x3F) << 5 | (op.destRegister & 0x3F) << 12 |
                (op.constantIndex & 0x1F) << 20 | uint32_t(op.texelCoordinates) << 25 | swizzle << 26;
  uint32_t w1 = FetchDestSwizzle(op.destSwizzle) | uint32_t(op.useSetLod) << 29 |
                uint32_t(op.predicated) << 31;
  // Each offset is a five-bit two's complement field, so it holds -16 to 15; -2 becomes 30.
  uint32_t w2 = (op.dimension & 3) << 14 | (uint32_t(op.offset[0]) & 31) << 16 |
                (uint32_t(op.offset[1]) & 31) << 21 | (uint32_t(op.offset[2]) & 31) << 26 |
                uint32_t(op.predicateCondition) << 31;
  return {w0, w1, w2};
}

// The kind tag tells Assemble which of the three operation members to encode, so each overload
// sets the tag and its member together.
Instruction I(const AluOp& op) {
  Instruction i;
  i.kind = Instruction::kAlu;
  i.alu = op;
  return i;
}
Instruction I(const VertexFetchOp& op) {
  Instruction i;
  i.kind = Instruction::kVertexFetch;
  i.vfetch = op;
  return i;
}
Instruction I(const TextureFetchOp& op) {
  Instruction i;
  i.kind = Instruction::kTextureFetch;
  i.tfetch = op;
  return i;
}

// The address counts 12-byte slots from the start of the microcode, with the control-flow pairs
// included. The count has three bits, which is why Program::exec stops at 7.
uint64_t CfExec(uint32_t opcode, uint32_t address, uint32_t count, uint32_t sequence,
                uint32_t boolAddress, bool condition) {
  return uint64_t(address & 0xFFF) | uint64_t(count & 7) << 12 | uint64_t(sequence & 0xFFF) << 16 |
         uint64_t(boolAddress & 0xFF) << 34 | uint64_t(condition) << 42 | uint64_t(opcode & 15) << 44;
}
// Loop addresses are indexes of control-flow entries, not instruction slots. The start names the
// entry after the loop's end, and the end names the first entry of the body: a start at 1 with its
// end at 3 uses 4 and 2.
uint64_t CfLoopStart(uint32_t loopConstant, uint32_t address) {
  return uint64_t(address & 0x1FFF) | uint64_t(loopConstant & 31) << 16 | uint64_t(kLoopStart) << 44;
}
uint64_t CfLoopEnd(uint32_t loopConstant, uint32_t address, bool predicatedBreak, bool condition) {
  return uint64_t(address & 0x1FFF) | uint64_t(loopConstant & 31) << 16 |
         uint64_t(predicatedBreak) << 21 | uint64_t(condition) << 42 | uint64_t(kLoopEnd) << 44;
}
// The backward bit is not worked out from the target; the caller must set it when the target lies
// before the jump.
uint64_t CfJump(uint32_t target, bool unconditional, bool predicated, bool condition,
                uint32_t boolAddress, bool backward) {
  return uint64_t(target & 0x1FFF) | uint64_t(unconditional) << 13 | uint64_t(predicated) << 14 |
         uint64_t(backward) << 33 | uint64_t(boolAddress & 0xFF) << 34 | uint64_t(condition) << 42 |
         uint64_t(kJump) << 44;
}
uint64_t CfSimple(uint32_t opcode) { return uint64_t(opcode & 15) << 44; }

uint32_t Program::exec(uint32_t opcode, std::vector<Instruction> instructions, uint32_t boolAddress,
                       bool condition) {
  // Checked before anything is appended, so a throw leaves the program as it was.
  if (instructions.size() > 7) throw std::invalid_argument("an exec holds at most 7 instructions");
  Entry e;
  e.isExec = true;
  e.opcode = opcode;
  e.boolAddress = boolAddress;
  e.condition = condition;
  e.instructions = std::move(instructions);
  entries_.push_back(std::move(e));
  // Every entry, exec or raw, takes one index. This is the number that jumps and loops use as
  // their address.
  return uint32_t(entries_.size() - 1);
}

uint32_t Program::raw(uint64_t instruction) {
  Entry e;
  e.raw = instruction;
  entries_.push_back(std::move(e));
  return uint32_t(entries_.size() - 1);
}

// Usage 10, index 0 and register 1 give 0x1A0.
uint32_t InterpolatorWord(uint32_t usage, uint32_t index, uint32_t reg) {
  return (index & 15) | (usage & 15) << 4 | (reg & 15) << 8;
}
uint32_t ElementWord(uint32_t address, uint32_t usage, uint32_t index) {
  return (address & 0xFFF) | (usage & 15) << 12 | (index & 15) << 16;
}

// A fault replaces a value only in the written bytes. The offsets and sizes in the result keep the
// real values, so a caller can still find the parts of a damaged container.
Assembled Assemble(const ShaderDesc& desc, const Faults& faults) {
  Assembled result;
  // Microcode: control-flow pairs, then the instructions of the execs.
  const auto& entries = desc.program.entries();
  // Two 48-bit control-flow instructions fill one 12-byte slot, so the pair count is also the slot
  // number of the first instruction. Five entries make 3 pairs.
  const uint32_t pairs = uint32_t((entries.size() + 1) / 2);
  std::vector<uint64_t> cf;
  std::vector<std::array<uint32_t, 3>> words;
  std::vector<uint32_t> elements;
  uint32_t next = pairs;
  for (const auto& e : entries) {
    if (!e.isExec) {
      cf.push_back(e.raw);
      continue;
    }
    uint32_t sequence = 0;
    for (size_t k = 0; k < e.instructions.size(); ++k) {
      const Instruction& in = e.instructions[k];
      const uint32_t number = next + uint32_t(k);
      if (in.kind == Instruction::kAlu) {
        words.push_back(Encode(in.alu));
      } else {
        // Each instruction has two bits in the sequence, and the low one marks a fetch. The 12-bit
        // field has room for six instructions. Fetches at positions 0 and 2 give 0x11.
        if (k < 6) sequence |= 1u << (2 * k);
        if (in.kind == Instruction::kVertexFetch) {
          words.push_back(Encode(in.vfetch));
          // A fetch without an element is encoded all the same but gets no entry in the vertex
          // header's element list.
          if (in.vfetch.element)
            elements.push_back(ElementWord(number, in.vfetch.element->first, in.vfetch.element->second));
        } else {
          words.push_back(Encode(in.tfetch));
        }
      }
    }
    // The exec needs the slot of its first instruction, so next moves on only afterwards.
    cf.push_back(CfExec(e.opcode, next, uint32_t(e.instructions.size()), sequence, e.boolAddress,
                        e.condition));
    next += uint32_t(e.instructions.size());
  }
  // An odd count gets a nop, so the loop that packs pairs can read two entries every time.
  if (cf.size() % 2) cf.push_back(CfSimple(kNop));
  result.firstInstruction = pairs;
  for (uint32_t w : desc.extraElements) elements.push_back(w);

  std::vector<uint8_t>& b = result.bytes;
  b.assign(36, 0);
  // Shader header at 36.
  const uint32_t h = 36;
  result.headerOffset = h;
  if (desc.pixel) {
    b.resize(h + 32, 0);
    Put32(b, h + 12, desc.parameterGen);
    // The interpolator count starts at bit 5: two interpolators give 0x40.
    Put32(b, h + 20, faults.interpolatorInfo.value_or(uint32_t(desc.interpolators.size()) << 5));
    Put32(b, h + 24, 0);
    Put32(b, h + 28, faults.countOrOutputs.value_or(desc.outputs));
    for (uint32_t w : desc.interpolators) Put32(b, b.size(), w);
  } else {
    b.resize(h + 36, 0);
    Put32(b, h + 20, faults.interpolatorInfo.value_or(uint32_t(desc.interpolators.size()) << 5));
    Put32(b, h + 24, faults.precedingWordCount.value_or(uint32_t(desc.precedingWords.size())));
    Put32(b, h + 28, faults.countOrOutputs.value_or(uint32_t(elements.size())));
    // These words come first and push the element list back, so their count in the header is
    // needed to find the elements.
    for (uint32_t w : desc.precedingWords) Put32(b, b.size(), w);
    for (uint32_t w : elements) Put32(b, b.size(), w);
    for (uint32_t w : desc.interpolators) Put32(b, b.size(), w);
  }

  // Constant table.
  if (desc.constantTable) {
    Align4(b);
    const uint32_t t = uint32_t(b.size());
    result.constantTableOffset = t;
    // The word at t holds the table's size, and offsets inside the table count from the word after
    // it.
    const uint32_t proper = t + 4;
    const uint32_t entriesAt = 28;  // from the table proper, after its 7 words
    // All entries are reserved before any name is appended, so names follow the last entry. With
    // two constants the first name starts at 28 + 40 = 68; if it is "g_Tint", the next starts at
    // 75.
    b.resize(proper + entriesAt + 20 * desc.constants.size(), 0);
    Put32(b, t, 0);
    Put32(b, proper + 0, 28);
    Put32(b, proper + 8, 0xFFFE0300);  // version word, as D3DX writes it (not read)
    Put32(b, t + 16, faults.constantCount.value_or(uint32_t(desc.constants.size())));
    Put32(b, t + 20, faults.constantEntriesOffset.value_or(entriesAt));
    for (size_t i = 0; i < desc.constants.size(); ++i) {
      const ConstantDecl& c = desc.constants[i];
      const uint32_t e = proper + entriesAt + uint32_t(20 * i);
      uint32_t nameOffset = uint32_t(b.size()) - proper;
      if (i == 0 && faults.firstConstantNameOffset) nameOffset = *faults.firstConstantNameOffset;
      b.insert(b.end(), c.name.begin(), c.name.end());
      const bool lastUnterminated = faults.dropConstantNameTerminator && i + 1 == desc.constants.size();
      if (!lastUnterminated) b.push_back(0);
      Put32(b, e, nameOffset);
      Put16(b, e + 4, c.registerSet);
      Put16(b, e + 6, c.registerIndex);
      Put16(b, e + 8, c.registerCount);
    }
    if (!faults.dropConstantNameTerminator) Put32(b, t, uint32_t(b.size()) - t);
  }

  // Definition table; float values go to the start of the physical part,
  // ahead of the code, which ends it.
  std::vector<uint32_t> literalWords;
  const uint32_t microcodeBytes = uint32_t(12 * (pairs + words.size()));
  if (desc.definitionTable) {
    Align4(b);
    const uint32_t d = uint32_t(b.size());
    result.definitionTableOffset = d;
    b.resize(d + 20, 0);
    for (const FloatDefinition& f : desc.floatDefinitions) {
      // The offset is in bytes from the start of the physical part. Padding to rows of four words
      // keeps each definition on a 16-byte boundary: after 4 values the next starts at 16, and its
      // 6 values occupy 8 words, though the stored count stays 6.
      const uint32_t valuesAt = 4 * uint32_t(literalWords.size());
      Put16(b, b.size(), f.registerIndex);
      Put16(b, b.size(), uint16_t(f.values.size()));
      Put32(b, b.size(), valuesAt);
      literalWords.insert(literalWords.end(), f.values.begin(), f.values.end());
      while (literalWords.size() % 4) literalWords.push_back(0);
    }
    // A zero word closes the float list, and another closes the integer list, whose values stand
    // inline in the table.
    Put32(b, b.size(), 0);
    for (const IntDefinition& i : desc.intDefinitions) {
      Put16(b, b.size(), i.registerIndex);
      Put16(b, b.size(), uint16_t(i.words.size()));
      for (uint32_t w : i.words) Put32(b, b.size(), w);
    }
    Put32(b, b.size(), 0);
  }
  // Names can leave the size uneven, so the alignment must come before the virtual size is taken.
  Align4(b);
  result.virtualSize = uint32_t(b.size());

  // Physical part: literal values, the trailing words, then the microcode,
  // so that the microcode's offset plus size is the physical size.
  for (uint32_t w : literalWords) Put32(b, b.size(), w);
  for (uint32_t w : desc.trailingPhysical) Put32(b, b.size(), w);
  // The shader header stores this offset within the physical part, while the result reports the
  // offset within the whole container.
  const uint32_t codeAt = uint32_t(b.size()) - result.virtualSize;
  const uint32_t m = result.virtualSize + codeAt;
  result.microcodeOffset = m;
  result.microcodeSize = microcodeBytes;
  for (size_t p = 0; p < cf.size() / 2; ++p) {
    const uint64_t a = cf[2 * p], c = cf[2 * p + 1];
    Put32(b, b.size(), uint32_t(a));
    // The middle word joins the top 16 bits of the first instruction, in its low half, to the
    // bottom 16 bits of the second.
    Put32(b, b.size(), uint32_t(a >> 32 & 0xFFFF) | uint32_t(c & 0xFFFF) << 16);
    Put32(b, b.size(), uint32_t(c >> 16));
  }
  for (const auto& w : words)
    for (uint32_t x : w) Put32(b, b.size(), x);
  result.physicalSize = uint32_t(b.size()) - result.virtualSize;

  // Container header.
  Put32(b, 0, 0x102A1100u | (desc.pixel ? 0 : 1));
  Put32(b, 4, faults.virtualSize.value_or(result.virtualSize));
  Put32(b, 8, faults.physicalSize.value_or(result.physicalSize));
  Put32(b, 16, faults.constantTableOffset.value_or(result.constantTableOffset));
  Put32(b, 20, faults.definitionTableOffset.value_or(result.definitionTableOffset));
  Put32(b, 24, faults.headerOffset.value_or(result.headerOffset));
  Put32(b, h + 0, faults.microcodeOffset.value_or(codeAt));
  Put32(b, h + 4, faults.microcodeSize.value_or(result.microcodeSize));
  // Cutting comes last, after every header write, because Put32 would grow the buffer again. It
  // can only shorten the container.
  if (faults.truncate && *faults.truncate < b.size()) b.resize(*faults.truncate);
  return result;
}

}  // namespace xenos_asm
