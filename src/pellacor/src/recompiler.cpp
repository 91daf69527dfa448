// Skeleton of the generated text: layout, entry point,
// parameters, locals, shader ending, kill-output placeholder and the two
// passes.
#include <atomic>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "pellacor/bool_spec.h"
#include "pellacor/pred_select.h"
#include "pellacor/shader_recompiler.h"

namespace pellacor {

// Turns a shader container into HLSL text. recompile() drives the order: readLayout() checks the
// header and finds the tables, then parameters, locals and control flow are appended to `out`, and
// last the text is patched and passed through the two passes. The steps share the reader, whose
// error state is tested between them, and members such as the interpolator map and the cube-map
// offset, which later steps rely on. Some declarations depend on what the body turns out to use,
// so they are settled after it is written.
const char* const kUsageVariables[kUsageCount] = {
    "Position", "BlendWeight", "BlendIndices", "Normal",   "PointSize", "TexCoord", "Tangent",
    "Binormal", "TessFactor",  "PositionT",    "Color",    "Fog",       "Depth",    "Sample"};
const char* const kUsageSemantics[kUsageCount] = {
    "POSITION", "BLENDWEIGHT", "BLENDINDICES", "NORMAL", "PSIZE", "TEXCOORD", "TANGENT",
    "BINORMAL", "TESSFACTOR",  "POSITIONT",    "COLOR",  "FOG",   "DEPTH",    "SAMPLE"};

// Both stages walk this one table to declare their interpolators, so the outputs of a vertex
// shader and the inputs of a pixel shader agree in order and number whatever a single shader uses.
const UsagePair kInterpolators[kInterpolatorCount] = {
    {kUsageTexCoord, 0},  {kUsageTexCoord, 1},  {kUsageTexCoord, 2},  {kUsageTexCoord, 3},
    {kUsageTexCoord, 4},  {kUsageTexCoord, 5},  {kUsageTexCoord, 6},  {kUsageTexCoord, 7},
    {kUsageTexCoord, 8},  {kUsageTexCoord, 9},  {kUsageTexCoord, 10}, {kUsageTexCoord, 11},
    {kUsageTexCoord, 12}, {kUsageTexCoord, 13}, {kUsageTexCoord, 14}, {kUsageTexCoord, 15},
    {kUsageColor, 0},     {kUsageColor, 1},     {kUsageNormal, 0},    {kUsageNormal, 1},
    {kUsageNormal, 2},    {kUsageTangent, 0},   {kUsageBinormal, 0},
};

// Fixed Vulkan input location for a usage and index, or -1 when there is none. No two pairs share
// a location: TexCoord 0-3 take 8-11, and TexCoord 4-10 go on at 16-22 because 12-15 belong to
// Color, BlendWeight and BlendIndices.
int UsageLocation(uint32_t usage, uint32_t index) {
  switch (usage) {
    case kUsagePosition: return index <= 4 ? int(index) : -1;
    case kUsageNormal: return index == 0 ? 5 : -1;
    case kUsageTangent: return index == 0 ? 6 : -1;
    case kUsageBinormal: return index == 0 ? 7 : -1;
    case kUsageTexCoord:
      if (index <= 3) return 8 + int(index);
      if (index <= 10) return 16 + int(index - 4);
      return -1;
    case kUsageColor: return index <= 1 ? 12 + int(index) : -1;
    case kUsageBlendWeight: return index == 0 ? 14 : -1;
    case kUsageBlendIndices: return index == 0 ? 15 : -1;
    default: return -1;
  }
}

namespace {
constexpr std::string_view kKillPlaceholder = "/*norvi kill output*/";

bool IsLinkedInterpolator(uint32_t usage, uint32_t index) {
  for (const UsagePair& p : kInterpolators)
    if (p.usage == usage && p.index == index) return true;
  return false;
}

// Looks at the first character alone: "0" and "01" both switch off, while an unset or empty
// variable leaves the feature on.
bool EnvironmentOff(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] == '0';
}
}  // namespace

bool ShaderRecompiler::LiteralsInConstantBuffer() {
  // Fixed at the first call, so all shaders of one process agree; PredicatedSelectEnabled() reads
  // its variable anew at each call.
  static const bool on = !EnvironmentOff("QUELM_NORVI_LITERALS_CBUF");
  return on;
}

bool ShaderRecompiler::PredicatedSelectEnabled() {
  return !EnvironmentOff("QUELM_NORVI_PRED_SELECT");
}

bool ShaderRecompiler::readLayout() {
  ContainerReader& r = *reader_;
  // The fixed header fields are read only after the smallest possible container is known to fit.
  if (!r.check(0, container::kMinimumSize, "container header")) return false;
  isPixelShader = (r.u32(container::kFlags, "flags") & 1) == 0;
  virtualSize_ = r.u32(container::kVirtualSize, "virtual size");
  constantTableOffset_ = r.u32(container::kConstantTable, "constant table offset");
  definitionTableOffset_ = r.u32(container::kDefinitionTable, "definition table offset");
  headerOffset_ = r.u32(container::kShaderHeader, "shader header offset");

  const uint64_t h = headerOffset_;
  const uint32_t codeOffset = r.u32(h + shader_header::kMicrocodeOffset, "microcode offset");
  microcodeSize_ = r.u32(h + shader_header::kMicrocodeSize, "microcode size");
  // The count sits in bits 5-9, so it is at most 31; a word of 0x60 gives 3.
  interpolatorCount_ =
      (r.u32(h + shader_header::kInterpolatorInfo, "interpolator info") >> 5) & 31;
  // Widened to 64 bits before the addition, so two large 32-bit fields cannot wrap round to a
  // small offset.
  microcode_ = uint64_t(virtualSize_) + codeOffset;
  r.check(microcode_, microcodeSize_, "microcode");

  if (isPixelShader) {
    parameterGen_ = r.u32(h + shader_header::kParameterGen, "parameter-generation word");
    pixelOutputs = r.u32(h + shader_header::kCountOrOutputs, "output word");
    interpolatorWords_ = h + shader_header::kPixelInterpolators;
  } else {
    const uint32_t preceding = r.u32(h + shader_header::kPrecedingWords, "preceding word count");
    elementCount_ = r.u32(h + shader_header::kCountOrOutputs, "vertex element count");
    // Vertex element words start after `preceding` words of four bytes, and the interpolator words
    // follow straight after the elements. With 2 preceding words and 3 elements, the elements
    // start 8 bytes into the array and the interpolators 20 bytes into it.
    elementWords_ = h + shader_header::kVertexArray + 4ull * preceding;
    r.check(elementWords_, 4ull * elementCount_, "vertex element words");
    interpolatorWords_ = elementWords_ + 4ull * elementCount_;
    // The element count comes from the container, so the loop runs only once the range check has
    // passed.
    if (r.ok()) {
      for (uint32_t k = 0; k < elementCount_; ++k) {
        const uint32_t usage = r.u32(elementWords_ + 4ull * k, "vertex element word") >> 12 & 15;
        // The field has four bits and can hold 15, but there are names for 0 to 13.
        // writeParameters() and writeLocals() index the name tables without a test of their own
        // and rely on this one.
        if (usage >= kUsageCount) {
          r.fail(fmt::format("vertex element {} has usage code {}, which has no name", k, usage));
          break;
        }
      }
    }
  }
  r.check(interpolatorWords_, 4ull * interpolatorCount_, "interpolator words");
  for (uint32_t k = 0; r.ok() && k < interpolatorCount_; ++k) {
    const uint32_t usage = r.u32(interpolatorWords_ + 4ull * k, "interpolator word") >> 4 & 15;
    if (usage >= kUsageCount)
      r.fail(fmt::format("interpolator {} has usage code {}, which has no name", k, usage));
  }
  return r.ok();
}

void ShaderRecompiler::writeParameters() {
  ContainerReader& r = *reader_;
  if (isPixelShader) {
    out += "\tin float4 iPos : SV_Position,\n";
    for (const UsagePair& p : kInterpolators)
      println("\tin {3}float4 i{0}{1} : {2}{1},", kUsageVariables[p.usage], p.index,
              kUsageSemantics[p.usage], "");
    out +=
        "\tin float2 iPointCoord : POINTCOORD,\n#ifdef __spirv__\n\tin bool iFace : "
        "SV_IsFrontFace\n#else\n\tin uint iFace : SV_IsFrontFace\n#endif\n";
    // Bits 0-3 of the output word stand for the four colour targets and bit 4 for depth. Each
    // output brings its own leading comma, because the last input ends without one.
    for (uint32_t n = 0; n < 4; ++n)
      if (pixelOutputs >> n & 1) print(",\n\tout float4 oC{0} : SV_Target{0}", n);
    if (pixelOutputs >> 4 & 1) {
      out += ",\n\tout float oDepth : SV_Depth";
      flags |= 2;
    }
    return;
  }
  // Pairs (bits 12-19) of the elements held in vertexElements; the same as
  // searching the map, without the quadratic walk.
  std::array<bool, 256> pairInMap{};
  for (uint32_t k = 0; k < elementCount_; ++k) {
    const uint32_t word = r.u32(elementWords_ + 4ull * k, "vertex element word");
    const uint32_t usage = word >> 12 & 15, index = word >> 16 & 15;
    // The eight bits hold the usage in the low half and the index in the high half: usage 5 with
    // index 2 gives 0x25. A pair already held is not declared again, since two parameters cannot
    // share a name.
    if (!pairInMap[word >> 12 & 0xFF]) {
      out += '\t';
      const int location = UsageLocation(usage, index);
      if (location >= 0) print("[[vk::location({})]] ", location);
      println("in {0} i{1}{2} : {3}{2},", "float4", kUsageVariables[usage], index,
              kUsageSemantics[usage]);
    }
    // The low 12 bits are the key. For a repeated key the first element stays, and just a word
    // that was really inserted marks its pair.
    if (vertexElements.try_emplace(word & 0xFFF, word).second) pairInMap[word >> 12 & 0xFF] = true;
  }
  out +=
      "\tin uint iVertexId : SV_VertexID,\n\tin uint iInstanceId : SV_InstanceID,\n\tout float4 "
      "oPos : SV_Position";
  for (const UsagePair& p : kInterpolators)
    print(",\n\tout float4 o{0}{1} : {2}{1}", kUsageVariables[p.usage], p.index,
          kUsageSemantics[p.usage]);
  out += ",\n\tout float2 oPointCoord : POINTCOORD,\n\tout float oPointSize : POINTSIZE";
  // Whether the kill output is needed is read after the body has been written, so its place is
  // only marked here.
  out += kKillPlaceholder;
}

void ShaderRecompiler::writeLocals() {
  ContainerReader& r = *reader_;
  for (uint32_t k = 0; k < interpolatorCount_; ++k) {
    const uint32_t word = r.u32(interpolatorWords_ + 4ull * k, "interpolator word");
    // Example: the word 0x0350 means index 0, usage 5, register 3. The register has four bits, so
    // it fits the bit mask of initialised registers.
    const uint32_t index = word & 15, usage = word >> 4 & 15, reg = word >> 8 & 15;
    // Only the 23 linked interpolators exist as inputs and outputs; any
    // other (Fog, PointSize, ...) is treated as a register no interpolator
    // names, so the text never names an undeclared iFog0 or oFog0.
    if (!IsLinkedInterpolator(usage, index)) {
      if (isPixelShader)
        fmt::print(stderr, "interpolator {}{} into r{} is not passed between the stages; r{} starts at 0\n",
                   kUsageVariables[usage], index, reg, reg);
      else
        unlinkedInterpolators_.try_emplace(reg, fmt::format("{}{}", kUsageVariables[usage], index));
      continue;
    }
    if (isPixelShader) {
      println("\tfloat4 r{} = i{}{};", reg, kUsageVariables[usage], index);
      registerInitialised_ |= 1u << reg;
    } else {
      // A vertex shader declares nothing here; it notes which output a register stands for. The
      // first entry for a register stays.
      interpolators.try_emplace(reg, fmt::format("o{}{}", kUsageVariables[usage], index));
    }
  }
  if (!isPixelShader) {
    // Gives each linked output a value, so one that the shader's own code does not write is still
    // defined.
    for (const UsagePair& p : kInterpolators)
      println("\to{}{} = 0.0;", kUsageVariables[p.usage], p.index);
    out += "\toPointCoord = 0.0;\n\toPointSize = 0.0;\n\n";
  }
  const bool parameterGen = isPixelShader && (parameterGen_ & 6) != 0;
  const uint32_t parameterRegister = parameterGen_ >> 8 & 0xFF;
  for (uint32_t n = 0; n < 32; ++n) {
    // Registers already declared from an interpolator must not be declared twice. Registers from
    // 16 up cannot be among them.
    if (n < 16 && (registerInitialised_ >> n & 1)) continue;
    print("\tfloat4 r{} = ", n);
    // SV_Position lies at pixel centres, so at scale 1 the first pixel has 0.5 and becomes 0
    // before the origin is taken off. The x value is negated for back faces.
    if (parameterGen && n == parameterRegister)
      out +=
          "float4((iPos.xy / g_ResolutionScale - 0.5 - g_PixelOrigin) * float2(iFace ? 1.0 : "
          "-1.0, 1.0), iPointCoord);\n";
    else
      out += "0.0;\n";
  }
  // Must follow the register declarations, as it is handed r0 and r1.
  if (!isPixelShader) out += "\tnorviVertexRegisters(iVertexId, iInstanceId, g_Tessellation, r0, r1);\n";
  out += "\tint a0 = 0;\n\tint aL = 0;\n\tbool p0 = false;\n\tfloat ps = 0.0;\n\tfloat lod = 0.0;\n";
  if (isPixelShader) {
    out += "\tCubeMapData cubeMapData = (CubeMapData)0;\n";
  } else {
    out += "\tfloat4 oPts = 0.0;\n\tfloat4 eA = 0.0;\n";
    for (uint32_t n = 0; n < 5; ++n) println("\tfloat4 eM{} = 0.0;", n);
    // A byte offset into `out`, valid only while the text before it keeps its length.
    cubeMapDeclaration_ = out.size();
  }
}

void ShaderRecompiler::writeEnding() {
  if (isPixelShader) {
    indent();
    out += "alphaTest(oC0.w, g_AlphaTestFunc, g_AlphaThreshold);\n";
    indent();
    out += "quelmBlendSkip(oC0);\n";
    for (uint32_t n = 0; n < 4; ++n) {
      // The same bits decided the declarations in writeParameters(), so no undeclared output is
      // named.
      if ((pixelOutputs >> n & 1) == 0) continue;
      indent();
      println("oC{0} = quelmTrim(oC{0}, {0}u);", n);
    }
    return;
  }
  // Turns pixel positions into clip space: in a viewport 1280 wide, x = 640 with w = 1, scale 1
  // and offset 0 gives 640 * 2 / 1280 - 1 = 0, the centre. The offsets are multiplied by w because
  // the division by w comes later.
  out +=
      "\tif (g_ScreenSpace != 0)\n\t{\n"
      "\t\tfloat2 pixel = oPos.xy * g_ScreenScale + g_ScreenOffset * oPos.w;\n"
      "\t\toPos.xy = pixel * float2(2.0, -2.0) / g_ViewportSize + float2(-1.0, 1.0) * oPos.w;\n"
      "\t}\n"
      "\toPointSize = oPts.z != 0.0 ? -1.0 : oPts.x;\n";
  if (killOutput)
    out +=
        "#ifdef __spirv__\n\tif (oPts.z != 0.0) oPos = asfloat(0x7FC00000u).xxxx;\n#else\n"
        "\toKill = oPts.z != 0.0 ? -1.0 : 0.0;\n#endif\n";
}

void ShaderRecompiler::replaceKillPlaceholder() {
  const size_t at = out.find(kKillPlaceholder);
  // A pixel shader has no placeholder, so nothing is done for it.
  if (at == std::string::npos) return;
  out.replace(at, kKillPlaceholder.size(),
              killOutput ? "\n#ifndef __spirv__\n\t, out float oKill : SV_CullDistance0\n#endif\n"
                         : "");
}

bool ShaderRecompiler::recompile(const uint8_t* container, size_t extent,
                                 std::string_view include) {
  ContainerReader reader(container, extent);
  reader_ = &reader;
  auto fail = [&]() {
    // The message is built before the object is reset and stored afterwards; the reset would
    // otherwise wipe it. A failed call therefore leaves no half-written text behind.
    std::string message = "container: " + reader.error();
    *this = ShaderRecompiler();
    error_ = std::move(message);
    return false;
  };
  if (container == nullptr || !readLayout()) return fail();

  out.append(include);
  out += '\n';
  recompileConstants();
  if (!reader.ok()) return fail();
  print("#ifndef __spirv__\n[shader(\"{}\")]\n#endif\nvoid main(\n",
        isPixelShader ? "pixel" : "vertex");
  writeParameters();
  out += ")\n{\n";
  if (definitionTableOffset_ != 0) writeDefinitions();
  writeLocals();
  if (!reader.ok()) return fail();
  writeControlFlow();
  if (!reader.ok()) return fail();
  // A vertex shader declares cubeMapData only when a cube operation or a
  // cube fetch names it (known once the body is written).
  if (!isPixelShader && cubeMapUsed_)
    out.insert(cubeMapDeclaration_, "\tCubeMapData cubeMapData = (CubeMapData)0;\n");
  replaceKillPlaceholder();

  if (PredicatedSelectEnabled())
    quelm_pred_select::g_blocks.fetch_add(quelm_pred_select::Flatten(out),
                                          std::memory_order_relaxed);
  quelm_bool_spec::Specialise(out);
  // The closing brace comes last because Flatten() takes everything after the opening brace of
  // main as the body.
  out += '}';
  // The reader is local to this call, so the pointer must not outlast it.
  reader_ = nullptr;
  return true;
}

}  // namespace pellacor
