// Round trips and error handling of our SPIR-V compactor.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "smolv/smolv.h"
#include "spirv_fixtures.h"

namespace {

using shader_fixtures::ModuleBuilder;

// Modules are built as 32-bit words, turned into bytes, compacted and expanded again, and the
// result is compared with the bytes that went in. One list of fixed and compiled modules serves
// both the round trip and the size test, and a seeded generator adds random streams. Stripping is
// checked against a separate plain walk over the words. The last tests damage a module or a stream
// and expect a refusal.
std::vector<uint8_t> Bytes(const std::vector<uint32_t>& words) {
  std::vector<uint8_t> out(words.size() * 4);
  std::memcpy(out.data(), words.data(), out.size());
  return out;
}

// A refused module is recorded as a nonfatal failure and the function still returns, since a gtest
// ASSERT cannot be used in a function that returns a value. The caller then works with whatever
// out holds.
std::vector<uint8_t> EncodeOrDie(const std::vector<uint8_t>& module, uint32_t flags = smolv::kEncodeFlagNone,
                                 smolv::StripOpNameFilterFunc filter = nullptr) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(smolv::Encode(module.data(), module.size(), out, flags, filter));
  return out;
}

// The buffer gets exactly the size the stream announces, so a wrong size shows up as a failed
// decode here or as a length difference in the caller's comparison.
std::vector<uint8_t> DecodeOrDie(const std::vector<uint8_t>& encoded) {
  size_t size = smolv::GetDecodedBufferSize(encoded.data(), encoded.size());
  std::vector<uint8_t> out(size);
  EXPECT_TRUE(smolv::Decode(encoded.data(), encoded.size(), out.data(), out.size()));
  return out;
}

// Instructions chosen for the encoder's corner cases: strings that end
// exactly on a word, long instructions, forward references, shapes with
// fewer words than their type and result need, unknown opcodes.
std::vector<uint32_t> CornerModule() {
  ModuleBuilder m(0xFFFFFFF0u);
  m.Op(17, {1});
  m.OpString(11, {1}, "GLSL.std.450");                // 12 chars: terminator in a word of its own
  // Three letters and the terminator fill one word, so the ids after the name start right on the
  // next word.
  m.OpString(15, {0, 40, 41}, "abc", {7, 8, 0xFFFFFFFFu});
  m.OpString(5, {40}, "a_name_that_is_long");
  m.OpString(6, {30, 2}, "member");
  m.Op(71, {40, 30, 5});                              // decorations jump back and forth
  m.Op(71, {3, 1, 1000});
  m.Op(72, {30, 0, 35, 16});
  m.Op(61, {});                                       // a Load without even a type
  m.Op(61, {9});                                      // type only
  m.Op(61, {9, 10, 0xFFFFFFFFu, 3});                  // id far ahead of the result
  m.Op(250, {99, 5, 1});                              // forward branch targets
  m.Op(4444, {1, 2, 3});                              // no shape known
  m.Op(0xFFFF, {0x80000000u, 0x7FFFFFFFu});
  std::vector<uint32_t> wide(40);
  for (uint32_t i = 0; i < wide.size(); ++i) wide[i] = i * 0x01010101u;
  m.OpWords(80, wide);                                // word count above 15
  // 0xFFFE operands and the head word itself make 0xFFFF words, which fills the upper 16 bits of
  // the head.
  m.OpWords(44, std::vector<uint32_t>(0xFFFF - 1, 5)); // the largest word count
  m.Op(248, {0});                                     // result id 0 after large ones
  m.Op(256, {});                                      // one past the known shapes
  return m.words();
}

struct RoundTripCase {
  const char* name;
  std::vector<uint32_t> words;
};

// Four fixed modules come first, then the vertex and pixel fixtures, each with strip off and on.
// An empty compile result is not caught here but by the header length check in the round trip
// test.
std::vector<RoundTripCase> RoundTripCases() {
  std::vector<RoundTripCase> cases;
  cases.push_back({"header only", ModuleBuilder(1).words()});
  cases.push_back({"minimal", shader_fixtures::MinimalVertexModule(false)});
  cases.push_back({"minimal with names", shader_fixtures::MinimalVertexModule(true)});
  cases.push_back({"corner cases", CornerModule()});
  for (bool pixel : {false, true}) {
    for (bool strip : {false, true}) {
      auto bytes = shader_fixtures::CompileWithStandIn(pixel ? shader_fixtures::kPixelHlsl
                                                             : shader_fixtures::kVertexHlsl,
                                                       shader_fixtures::SpirvArgs(pixel, strip));
      cases.push_back({pixel ? (strip ? "pixel stripped" : "pixel") : (strip ? "vertex stripped" : "vertex"),
                       shader_fixtures::ToWords(bytes)});
    }
  }
  return cases;
}

TEST(SmolvRoundTrip, DecodesToTheSameWords) {
  for (const auto& c : RoundTripCases()) {
    SCOPED_TRACE(c.name);
    ASSERT_GE(c.words.size(), 5u);
    auto module = Bytes(c.words);
    auto encoded = EncodeOrDie(module);
    EXPECT_EQ(module.size(), smolv::GetDecodedBufferSize(encoded.data(), encoded.size()));
    EXPECT_EQ(module, DecodeOrDie(encoded));
  }
}

TEST(SmolvRoundTrip, RandomInstructionStreams) {
  // The fixed seed gives the same streams on each run, so the round number in a failure message is
  // enough to find the module again.
  std::mt19937 rng(1234);
  const uint32_t known[] = {5, 12, 15, 43, 59, 61, 62, 65, 71, 72, 79, 80, 81, 129, 133, 245, 248, 250};
  for (int round = 0; round < 200; ++round) {
    ModuleBuilder m(rng());
    int count = 1 + static_cast<int>(rng() % 60);
    for (int i = 0; i < count; ++i) {
      uint32_t op = (rng() % 4 == 0) ? rng() % 0x10000 : known[rng() % std::size(known)];
      // Zero to 23 operands give word counts from 1 to 24 whatever the opcode would need, so
      // instructions shorter than their usual shape occur too.
      std::vector<uint32_t> operands(rng() % 24);
      for (auto& w : operands) {
        switch (rng() % 3) {
          case 0: w = rng(); break;
          case 1: w = rng() % 200; break;
          // The shifts give abc, bc, c or nothing, padded with zeros: a shift by 8 turns
          // 0x00636261 into 0x00006362.
          default: w = 0x00636261u >> (8 * (rng() % 4)); break;  // string-like, with zero bytes
        }
      }
      m.OpWords(op, operands);
    }
    auto module = m.bytes();
    auto encoded = EncodeOrDie(module);
    ASSERT_EQ(module, DecodeOrDie(encoded)) << "round " << round;
  }
}

TEST(SmolvCompaction, CompiledShadersShrink) {
  for (const auto& c : RoundTripCases()) {
    // The corner case module passes this filter as well, as its one instruction of 0xFFFF words
    // puts it far over 100. It can shrink because nearly all its operands are the small value 5.
    if (c.words.size() < 100) continue;  // the compiled modules
    SCOPED_TRACE(c.name);
    auto module = Bytes(c.words);
    auto encoded = EncodeOrDie(module);
    // Varint ids and one-byte heads take well under half the words' bytes.
    EXPECT_LT(encoded.size() * 100, module.size() * 50) << encoded.size() << " of " << module.size();
  }
}

// Works out what stripping should leave without asking the encoder: the five header words stay,
// then each instruction is copied or dropped whole. It needs at least those five words and a
// nonzero word count in each instruction, because that count is the step to the next one.
std::vector<uint32_t> WithoutDebug(const std::vector<uint32_t>& words, bool keep_main_name) {
  std::vector<uint32_t> out(words.begin(), words.begin() + 5);
  for (size_t i = 5; i < words.size();) {
    uint32_t wc = words[i] >> 16, op = words[i] & 0xFFFF;
    bool debug = (op >= 2 && op <= 8) || op == 317 || op == 330;
    // A name instruction holds its head, the target id and then the string, so the text starts two
    // words in and can be compared in place.
    bool kept = op == 5 && keep_main_name && std::strcmp(reinterpret_cast<const char*>(&words[i + 2]), "main") == 0;
    if (!debug || kept) out.insert(out.end(), words.begin() + i, words.begin() + i + wc);
    i += wc;
  }
  return out;
}

// One instruction of each opcode that WithoutDebug drops sits between a capability and a
// decoration, which have to survive.
TEST(SmolvStrip, DropsDebugInstructionsOnly) {
  ModuleBuilder m(50);
  m.Op(17, {1});
  m.OpString(3, {5, 600, 9}, "float4 main() {}");
  m.Op(2, {0x41414141});                 // OpSourceContinued
  m.OpString(4, {}, "GL_GOOGLE_include_directive");
  m.OpString(5, {3}, "main");
  m.OpString(5, {4}, "other");
  m.OpString(6, {4, 0}, "field");
  m.OpString(7, {9}, "file.hlsl");
  m.Op(8, {9, 10, 2});
  m.Op(317, {});
  m.OpString(330, {}, "entry-point main");
  m.Op(71, {4, 1, 1003});
  auto module = m.bytes();
  // The keep_main value must describe the same choice as filter, because one steers the expected
  // words and the other the encoder.
  struct Case {
    const char* name;
    smolv::StripOpNameFilterFunc filter;
    bool keep_main;
  } cases[] = {
      {"no filter", nullptr, false},
      {"keep main", [](const char* n) { return std::strcmp(n, "main") == 0; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoded = EncodeOrDie(module, smolv::kEncodeFlagStripDebugInfo, c.filter);
    auto expected = Bytes(WithoutDebug(m.words(), c.keep_main));
    EXPECT_EQ(expected, DecodeOrDie(encoded));
  }
  // Without the flag the filter is not consulted and nothing goes.
  auto all = EncodeOrDie(module, smolv::kEncodeFlagNone, [](const char*) { return false; });
  EXPECT_EQ(module, DecodeOrDie(all));
}

TEST(SmolvStrip, CompiledModuleLosesOnlyItsNames) {
  auto bytes = shader_fixtures::CompileWithStandIn(shader_fixtures::kPixelHlsl, shader_fixtures::SpirvArgs(true, false));
  auto words = shader_fixtures::ToWords(bytes);
  auto encoded = EncodeOrDie(bytes, smolv::kEncodeFlagStripDebugInfo);
  EXPECT_EQ(Bytes(WithoutDebug(words, false)), DecodeOrDie(encoded));
}

TEST(SmolvEncode, RefusesMalformedModules) {
  auto good = shader_fixtures::MinimalVertexModule(false);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  auto good_bytes = Bytes(good);
  cases.push_back({"short header", std::vector<uint8_t>(good_bytes.begin(), good_bytes.begin() + 16)});
  auto odd = Bytes(good);
  odd.push_back(0);
  cases.push_back({"size not a multiple of 4", odd});
  auto magic = good;
  magic[0] = 0x03022307;  // the other byte order
  cases.push_back({"magic", Bytes(magic)});
  auto zero = good;
  zero.push_back(0);  // word count 0
  cases.push_back({"zero word count", Bytes(zero)});
  auto past = good;
  past.push_back(3u << 16 | 61);  // claims 3 words, has 1
  cases.push_back({"past the end", Bytes(past)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out = {0xAA};
    EXPECT_FALSE(smolv::Encode(c.bytes.data(), c.bytes.size(), out));
    EXPECT_EQ(std::vector<uint8_t>{0xAA}, out);  // untouched
  }
}

TEST(SmolvDecode, RefusesDamagedStreams) {
  auto module = Bytes(CornerModule());
  auto encoded = EncodeOrDie(module);
  // The spare 64 bytes keep the buffer from being the reason for a refusal when the announced size
  // is raised by a word further down.
  std::vector<uint8_t> out(module.size() + 64);
  // Every cut of the stream fails: either the header or the word total breaks.
  for (size_t cut = 0; cut < encoded.size(); cut += (cut < 64 ? 1 : 97)) {
    // The first 64 cuts go byte by byte; after that a step of 97 limits the number of decodes on a
    // stream with more than 65,000 operands.
    ASSERT_FALSE(smolv::Decode(encoded.data(), cut, out.data(), out.size())) << "cut at " << cut;
  }
  EXPECT_FALSE(smolv::Decode(encoded.data(), encoded.size(), out.data(), module.size() - 4)) << "buffer too small";
  EXPECT_TRUE(smolv::Decode(encoded.data(), encoded.size(), out.data(), module.size()));

  auto magic = encoded;
  magic[0] ^= 1;
  EXPECT_EQ(0u, smolv::GetDecodedBufferSize(magic.data(), magic.size()));
  EXPECT_FALSE(smolv::Decode(magic.data(), magic.size(), out.data(), out.size()));

  auto longer = encoded;
  // Only the low byte of the size is edited, which works while adding or subtracting 4 does not
  // carry into or borrow from the next byte.
  longer[20] += 4;  // decoded size one word more than the stream holds
  EXPECT_FALSE(smolv::Decode(longer.data(), longer.size(), out.data(), out.size()));
  auto shorter = encoded;
  shorter[20] -= 4;
  EXPECT_FALSE(smolv::Decode(shorter.data(), shorter.size(), out.data(), out.size()));
  auto unaligned = encoded;
  unaligned[20] += 1;
  EXPECT_EQ(0u, smolv::GetDecodedBufferSize(unaligned.data(), unaligned.size()));

  auto trailing = encoded;
  // The top bit of 0x81 announces another byte that does not come. The decoded words are already
  // complete here, so the leftover byte itself has to cause the failure.
  trailing.push_back(0x81);  // an unfinished varint after the last instruction
  EXPECT_FALSE(smolv::Decode(trailing.data(), trailing.size(), out.data(), out.size()));
  EXPECT_EQ(0u, smolv::GetDecodedBufferSize(nullptr, 100));
}

}  // namespace
