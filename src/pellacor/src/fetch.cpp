// Fetch instruction translation.
#include <cstdio>

#include <fmt/format.h>

#include "pellacor/shader_recompiler.h"

namespace pellacor {
namespace {

// Decodes the three words of a vertex fetch. A mini fetch is read with the same layout, but its
// slot, source and stride come from the last full fetch.
struct VertexFetchFields {
  uint32_t w0, w1, w2;
  uint32_t sourceRegister() const { return w0 >> 5 & 0x3F; }
  uint32_t destRegister() const { return w0 >> 12 & 0x3F; }
  uint32_t constantIndex() const { return w0 >> 20 & 0x1F; }
  uint32_t slotSelect() const { return w0 >> 25 & 3; }
  uint32_t sourceComponent() const { return w0 >> 30 & 3; }
  uint32_t destSwizzle() const { return w1 & 0xFFF; }
  bool isSigned() const { return w1 >> 12 & 1; }
  bool isInteger() const { return w1 >> 13 & 1; }
  bool signedRange() const { return w1 >> 14 & 1; }
  bool roundIndex() const { return w1 >> 15 & 1; }
  uint32_t format() const { return w1 >> 16 & 0x3F; }
  // Shifting left by 2 puts bit 29 in the sign position, and the right shift by 26 extends it: a
  // field of 0x3F yields -1.
  int32_t exponentAdjust() const { return int32_t(w1 << 2) >> 26; }  // bits 24-29, signed
  bool isMini() const { return w1 >> 30 & 1; }
  bool predicated() const { return w1 >> 31 & 1; }
  uint32_t stride() const { return w2 & 0xFF; }
  int32_t offset() const { return int32_t(w2 << 1) >> 9; }  // bits 8-30, signed
  // The low 16 bits of the same field as offset(), the width an input row stores.
  uint32_t offset16() const { return w2 >> 8 & 0xFFFF; }
  bool predicateCondition() const { return w2 >> 31 & 1; }
  // A constant holds three slots, so constant 21 with select 1 is slot 64 and constant 31 with
  // select 2 is slot 95.
  uint32_t slot() const { return constantIndex() * 3 + slotSelect(); }
};

struct TextureFetchFields {
  uint32_t w0, w1, w2;
  uint32_t opcode() const { return w0 & 0x1F; }
  uint32_t sourceRegister() const { return w0 >> 5 & 0x3F; }
  uint32_t destRegister() const { return w0 >> 12 & 0x3F; }
  uint32_t constantIndex() const { return w0 >> 20 & 0x1F; }
  bool texelCoordinates() const { return w0 >> 25 & 1; }
  char coordinate(uint32_t i) const { return kSwizzles[w0 >> (26 + 2 * i) & 3]; }
  uint32_t destSwizzle() const { return w1 & 0xFFF; }
  bool useSetLod() const { return w1 >> 29 & 1; }
  bool predicated() const { return w1 >> 31 & 1; }
  uint32_t dimension() const { return w2 >> 14 & 3; }
  // Texel offsets, signed 5 bits in half texels.
  float offset(uint32_t i) const { return float(int32_t(w2 << (11 - 5 * i)) >> 27) * 0.5f; }
  bool predicateCondition() const { return w2 >> 31 & 1; }
};

// Both tables are indexed by the dimension field. Dimension 0 shares the 2D suffix because a 1D
// texture is sampled as a 2D one with a fixed second coordinate.
const char* const kDimensionSuffix[4] = {"2D", "2D", "3D", "Cube"};
const uint32_t kDimensionCoordinates[4] = {1, 2, 3, 3};

// Shortest decimal text that reads back as the same float ("0", "0.5", "-1.5").
std::string FloatText(float v) { return fmt::format("{}", v); }

}  // namespace

// Appends letters for the components that take fetched data. With operand set it prints the source
// letters, otherwise the destination letters; selectors from 4 up add nothing.
void ShaderRecompiler::printDstSwizzle(uint32_t swizzle, bool operand) {
  for (uint32_t j = 0; j < 4; ++j) {
    const uint32_t selector = swizzle >> (3 * j) & 7;
    if (selector < 4) out += operand ? kSwizzles[selector] : kSwizzles[j];
  }
}

// Writes the constant components as separate assignments, selector 4 as 0.0 and 5 as 1.0.
// Selectors 6 and 7 leave the component unchanged.
void ShaderRecompiler::printDstSwizzle01(uint32_t reg, uint32_t swizzle) {
  for (uint32_t j = 0; j < 4; ++j) {
    const uint32_t selector = swizzle >> (3 * j) & 7;
    if (selector == 4 || selector == 5) {
      indent();
      println("r{}.{} = {};", reg, kSwizzles[j], selector == 4 ? "0.0" : "1.0");
    }
  }
}

// Must be paired with predicateClose using the same flag, or braces and indentation go out of
// step.
void ShaderRecompiler::predicateOpen(bool predicated, bool condition) {
  if (!predicated) return;
  indent();
  println("if ({}p0)", condition ? "" : "!");
  indent();
  out += "{\n";
  ++indentation;
}

void ShaderRecompiler::predicateClose(bool predicated) {
  if (!predicated) return;
  --indentation;
  indent();
  out += "}\n";
}

// Picks one of three forms: a bound input read by a computed index, a direct shader input, or a
// read from memory. State from the last full fetch decides which are open, so fetches must arrive
// in program order.
void ShaderRecompiler::recompileVertexFetch(const Fetch& in, uint32_t address) {
  const VertexFetchFields f{in.w0, in.w1, in.w2};
  if (!f.isMini()) {
    lastFetch = {in.w0, in.w1, in.w2};
    fetchHasStream = f.stride() != 0 && f.format() != 0;
    // True while the index is r0.x and r0 has not been marked as written, so the fetch follows the
    // vertex being processed and an ordinary shader input can supply it.
    const bool rawIndex = f.sourceRegister() == 0 && f.sourceComponent() == 0 && !r0Written;
    // A fetch with a stream and a computed index allows neither the bound nor the direct form and
    // goes to memory. Without a stream, a computed index selects the bound form.
    directInputAllowed = !fetchHasStream || rawIndex;
    boundFetch = !rawIndex && !fetchHasStream;
  }
  const VertexFetchFields last{lastFetch[0], lastFetch[1], lastFetch[2]};
  const uint32_t swizzle = f.destSwizzle();
  std::string destLetters, sourceLetters;
  for (uint32_t j = 0; j < 4; ++j) {
    const uint32_t selector = swizzle >> (3 * j) & 7;
    if (selector < 4) {
      destLetters += kSwizzles[j];
      sourceLetters += kSwizzles[selector];
    }
  }
  auto findRow = [&](uint32_t usage, uint32_t index) -> int {
    for (size_t i = 0; i < vertexInputs.size(); ++i)
      if (vertexInputs[i].usage == usage && vertexInputs[i].usageIndex == index) return int(i);
    return -1;
  };

  // The element table maps an instruction number to a usage and usage index. An instruction
  // missing from it has no input to name and takes the memory form.
  auto element = vertexElements.find(address & 0xFFF);
  if (element != vertexElements.end()) {
    const uint32_t e = element->second;
    const uint32_t usage = e >> 12 & 15, usageIndex = e >> 16 & 15;
    // 1. Bound form.
    if (boundFetch) {
      int i = findRow(usage, usageIndex);
      if (i < 0) {
        VertexInput row;
        row.usage = uint8_t(usage);
        row.usageIndex = uint8_t(usageIndex);
        row.slot = uint8_t(last.slot());
        row.offset = uint16_t(f.offset16());
        vertexInputs.push_back(row);
        i = int(vertexInputs.size() - 1);
      }
      if (i > 15) {
        fmt::print(stderr, "vfetch by computed index from bound input {} beyond the {} described\n", i, 16);
      } else {
        // Marks the row as bound, so the conflict check for direct inputs skips it. Rows past
        // index 15 miss this step and go on to the direct form.
        vertexInputs[i].formatFlags |= 4;
        predicateOpen(f.predicated(), f.predicateCondition());
        if (!sourceLetters.empty()) {
          indent();
          println("r{0}.{1} = vfetchBound(g_BoundFetch({2}), g_VertexFetchSlot(g_BoundFetch({2}).x), "
                  "r{3}.{4}, {5}, {6}, {7}).{8};",
                  f.destRegister(), destLetters, i, last.sourceRegister(),
                  kSwizzles[last.sourceComponent()], last.roundIndex() ? "true" : "false",
                  f.signedRange() ? "true" : "false", f.exponentAdjust(), sourceLetters);
        }
        printDstSwizzle01(f.destRegister(), swizzle);
        predicateClose(f.predicated());
        return;
      }
    }
    // 2. Direct form.
    bool conflict = false;
    // One input can carry a single offset and format. If the same usage was declared at offset 0
    // and is now fetched from offset 12, the direct form would return the wrong data, so this
    // fetch goes to memory.
    if (fetchHasStream)
      for (const VertexInput& row : vertexInputs)
        if ((row.formatFlags & 4) == 0 && row.usage == usage && row.usageIndex == usageIndex &&
            (row.offset != f.offset16() || row.format != f.format()))
          conflict = true;
    if (directInputAllowed && !conflict) {
      predicateOpen(f.predicated(), f.predicateCondition());
      if (findRow(usage, usageIndex) < 0) {
        // A mini fetch takes slot and stride from the last full fetch, but its format and offset
        // are its own.
        const VertexFetchFields& source = f.isMini() ? last : f;
        VertexInput row;
        row.usage = uint8_t(usage);
        row.usageIndex = uint8_t(usageIndex);
        row.slot = uint8_t(source.slot());
        row.format = uint8_t(f.format());
        // Bits 12 and 13 become flags 1 (signed) and 2 (integer); flag 4 is kept for bound rows.
        row.formatFlags = uint8_t(in.w1 >> 12 & 3);
        row.stride = uint8_t(source.stride());
        row.offset = uint16_t(f.offset16());
        vertexInputs.push_back(row);
      }
      if (!destLetters.empty()) {
        indent();
        println("r{}.{} = i{}{}.{};", f.destRegister(), destLetters, kUsageVariables[usage], usageIndex,
                sourceLetters);
      }
      printDstSwizzle01(f.destRegister(), swizzle);
      predicateClose(f.predicated());
      return;
    }
  }
  // 3. Memory form.
  predicateOpen(f.predicated(), f.predicateCondition());
  if (!sourceLetters.empty()) {
    // Slots 64 to 95 map to bits 0 to 31 of the mask, and the range test keeps the shift below 32.
    // Outside that range a message is printed and the fetch is still written.
    const uint32_t s = last.slot();
    // Slot 96 (constant 31 with the unused slot select 3) lies outside the
    // range too and gets the same message.
    if (s < 64 || s > 95)
      fmt::print(stderr, "vfetch from constant {} outside the vertex fetch range\n", s);
    else
      memoryFetchSlots |= 1u << (s - 64);
    indent();
    println("r{}.{} = vfetchMemory(g_VertexFetchSlot({}), r{}.{}, {}, {}, {}, {}, {}, {}, {}, {}).{};",
            f.destRegister(), destLetters, s, last.sourceRegister(), kSwizzles[last.sourceComponent()],
            last.roundIndex() ? "true" : "false", f.offset(), last.stride(), f.format(),
            f.isSigned() ? "true" : "false", f.isInteger() ? "true" : "false",
            f.signedRange() ? "true" : "false", f.exponentAdjust(), sourceLetters);
  }
  printDstSwizzle01(f.destRegister(), swizzle);
  predicateClose(f.predicated());
}

// Opcode 24 stores a level of detail for later fetches; 1, 19 and, in pixel shaders, 17 become
// sampling calls. Other opcodes write nothing, though the constant they name is still recorded as
// used.
void ShaderRecompiler::recompileTextureFetch(const Fetch& in) {
  const TextureFetchFields f{in.w0, in.w1, in.w2};
  const uint32_t op = f.opcode();
  textureFetchConstants |= 1u << f.constantIndex();
  // Once r0 is overwritten, r0.x no longer holds the vertex index, so later vertex fetches must
  // not treat it as one. Opcode 24 writes lod instead of a register and is left out.
  if (!isPixelShader && op != 24 && f.destRegister() == 0) r0Written = true;

  if (op == 24) {
    indent();
    // A single statement follows, so the condition goes in front of it without braces.
    if (f.predicated()) print("if ({}p0) ", f.predicateCondition() ? "" : "!");
    println("lod = r{}.{};", f.sourceRegister(), f.coordinate(0));
    return;
  }
  if (!(op == 1 || op == 19 || (op == 17 && isPixelShader))) return;

  const uint32_t dim = f.dimension();
  const char* suffix = kDimensionSuffix[dim];
  const std::string n = samplerName(f.constantIndex());
  std::string destLetters, sourceLetters;
  for (uint32_t j = 0; j < 4; ++j) {
    const uint32_t selector = f.destSwizzle() >> (3 * j) & 7;
    if (selector < 4) {
      destLetters += kSwizzles[j];
      sourceLetters += kSwizzles[selector];
    }
  }
  predicateOpen(f.predicated(), f.predicateCondition());
  // A fetch whose destination selects no fetched
  // component (only the constants 0 and 1, or nothing) writes no sampling
  // statement, as for vertex fetches; the constant components still follow.
  if (!destLetters.empty()) {
    indent();
    // Implicit level selection needs derivatives, which a vertex shader lacks, so its fetches name
    // a level explicitly. Pixel shaders do so only when the instruction asks for the stored lod.
    const bool level = op == 1 && (!isPixelShader || f.useSetLod());
    print("r{}.{} = {}{}{}({}_Texture{}DescriptorIndex, {}_SamplerDescriptorIndex, ", f.destRegister(),
          destLetters, op == 1 ? "tfetch" : (op == 17 ? "getCompTexLod" : "getWeights"), suffix,
          level ? "Level" : "", n, suffix, n);
    // A 1D fetch supplies 0.5 as its second coordinate, the middle of a texture one texel high.
    if (dim == 0) {
      if (f.texelCoordinates())
        print("texelToUV1D({}_Texture2DDescriptorIndex, r{}.{})", n, f.sourceRegister(), f.coordinate(0));
      else
        print("float2(r{}.{}, 0.5)", f.sourceRegister(), f.coordinate(0));
    } else {
      std::string letters;
      for (uint32_t i = 0; i < kDimensionCoordinates[dim]; ++i) letters += f.coordinate(i);
      if (f.texelCoordinates() && dim != 3)
        print("texelToUV{0}({1}_Texture{0}DescriptorIndex, r{2}.{3})", suffix, n, f.sourceRegister(), letters);
      else
        print("r{}.{}", f.sourceRegister(), letters);
    }
    switch (dim) {
      case 2: print(", float3({}, {}, {})", FloatText(f.offset(0)), FloatText(f.offset(1)), FloatText(f.offset(2))); break;
      case 3:
        out += ", cubeMapData";
        cubeMapUsed_ = true;
        break;
      case 1: print(", float2({}, {})", FloatText(f.offset(0)), FloatText(f.offset(1))); break;
      default: print(", float2({}, 0.0)", FloatText(f.offset(0))); break;
    }
    // The level is the last argument, after the offset or cubeMapData. A vertex shader fetch that
    // does not use the stored lod samples level 0.0.
    if (level) out += f.useSetLod() ? ", lod" : ", 0.0";
    println(").{};", sourceLetters);
  }
  printDstSwizzle01(f.destRegister(), f.destSwizzle());
  predicateClose(f.predicated());
}

}  // namespace pellacor
