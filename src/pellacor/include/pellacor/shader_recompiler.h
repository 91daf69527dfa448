// Pellacor: the Xenos shader microcode translator.
//
// One ShaderRecompiler translates one shader container into one HLSL text
// that begins with the common header shader_common.h and ends after the
// predicated-select and boolean specialisation passes. The caller constructs a fresh object per container, calls
// recompile once, reads the public results, and drops the object.
//
// Threads: one object per thread; nothing in it is shared. The process-wide
// switches it reads (QUELM_NORVI_LITERALS_CBUF once, QUELM_NORVI_PRED_SELECT
// on every call) and the pass counters are thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pellacor/container.h"
#include "pellacor/string_buffer.h"

namespace pellacor {

// Usage tables, indexed by the 4-bit usage code; codes 14 and
// 15 have no name and make the container malformed.
inline constexpr uint32_t kUsageCount = 14;
extern const char* const kUsageVariables[kUsageCount];
extern const char* const kUsageSemantics[kUsageCount];
inline constexpr const char* kSwizzles = "xyzw01__";

// Usage codes named in the tables.
enum Usage : uint32_t {
  kUsagePosition = 0, kUsageBlendWeight = 1, kUsageBlendIndices = 2, kUsageNormal = 3,
  kUsagePointSize = 4, kUsageTexCoord = 5, kUsageTangent = 6, kUsageBinormal = 7,
  kUsageTessFactor = 8, kUsagePositionT = 9, kUsageColor = 10, kUsageFog = 11,
  kUsageDepth = 12, kUsageSample = 13,
};

// The 23 interpolated values every vertex shader writes and every pixel
// shader reads, in declaration order {usage, usage index}.
struct UsagePair {
  uint32_t usage;
  uint32_t index;
};
inline constexpr size_t kInterpolatorCount = 23;
extern const UsagePair kInterpolators[kInterpolatorCount];

// Vulkan vertex input location of (usage, index), or -1 without a fixed one.
int UsageLocation(uint32_t usage, uint32_t index);

class ShaderRecompiler : public StringBuffer {
 public:
  // One vertex input the renderer binds (the layout of ShaderVertexInput).
  struct VertexInput {
    uint8_t usage = 0;
    uint8_t usageIndex = 0;
    uint8_t slot = 0;         // fetch constant index x 3 + slot select
    uint8_t format = 0;       // 6-bit data format
    uint8_t formatFlags = 0;  // bit 0 signed, bit 1 integer, bit 2 bound fetch
    uint8_t stride = 0;       // 32-bit words
    uint16_t offset = 0;      // 32-bit words, low 16 bits of the field
  };
  static_assert(sizeof(VertexInput) == 8);

  // A float constant table entry.
  struct ConstantEntry {
    std::string name;
    uint32_t registerIndex = 0;
    uint32_t registerCount = 0;
  };

  // Translates the container at `container` of `extent` bytes with the
  // common header text `include`. True: `out` holds the whole HLSL text and
  // the results below are filled. False: the container is malformed (an
  // offset or count outside the extent, a usage or opcode without a
  // translation); `error()` says what and where, and `out` is empty.
  // Call once per object.
  bool recompile(const uint8_t* container, size_t extent, std::string_view include);
  const std::string& error() const { return error_; }

  // ---- results and state, in the order the shader cache builder reads them ----
  bool isPixelShader = false;
  std::unordered_map<uint32_t, uint32_t> vertexElements;   // fetch address -> element word
  std::unordered_map<uint32_t, std::string> interpolators; // export register -> output name
  std::unordered_map<uint32_t, ConstantEntry> floatConstants;
  std::unordered_map<uint32_t, std::string> boolConstants;
  std::unordered_map<uint32_t, std::string> samplers;
  std::unordered_map<uint32_t, uint32_t> closeCounts;
  std::unordered_set<uint32_t> elseIndices;
  uint32_t reservedWord = 0;  // never set: always 0
  std::unordered_set<uint32_t> literalIndices;
  std::vector<std::array<uint32_t, 5>> literals;  // {register, x, y, z, w}
  uint32_t loopDepth = 0;
  std::array<uint32_t, 3> lastFetch{};
  bool r0Written = false;
  bool directInputAllowed = true;
  bool fetchHasStream = false;
  bool boundFetch = false;
  uint32_t memoryFetchSlots = 0;
  uint32_t textureFetchConstants = 0;
  std::array<uint32_t, 8> streamConstants{};
  std::array<uint32_t, 8> readFloatConstants{};
  bool killOutput = false;
  uint32_t flags = 0;  // bit 0: clip( present; bit 1: writes depth
  uint32_t pixelOutputs = 0;
  std::vector<VertexInput> vertexInputs;

  // Switches, exposed for tests: each reads its environment variable, once
  // or at every call as noted.
  static bool LiteralsInConstantBuffer();  // QUELM_NORVI_LITERALS_CBUF, once
  static bool PredicatedSelectEnabled();   // QUELM_NORVI_PRED_SELECT, every call

 private:
  struct Alu {
    uint32_t w0, w1, w2;
  };
  struct Fetch {
    uint32_t w0, w1, w2;
  };

  // Skeleton (recompiler.cpp).
  bool readLayout();
  void writeParameters();
  void writeLocals();
  void writeEnding();
  void replaceKillPlaceholder();
  // Constants (constants.cpp).
  void recompileConstants();
  void writeDefinitions();
  std::string samplerName(uint32_t index) const;
  // Control flow (control_flow.cpp).
  void writeControlFlow();
  bool structure(uint32_t begin, uint32_t end, uint32_t exit);
  void writeCfInstruction(uint64_t cf, bool structured);
  void writeExec(uint64_t cf, bool structured);
  uint64_t cfInstruction(uint32_t index);
  // Instructions (alu.cpp, fetch.cpp).
  void recompileAlu(const Alu& alu);
  std::string aluOperand(const Alu& alu, int slot, uint32_t overrideMask);
  // Expression of the vector table; false (with the container marked
  // malformed) for opcodes outside the instruction set.
  bool vectorExpression(const Alu& alu, std::string* expression);
  // Expression of the scalar table (the opcode is known).
  std::string scalarExpression(const Alu& alu);
  std::string constantText(const Alu& alu, uint32_t number, bool relative);
  void recompileVertexFetch(const Fetch& fetch, uint32_t address);
  void recompileTextureFetch(const Fetch& fetch);
  void printDstSwizzle(uint32_t swizzle, bool operand);
  void printDstSwizzle01(uint32_t reg, uint32_t swizzle);
  void predicateOpen(bool predicated, bool condition);
  void predicateClose(bool predicated);
  std::string exportName(uint32_t number, bool* known);
  void instructionWords(uint32_t number, uint32_t words[3]);

  void setBit(std::array<uint32_t, 8>& mask, uint32_t bit) { mask[(bit >> 5) & 7] |= 1u << (bit & 31); }

  // Layout read once by readLayout (absolute offsets in the container).
  ContainerReader* reader_ = nullptr;
  std::string error_;
  uint32_t virtualSize_ = 0;
  uint32_t constantTableOffset_ = 0;
  uint32_t definitionTableOffset_ = 0;
  uint64_t headerOffset_ = 0;
  uint64_t microcode_ = 0;      // container offset of the microcode
  uint32_t microcodeSize_ = 0;  // bytes
  uint32_t parameterGen_ = 0;
  uint32_t interpolatorCount_ = 0;
  uint64_t interpolatorWords_ = 0;  // container offset of interpolator word 0
  uint32_t elementCount_ = 0;
  uint64_t elementWords_ = 0;       // container offset of vertex element word 0
  std::vector<uint64_t> cfs_;       // control-flow instructions, summary length
  bool pcLoop_ = false;             // body written as the program-counter loop
  uint32_t registerInitialised_ = 0;  // pixel registers 0-15 set from interpolators
  // Vertex shaders: export register -> usage name of an interpolator that
  // is not among the 23 (its writes are left out).
  std::unordered_map<uint32_t, std::string> unlinkedInterpolators_;
  bool cubeMapUsed_ = false;        // the text names cubeMapData
  size_t cubeMapDeclaration_ = 0;   // vertex shaders: where its declaration goes
};

}  // namespace pellacor
