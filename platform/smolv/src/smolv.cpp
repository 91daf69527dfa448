// Stand-in for the SMOL-V SPIR-V compactor: encoder and decoder of our own stream format.
//
// Stream layout (little-endian):
//   0  u32 magic "QSMV"
//   4  u32 SPIR-V version word      8  u32 generator word
//  12  u32 id bound                16  u32 schema word
//  20  u32 bytes of the decoded module
//  24  instructions, each: a head varint ((opcode index << 4) | length code),
//      a varint word count when the length code is 0, then the operands.
// Opcode index 0-7 names one of the most frequent opcodes, index 8 + op any
// other. Operands follow the opcode's shape: the result type as a varint,
// the result id as a zigzag difference from (previous result + 1), ids as
// zigzag differences from the current result id, decoration targets as
// differences from the previous target, strings as raw words, literals as
// varints. The shape only steers compactness: every word goes through a
// reversible transform, so any instruction, known or not, decodes exactly.
#include "smolv/smolv.h"

#include <cstring>
#include <string_view>

namespace smolv {
namespace {

constexpr uint32_t kSpirvMagic = 0x07230203;
constexpr uint8_t kStreamMagic[4] = {'Q', 'S', 'M', 'V'};
constexpr size_t kStreamHeaderSize = 24;
constexpr size_t kSpirvHeaderWords = 5;

// The opcodes that fill most of a shader's body, one head byte each.
constexpr uint16_t kFrequent[8] = {61 /*Load*/, 65 /*AccessChain*/, 81 /*CompositeExtract*/, 79 /*VectorShuffle*/,
                                   80 /*CompositeConstruct*/, 133 /*FMul*/, 129 /*FAdd*/, 62 /*Store*/};
constexpr uint32_t kFrequentCount = 8;
constexpr uint32_t kMaxOpcode = 0xFFFF;

// Operand kinds: i id, d decoration target, l literal, s string word. The
// last kind repeats for the rest of the words; "" means all literals.
struct Shape {
  bool type;
  bool result;
  std::string_view operands;
};

Shape ShapeOf(uint32_t op) {
  switch (op) {
    case 3: return {false, false, "l"};            // OpSource
    case 5: return {false, false, "is"};           // OpName
    case 6: return {false, false, "ils"};          // OpMemberName
    case 7: return {false, true, "s"};             // OpString
    case 8: return {false, false, "il"};           // OpLine
    case 10: return {false, false, "s"};           // OpExtension
    case 11: return {false, true, "s"};            // OpExtInstImport
    case 12: return {true, true, "ili"};           // OpExtInst
    case 14: return {false, false, "l"};           // OpMemoryModel
    case 15: return {false, false, "lisi"};        // OpEntryPoint
    case 16: return {false, false, "il"};          // OpExecutionMode
    case 17: return {false, false, "l"};           // OpCapability
    case 19: case 20: case 26: return {false, true, "l"};  // void, bool, sampler
    case 21: case 22: return {false, true, "l"};   // int, float
    case 23: case 24: return {false, true, "il"};  // vector, matrix
    case 25: return {false, true, "il"};           // image
    case 27: case 29: case 30: case 33: return {false, true, "i"};  // sampled image, runtime array, struct, function
    case 28: return {false, true, "i"};            // array
    case 32: return {false, true, "li"};           // pointer
    case 41: case 42: case 48: case 49: return {true, true, "l"};  // bool constants
    case 43: case 50: return {true, true, "l"};    // constant, specialisation constant
    case 44: case 51: return {true, true, "i"};    // composites
    case 52: return {true, true, "li"};            // specialisation constant op
    case 54: return {true, true, "li"};            // function
    case 55: return {true, true, "l"};             // parameter
    case 57: return {true, true, "i"};             // call
    case 59: return {true, true, "li"};            // variable
    case 61: return {true, true, "il"};            // load
    case 62: case 63: return {false, false, "iil"};  // store, copy memory
    case 65: case 66: return {true, true, "i"};    // access chains
    case 71: return {false, false, "dl"};          // decorate
    case 72: return {false, false, "dl"};          // member decorate
    case 79: return {true, true, "iil"};           // vector shuffle
    case 81: return {true, true, "il"};            // composite extract
    case 82: return {true, true, "iil"};           // composite insert
    case 87: case 88: case 95: case 98: return {true, true, "iili"};   // sample, fetch, read
    case 89: case 90: case 96: case 97: return {true, true, "iiili"};  // dref, gather
    case 99: return {false, false, "iiili"};       // image write
    case 245: return {true, true, "i"};            // phi
    case 246: return {false, false, "iil"};        // loop merge
    case 247: return {false, false, "il"};         // selection merge
    case 248: return {false, true, "l"};           // label
    case 249: return {false, false, "i"};          // branch
    case 250: return {false, false, "iiil"};       // conditional branch
    case 251: return {false, false, "iil"};        // switch
    case 254: return {false, false, "i"};          // return value
    default: break;
  }
  // Conversions, arithmetic, relational, bit and derivative ops: ids only.
  if ((op >= 77 && op <= 78) || op == 80 || (op >= 83 && op <= 86) || (op >= 100 && op <= 106) ||
      (op >= 109 && op <= 124) || (op >= 126 && op <= 205) || (op >= 207 && op <= 215)) {
    return {true, true, "i"};
  }
  return {false, false, ""};
}

bool IsDebug(uint32_t op) {
  return (op >= 2 && op <= 8) || op == 317 || op == 330;
}

uint32_t OpcodeIndex(uint32_t op) {
  for (uint32_t i = 0; i < kFrequentCount; ++i) {
    if (kFrequent[i] == op) return i;
  }
  return kFrequentCount + op;
}

uint32_t ZigZag(uint32_t delta) { return (delta << 1) ^ static_cast<uint32_t>(static_cast<int32_t>(delta) >> 31); }
uint32_t UnZigZag(uint32_t v) { return (v >> 1) ^ (0u - (v & 1)); }

bool HasZeroByte(uint32_t w) {
  return (w & 0xFF) == 0 || (w & 0xFF00) == 0 || (w & 0xFF0000) == 0 || (w & 0xFF000000) == 0;
}

void PutVarint(std::vector<uint8_t>& out, uint32_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool done() const { return p_ == end_; }
  bool Varint(uint32_t& v) {
    uint64_t value = 0;
    for (int shift = 0; shift < 35; shift += 7) {
      if (p_ == end_) return false;
      uint8_t b = *p_++;
      value |= uint64_t(b & 0x7F) << shift;
      if ((b & 0x80) == 0) {
        if (value > 0xFFFFFFFFu) return false;
        v = static_cast<uint32_t>(value);
        return true;
      }
    }
    return false;
  }
  bool Raw(uint32_t& v) {
    if (end_ - p_ < 4) return false;
    v = GetU32(p_);
    p_ += 4;
    return true;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// Running state both sides keep in step.
struct IdState {
  uint32_t last_result = 0;
  uint32_t last_target = 0;
};

// The operand kind of word `j` (from 1) of an instruction, given how far the
// pattern has got; strings move on after the word that holds their end.
struct Pattern {
  std::string_view kinds;
  size_t at = 0;
  char Kind() const {
    if (kinds.empty()) return 'l';
    return kinds[at < kinds.size() ? at : kinds.size() - 1];
  }
  void Advance(char kind, uint32_t word) {
    if (kind != 's' || HasZeroByte(word)) ++at;
  }
};

bool ReadsName(const uint32_t* inst, uint32_t wc, StripOpNameFilterFunc filter) {
  if (filter == nullptr || wc < 3) return false;
  const char* name = reinterpret_cast<const char*>(inst + 2);
  size_t bytes = (wc - 2) * 4;
  if (std::memchr(name, 0, bytes) == nullptr) return false;
  return filter(name);
}

}  // namespace

bool Encode(const void* spirv, size_t spirv_size, std::vector<uint8_t>& out, uint32_t flags,
            StripOpNameFilterFunc strip_filter) {
  if (spirv == nullptr || spirv_size % 4 != 0 || spirv_size < kSpirvHeaderWords * 4) return false;
  std::vector<uint32_t> words(spirv_size / 4);
  std::memcpy(words.data(), spirv, spirv_size);
  if (words[0] != kSpirvMagic) return false;
  const size_t count = words.size();
  for (size_t i = kSpirvHeaderWords; i < count;) {
    uint32_t wc = words[i] >> 16;
    if (wc == 0 || wc > count - i) return false;
    i += wc;
  }

  const bool strip = (flags & kEncodeFlagStripDebugInfo) != 0;
  std::vector<uint8_t> body;
  body.reserve(spirv_size / 2 + kStreamHeaderSize);
  for (int i = 0; i < 4; ++i) body.push_back(kStreamMagic[i]);
  for (size_t i = 1; i < kSpirvHeaderWords; ++i) PutU32(body, words[i]);
  PutU32(body, 0);  // decoded size, filled in below

  IdState ids;
  size_t decoded_words = kSpirvHeaderWords;
  for (size_t i = kSpirvHeaderWords; i < count;) {
    const uint32_t* inst = &words[i];
    uint32_t wc = inst[0] >> 16;
    uint32_t op = inst[0] & 0xFFFF;
    i += wc;
    if (strip && IsDebug(op) && !(op == 5 && ReadsName(inst, wc, strip_filter))) continue;
    decoded_words += wc;

    uint32_t length_code = wc <= 15 ? wc : 0;
    PutVarint(body, (OpcodeIndex(op) << 4) | length_code);
    if (length_code == 0) PutVarint(body, wc);

    Shape shape = ShapeOf(op);
    uint32_t fixed = (shape.type ? 1u : 0u) + (shape.result ? 1u : 0u);
    if (wc < 1 + fixed) shape = {false, false, ""};
    uint32_t j = 1;
    if (shape.type) PutVarint(body, inst[j++]);
    uint32_t base = ids.last_result + 1;
    if (shape.result) {
      uint32_t result = inst[j++];
      PutVarint(body, ZigZag(result - (ids.last_result + 1)));
      ids.last_result = result;
      base = result;
    }
    Pattern pattern{shape.operands};
    for (; j < wc; ++j) {
      uint32_t w = inst[j];
      char kind = pattern.Kind();
      switch (kind) {
        case 'i': PutVarint(body, ZigZag(base - w)); break;
        case 'd':
          PutVarint(body, ZigZag(w - ids.last_target));
          ids.last_target = w;
          break;
        case 's': PutU32(body, w); break;
        default: PutVarint(body, w); break;
      }
      pattern.Advance(kind, w);
    }
  }
  uint64_t decoded_bytes = uint64_t(decoded_words) * 4;
  if (decoded_bytes > 0xFFFFFFFFu) return false;
  for (int b = 0; b < 4; ++b) body[20 + b] = static_cast<uint8_t>(decoded_bytes >> (8 * b));
  out.insert(out.end(), body.begin(), body.end());
  return true;
}

size_t GetDecodedBufferSize(const void* data, size_t size) {
  if (data == nullptr || size < kStreamHeaderSize) return 0;
  const auto* p = static_cast<const uint8_t*>(data);
  if (std::memcmp(p, kStreamMagic, 4) != 0) return 0;
  uint32_t bytes = GetU32(p + 20);
  if (bytes % 4 != 0 || bytes < kSpirvHeaderWords * 4) return 0;
  return bytes;
}

bool Decode(const void* data, size_t size, void* out, size_t out_size, uint32_t flags) {
  size_t bytes = GetDecodedBufferSize(data, size);
  if (bytes == 0 || out == nullptr || out_size < bytes) return false;
  const auto* p = static_cast<const uint8_t*>(data);
  const size_t total = bytes / 4;
  std::vector<uint32_t> words;
  words.reserve(total);
  words.push_back(kSpirvMagic);
  for (size_t i = 1; i < kSpirvHeaderWords; ++i) words.push_back(GetU32(p + 4 * i));

  Reader in(p + kStreamHeaderSize, size - kStreamHeaderSize);
  IdState ids;
  while (!in.done()) {
    uint32_t head = 0;
    if (!in.Varint(head)) return false;
    uint32_t index = head >> 4;
    uint32_t op = index < kFrequentCount ? kFrequent[index] : index - kFrequentCount;
    if (op > kMaxOpcode) return false;
    uint32_t wc = head & 15;
    if (wc == 0 && (!in.Varint(wc) || wc <= 15 || wc > 0xFFFF)) return false;
    if (wc > total - words.size()) return false;
    words.push_back(wc << 16 | op);

    Shape shape = ShapeOf(op);
    uint32_t fixed = (shape.type ? 1u : 0u) + (shape.result ? 1u : 0u);
    if (wc < 1 + fixed) shape = {false, false, ""};
    uint32_t j = 1;
    uint32_t v = 0;
    if (shape.type) {
      if (!in.Varint(v)) return false;
      words.push_back(v);
      ++j;
    }
    uint32_t base = ids.last_result + 1;
    if (shape.result) {
      if (!in.Varint(v)) return false;
      uint32_t result = ids.last_result + 1 + UnZigZag(v);
      words.push_back(result);
      ids.last_result = result;
      base = result;
      ++j;
    }
    Pattern pattern{shape.operands};
    for (; j < wc; ++j) {
      char kind = pattern.Kind();
      uint32_t w = 0;
      if (kind == 's') {
        if (!in.Raw(w)) return false;
      } else {
        if (!in.Varint(v)) return false;
        switch (kind) {
          case 'i': w = base - UnZigZag(v); break;
          case 'd':
            w = ids.last_target + UnZigZag(v);
            ids.last_target = w;
            break;
          default: w = v; break;
        }
      }
      words.push_back(w);
      pattern.Advance(kind, w);
    }
  }
  if (words.size() != total) return false;
  std::memcpy(out, words.data(), bytes);
  return true;
}

}  // namespace smolv
