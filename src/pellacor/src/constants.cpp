// Constant declarations and literal constants.
#include <fmt/format.h>

#include "pellacor/shader_recompiler.h"

namespace pellacor {

// Falls back to s plus the index, such as s5, for a sampler the constant table does not name.
std::string ShaderRecompiler::samplerName(uint32_t index) const {
  auto it = samplers.find(index);
  return it != samplers.end() ? it->second : fmt::format("s{}", index);
}

// Reads the constant table into the name maps, then writes the declarations twice, for SPIR-V and
// for the other target, followed by the name macros both share. Body translation looks up the same
// maps, so this has to run before it.
void ShaderRecompiler::recompileConstants() {
  ContainerReader& r = *reader_;
  const char* stage = isPixelShader ? "Pixel" : "Vertex";

  // Entries of the constant table, read once: {name, set, index, count}.
  struct Entry {
    std::string_view name;
    uint32_t set, index, count;
  };
  // The entry names are views into the container's bytes, so they hold only while that buffer
  // lives. The maps get their own lookup keys by register number.
  std::vector<Entry> entries;
  if (constantTableOffset_ != 0) {
    const uint64_t table = constantTableOffset_;
    const uint64_t proper = table + constant_table::kTableProper;
    const uint32_t count = r.u32(table + constant_table::kEntryCount, "constant count");
    const uint64_t first = proper + r.u32(table + constant_table::kEntryOffset, "constant entries offset");
    // The whole array is checked against the container before reserve, so a corrupt count cannot
    // ask for a huge allocation.
    if (r.check(first, uint64_t(count) * constant_table::kEntryStride, "constant entries")) {
      entries.reserve(count);
      for (uint32_t i = 0; i < count && r.ok(); ++i) {
        const uint64_t e = first + uint64_t(i) * constant_table::kEntryStride;
        Entry entry;
        entry.name = r.cstring(proper + r.u32(e, "constant name offset"), "constant name");
        entry.set = r.u16(e + 4, "register set");
        entry.index = r.u16(e + 6, "register index");
        entry.count = r.u16(e + 8, "register count");
        entries.push_back(entry);
      }
    }
    // A failed read stops here, before any text is written or any map is filled from half-read
    // entries.
    if (!r.ok()) return;
    for (const Entry& e : entries) {
      switch (e.set) {
        case 0:
          // Pixel shader bools are keyed from 128 up, so entry 3 becomes 131, the same number its
          // BOOL_BIT macro uses below. With a duplicate register, try_emplace keeps the first
          // name.
          boolConstants.try_emplace(e.index + (isPixelShader ? 128 : 0), e.name);
          break;
        case 3:
          samplers.try_emplace(e.index, e.name);
          break;
        case 2:
          // Operands name constants 0-255 (8-bit numbers), so keys above
          // that are never looked up and are not stored.
          for (uint32_t n = e.index; n < e.index + e.count && n < 256; ++n)
            floatConstants.try_emplace(n, ConstantEntry{std::string(e.name), e.index, e.count});
          break;
        default:
          break;
      }
    }
  }

  out += "#ifdef __spirv__\n\n";
  // The min keeps the array access in range even where both select operands are evaluated, and
  // select turns an index of 256 or more into 0.0. A negative index becomes a large unsigned
  // number and also reads as zero.
  println("#define g_C(INDEX) select((uint)(INDEX) < 256u, g_Ubo{}.v[min((uint)(INDEX), 255u)], 0.0)",
          stage);
  for (uint32_t i = 0; i < 32; ++i) {
    const std::string n = samplerName(i);
    // Byte offsets into the shared constants: 32 indices of 4 bytes fill 128 bytes, so the four
    // groups start at 0, 128, 256 and 384. The packoffset layout below must describe the same
    // bytes.
    println("#define {}_Texture{}DescriptorIndex NORVI_SHARED_UINT({})", n, "2D", 4 * i);
    println("#define {}_Texture{}DescriptorIndex NORVI_SHARED_UINT({})", n, "3D", 4 * i + 128);
    println("#define {}_Texture{}DescriptorIndex NORVI_SHARED_UINT({})", n, "Cube", 4 * i + 256);
    println("#define {}_SamplerDescriptorIndex NORVI_SHARED_UINT({})", n, 4 * i + 384);
  }
  out += "\n#else\n\n";
  println("cbuffer {}ShaderConstants : register(b{}, space4)", stage, isPixelShader ? 1 : 0);
  out +=
      "{\n\tfloat4 g_CArr[256] : packoffset(c0);\n};\n\n"
      "#define g_C(INDEX) select((uint)(INDEX) < 256u, g_CArr[min((uint)(INDEX), 255u)], 0.0)\n\n"
      "cbuffer SharedConstants : register(b2, space4)\n{\n";
  for (uint32_t i = 0; i < 32; ++i) {
    const std::string n = samplerName(i);
    // Four indices share one 16-byte register. For i = 5, register 1 and component 1 give byte 16
    // + 4 = 20, which equals 4 * i in the SPIR-V branch; adding 8 registers moves on by 128 bytes.
    const char l = kSwizzles[i % 4];
    const uint32_t q = i / 4;
    println("\tuint {}_Texture{}DescriptorIndex : packoffset(c{}.{});", n, "2D", q, l);
    println("\tuint {}_Texture{}DescriptorIndex : packoffset(c{}.{});", n, "3D", q + 8, l);
    println("\tuint {}_Texture{}DescriptorIndex : packoffset(c{}.{});", n, "Cube", q + 16, l);
    println("\tuint {}_SamplerDescriptorIndex : packoffset(c{}.{});", n, q + 24, l);
  }
  out += "\tDEFINE_SHARED_CONSTANTS();\n};\n\n#endif\n\n";

  // These macros follow the #endif because g_C and BOOL_BIT hide the difference between the
  // targets. A float constant of several registers becomes a function-like macro: with index 10,
  // NAME(2) expands to g_C(10 + (2)).
  for (const Entry& e : entries) {
    if (e.set == 0) {
      println("#define {} BOOL_BIT({})", e.name, e.index + (isPixelShader ? 128 : 0));
    } else if (e.set == 2) {
      if (e.count < 2)
        println("#define {} g_C({})", e.name, e.index);
      else
        println("#define {}(INDEX) g_C({} + (INDEX))", e.name, e.index);
    }
  }
  out += '\n';
}

// Writes the shader's literal constants as local variables, c for float rows and i for integer
// rows. Floats keep their values elsewhere in the container, while integers store them right after
// the head word, so the two loops step differently.
void ShaderRecompiler::writeDefinitions() {
  ContainerReader& r = *reader_;
  const bool inBuffer = LiteralsInConstantBuffer();
  uint64_t at = uint64_t(definitionTableOffset_) + definition_table::kFirstDefinition;

  // Float definitions, ended by a zero word.
  while (r.ok()) {
    const uint32_t head = r.u32(at, "float definition");
    if (head == 0) break;
    // The high half is the first register and the low half counts 32-bit values, not rows. A count
    // of 6 rounds up to 2 rows, and both rows are read in full.
    const uint32_t reg = head >> 16, count = head & 0xFFFF;
    const uint32_t valuesOffset = r.u32(at + 4, "float definition values offset");
    const uint64_t values = uint64_t(virtualSize_) + valuesOffset;
    const uint32_t rows = (count + 3) / 4;
    if (count > 0 && r.check(values, 16ull * rows, "float definition values")) {
      for (uint32_t k = 0; k < rows; ++k) {
        // Pixel shader registers are numbered from 256 here, so register 258 becomes c2. A lower
        // register would wrap to a large unsigned index, which the index <= 255 test below keeps
        // out of g_C.
        const uint32_t index = reg + k - (isPixelShader ? 256 : 0);
        uint32_t v[4];
        for (uint32_t j = 0; j < 4; ++j) v[j] = r.u32(values + 16ull * k + 4 * j, "float value");
        std::string text[4];
        bool viaBuffer = false;
        for (uint32_t j = 0; j < 4; ++j) {
          // Values with any of the low 12 bits set are read through g_C when literals live in the
          // buffer. 0x3F800000 (1.0) has them clear and stays inline, while 0x3DCCCCCD (about 0.1)
          // goes through the buffer.
          if (inBuffer && (v[j] & 0xFFF) != 0 && index <= 255) {
            text[j] = fmt::format("g_C({}).{}", index, kSwizzles[j]);
            viaBuffer = true;
          } else {
            text[j] = fmt::format("asfloat(0x{:X}u)", v[j]);
          }
        }
        if (viaBuffer) {
          println("\tfloat4 c{} = float4({}, {}, {}, {});", index, text[0], text[1], text[2], text[3]);
          // All four words are recorded, including those printed inline, so the row stored for g_C
          // is complete.
          literals.push_back({index, v[0], v[1], v[2], v[3]});
        } else {
          println("\tfloat4 c{} = asfloat(uint4(0x{:X}, 0x{:X}, 0x{:X}, 0x{:X}));", index, v[0], v[1],
                  v[2], v[3]);
        }
        literalIndices.insert(index);
      }
    }
    at += definition_table::kFloatEntrySize;
  }
  at += 4;  // the zero word between the two lists

  // Integer definitions, ended by a zero word.
  while (r.ok()) {
    const uint32_t head = r.u32(at, "integer definition");
    if (head == 0) break;
    const int32_t reg = int32_t(head >> 16);
    const uint32_t count = head & 0xFFFF;
    // Checking the whole run first avoids printing part of a definition whose count reaches past
    // the container.
    if (!r.check(at + 4, 4ull * count, "integer definition values")) break;
    for (uint32_t k = 0; k < count; ++k) {
      const uint32_t word = r.u32(at + 4 + 4ull * k, "integer value");
      // Each word packs four signed bytes, lowest byte first: 0x00010004 prints int4(4, 0, 1, 0).
      // Registers advance in steps of 4, so 8996 with k = 0 gives i1.
      println("\tint4 i{} = int4({}, {}, {}, {});", (reg - 8992) / 4 + int32_t(k), int8_t(word & 0xFF),
              int8_t(word >> 8 & 0xFF), int8_t(word >> 16 & 0xFF), int8_t(word >> 24));
    }
    at += 4 + 4ull * count;
  }
  out += '\n';
}

}  // namespace pellacor
