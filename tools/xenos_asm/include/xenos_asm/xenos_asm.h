// xenos_asm: a small assembler for Xenos shader containers, written from the
// encodings the translator reads (containers, shader header, constant and
// definition tables, 48-bit control-flow instructions, ALU and fetch
// words). It writes well-formed containers for the corpus and, through
// `Faults`, broken ones for the translator's bounds checks.
//
// Encoding details the format leaves open, and the choices made here (the
// translator reads the same way):
//  - Constant table entry stride: 20 bytes, the D3DX constant-info record
//    {name u32, register set u16, register index u16, register count u16,
//    reserved u16, type info u32, default value u32}.
//  - Scalar-constant register (ALU slot 6): (w0 bit 26) | (w2 bit 29) << 1 |
//    (w1 & 0x3C), w1 bits 2-5 kept in place as bits 2-5 of the number.
//  - Interpolator words of a vertex shader: right after the vertex element
//    words, in the word array that starts 36 bytes into the shader header.
//  - Container layout written here: the 36-byte container header (first
//    bytes 0x10 0x2A 0x11, words at 28 and 32 zero, as the shader cache
//    builder's scan requires), the shader header at 36, then the constant
//    table, then the definition table (virtual part); the physical part
//    holds the float literal values from offset 0, then the microcode, which
//    ends it (the shader dump takes only containers whose microcode offset
//    plus size is the physical size).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace xenos_asm {

// ---- ALU -------------------------------------------------------------------

struct Operand {
  bool isRegister = true;
  uint32_t number = 0;         // register 0-63 or constant 0-255
  std::string swizzle = "xyzw";  // absolute components read by x, y, z, w (1 letter = replicated)
  bool negate = false;
  bool absolute = false;       // registers: field bit 7; constants: w0 bit 7 (all constants)
  bool relative = false;       // constants: relatively addressed
};
Operand R(uint32_t n, std::string_view swizzle = "xyzw", bool negate = false, bool absolute = false);
Operand C(uint32_t n, std::string_view swizzle = "xyzw", bool negate = false, bool relative = false);

struct AluOp {
  uint32_t vectorOpcode = 2;   // default maximum (a move of src1 with itself)
  uint32_t vectorDest = 0;
  uint32_t vectorMask = 0;
  bool vectorSaturate = false;
  uint32_t scalarOpcode = 50;  // default: keep the previous ps
  uint32_t scalarDest = 0;
  uint32_t scalarMask = 0;
  bool scalarSaturate = false;
  bool exportData = false;     // w0 bit 15
  bool exportZero = false;     // w0 bit 14
  bool predicated = false;
  bool predicateCondition = true;
  bool relativeA0 = false;     // relative constants use a0 (else aL)
  Operand src[3];              // sources 1, 2, 3
  // Scalar-constant operations (42-47): the register operand (slot 6).
  // When set, overrides w0 bit 26, w2 bit 29 and w1 bits 2-5.
  std::optional<uint32_t> scalarConstantRegister;
};
std::array<uint32_t, 3> Encode(const AluOp& op);

// Vector operation `opcode` into rDEST.mask from sources 1-3 (no scalar
// operation: opcode 50, mask 0).
AluOp VectorOp(uint32_t opcode, uint32_t dest, uint32_t mask, Operand a, Operand b = R(0), Operand c = R(0));
// Scalar operation `opcode` on source 3 into rDEST.mask (no vector write).
AluOp ScalarOp(uint32_t opcode, uint32_t dest, uint32_t mask, Operand src3);
// The same instruction, predicated on p0 (condition true) or !p0.
AluOp Predicated(AluOp op, bool condition = true);
// Vector move rN.mask = src (maximum of the source with itself).
AluOp Mov(uint32_t dest, uint32_t mask, Operand src);
// Export move: export register `dest` (oC0 = 0, oPos = 62, ...) from src.
AluOp ExportMov(uint32_t dest, uint32_t mask, Operand src);

// ---- Fetches ---------------------------------------------------------------

struct VertexFetchOp {
  uint32_t sourceRegister = 0;
  uint32_t sourceComponent = 0;
  uint32_t destRegister = 0;
  uint32_t constantIndex = 31;  // slot 95 = constant 31, select 2
  uint32_t slotSelect = 2;
  std::string destSwizzle = "xyzw";  // per component: x y z w, 0, 1 or _ (not written)
  bool isSigned = false;
  bool isInteger = false;
  bool signedRange = false;
  bool roundIndex = false;
  uint32_t format = 38;  // 32_32_32_32_FLOAT
  int32_t exponentAdjust = 0;
  bool mini = false;
  bool predicated = false;
  bool predicateCondition = true;
  uint32_t stride = 4;
  int32_t offset = 0;
  // Vertex element this fetch reads (usage, usage index); declared in the
  // shader header with the fetch's instruction number as its address.
  std::optional<std::pair<uint32_t, uint32_t>> element;
};
std::array<uint32_t, 3> Encode(const VertexFetchOp& op);

struct TextureFetchOp {
  uint32_t opcode = 1;  // 1 fetch, 17 LOD query, 19 weights, 24 set LOD
  uint32_t sourceRegister = 0;
  uint32_t destRegister = 0;
  uint32_t constantIndex = 0;
  bool texelCoordinates = false;
  std::string sourceSwizzle = "xyz";  // absolute components of coordinates 0-2
  std::string destSwizzle = "xyzw";
  bool useSetLod = false;
  bool predicated = false;
  bool predicateCondition = true;
  uint32_t dimension = 1;  // 0 1D, 1 2D, 2 3D, 3 cube
  int32_t offset[3] = {0, 0, 0};  // half texels, -16..15
};
std::array<uint32_t, 3> Encode(const TextureFetchOp& op);

struct Instruction {
  enum Kind { kAlu, kVertexFetch, kTextureFetch } kind = kAlu;
  AluOp alu;
  VertexFetchOp vfetch;
  TextureFetchOp tfetch;
};
Instruction I(const AluOp& op);
Instruction I(const VertexFetchOp& op);
Instruction I(const TextureFetchOp& op);

// ---- Control flow ----------------------------------------------------------

enum CfOpcode : uint32_t {
  kNop = 0, kExec = 1, kExecEnd = 2, kCondExec = 3, kCondExecEnd = 4, kCondExecPred = 5,
  kCondExecPredEnd = 6, kLoopStart = 7, kLoopEnd = 8, kCondCall = 9, kReturn = 10, kJump = 11,
  kAlloc = 12, kCondExecPredClean = 13, kCondExecPredCleanEnd = 14, kMarkVsFetchDone = 15,
};

// Raw 48-bit control-flow instructions.
uint64_t CfExec(uint32_t opcode, uint32_t address, uint32_t count, uint32_t sequence,
                uint32_t boolAddress = 0, bool condition = true);
uint64_t CfLoopStart(uint32_t loopConstant, uint32_t address);
uint64_t CfLoopEnd(uint32_t loopConstant, uint32_t address, bool predicatedBreak = false,
                   bool condition = true);
uint64_t CfJump(uint32_t target, bool unconditional, bool predicated = false, bool condition = true,
                uint32_t boolAddress = 0, bool backward = false);
uint64_t CfSimple(uint32_t opcode);  // no operation, call, return, alloc, end of fetches

// A control-flow program: entries are raw instructions or exec blocks whose
// instructions the builder places after the control flow.
class Program {
 public:
  // Appends an exec (opcodes 1-6, 13, 14) over `instructions` (at most 7;
  // the sequence bits follow their kinds). Returns its control-flow index.
  uint32_t exec(uint32_t opcode, std::vector<Instruction> instructions, uint32_t boolAddress = 0,
                bool condition = true);
  // Appends a raw control-flow instruction; returns its index.
  uint32_t raw(uint64_t instruction);
  uint32_t size() const { return uint32_t(entries_.size()); }

  struct Entry {
    uint64_t raw = 0;
    bool isExec = false;
    uint32_t opcode = 0, boolAddress = 0;
    bool condition = true;
    std::vector<Instruction> instructions;
  };
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// ---- Container -------------------------------------------------------------

struct ConstantDecl {
  std::string name;
  uint16_t registerSet = 2;  // 0 boolean, 1 integer, 2 float4, 3 sampler
  uint16_t registerIndex = 0;
  uint16_t registerCount = 1;
};
struct FloatDefinition {
  uint16_t registerIndex = 0;  // pixel shaders: 256 + n
  std::vector<uint32_t> values;  // float bit patterns; the count written is values.size()
};
struct IntDefinition {
  uint16_t registerIndex = 8992;  // byte address: constant (index - 8992) / 4
  std::vector<uint32_t> words;    // one int4 per word, x in the lowest byte
};

struct ShaderDesc {
  bool pixel = true;
  Program program;
  bool constantTable = true;
  std::vector<ConstantDecl> constants;
  bool definitionTable = false;
  std::vector<FloatDefinition> floatDefinitions;
  std::vector<IntDefinition> intDefinitions;
  std::vector<uint32_t> precedingWords;   // vertex shaders
  std::vector<uint32_t> extraElements;    // vertex element words besides the fetches' own
  std::vector<uint32_t> interpolators;    // words: index | usage << 4 | register << 8
  uint32_t outputs = 1;                   // pixel: bits 0-3 colour targets, bit 4 depth
  uint32_t parameterGen = 0;              // pixel: parameter-generation word
  std::vector<uint32_t> trailingPhysical; // words after the literal values, before the microcode
};

uint32_t InterpolatorWord(uint32_t usage, uint32_t index, uint32_t reg);
uint32_t ElementWord(uint32_t address, uint32_t usage, uint32_t index);

// Overrides for writing broken containers: any field set replaces what the
// builder computed; `truncate` cuts the bytes.
struct Faults {
  std::optional<uint32_t> virtualSize, physicalSize, constantTableOffset, definitionTableOffset,
      headerOffset, microcodeOffset, microcodeSize, interpolatorInfo, countOrOutputs,
      precedingWordCount, constantCount, constantEntriesOffset, firstConstantNameOffset;
  std::optional<size_t> truncate;
  bool dropConstantNameTerminator = false;  // the last name runs to the end
};

struct Assembled {
  std::vector<uint8_t> bytes;
  // Byte offsets inside `bytes` of what the builder wrote.
  uint32_t headerOffset = 0, constantTableOffset = 0, definitionTableOffset = 0;
  // microcodeOffset: where the microcode starts inside `bytes` (virtual
  // size + the header's microcode offset).
  uint32_t virtualSize = 0, physicalSize = 0, microcodeOffset = 0, microcodeSize = 0;
  uint32_t firstInstruction = 0;  // instruction number of the first ALU/fetch
};

Assembled Assemble(const ShaderDesc& desc, const Faults& faults = {});

// Float bit pattern.
uint32_t F(float value);

}  // namespace xenos_asm
