// Small SPIR-V and HLSL fixtures shared by the shader toolchain tests.
#include "spirv_fixtures.h"

#include <dlfcn.h>

#include <cstring>
#include <stdexcept>

#include "dxcompiler/dxc_api.h"

namespace shader_fixtures {

// The header words are magic, version 1.0, generator, id bound and a reserved zero. Every id used
// in the module must be below the bound.
ModuleBuilder::ModuleBuilder(uint32_t bound) : words_{0x07230203, 0x00010000, 0x00080001, bound, 0} {}

ModuleBuilder& ModuleBuilder::Op(uint32_t opcode, std::initializer_list<uint32_t> operands) {
  return OpWords(opcode, std::vector<uint32_t>(operands));
}

ModuleBuilder& ModuleBuilder::OpWords(uint32_t opcode, const std::vector<uint32_t>& operands) {
  // The high half counts this word too, so opcode 17 with one operand becomes 0x00020011.
  words_.push_back(static_cast<uint32_t>(operands.size() + 1) << 16 | opcode);
  words_.insert(words_.end(), operands.begin(), operands.end());
  return *this;
}

ModuleBuilder& ModuleBuilder::OpString(uint32_t opcode, std::initializer_list<uint32_t> before, std::string_view text,
                                       std::initializer_list<uint32_t> after) {
  std::vector<uint32_t> operands(before);
  // Adding 4 before dividing leaves room for the terminating zero: "main" takes two words, the
  // second all zero, while a three-letter name fits in one.
  std::vector<uint32_t> packed((text.size() + 4) / 4, 0);
  // The first character goes into the lowest byte, so "main" packs to 0x6E69616D. The cast through
  // uint8_t stops characters above 0x7F from sign-extending over their neighbours.
  for (size_t i = 0; i < text.size(); ++i) packed[i / 4] |= uint32_t(uint8_t(text[i])) << (8 * (i % 4));
  operands.insert(operands.end(), packed.begin(), packed.end());
  operands.insert(operands.end(), after.begin(), after.end());
  return OpWords(opcode, operands);
}

std::vector<uint8_t> ModuleBuilder::bytes() const {
  std::vector<uint8_t> out(words_.size() * 4);
  std::memcpy(out.data(), words_.data(), out.size());
  return out;
}

// Ids 1 to 4 are in use, hence the bound of 5. The instructions follow the section order SPIR-V
// demands: capability, memory model, entry point, debug names, types, then the function. The entry
// point may name %3 before the function defines it.
std::vector<uint32_t> MinimalVertexModule(bool names) {
  // %1 void, %2 fn type, %3 main, %4 label.
  ModuleBuilder m(5);
  m.Op(17, {1});          // OpCapability Shader
  m.Op(14, {0, 1});       // OpMemoryModel Logical GLSL450
  m.OpString(15, {0, 3}, "main");  // OpEntryPoint Vertex %3 "main"
  if (names) {
    m.Op(3, {5, 600});    // OpSource HLSL 600
    m.OpString(5, {3}, "main");
  }
  m.Op(19, {1});          // OpTypeVoid
  m.Op(33, {2, 1});       // OpTypeFunction
  // Operands are result type %1, result id %3, no control flags and function type %2.
  m.Op(54, {1, 3, 0, 2}); // OpFunction
  m.Op(248, {4});         // OpLabel
  m.Op(253, {});          // OpReturn
  m.Op(56, {});           // OpFunctionEnd
  return m.words();
}

// With NORVI_RECOMP defined, as SpirvArgs does, the output alpha is 1.0 whatever the loop
// computed. The loop reads g_C[5] to g_C[8] as factors and g_C[9] to g_C[12] as offsets.
const char* const kVertexHlsl = R"(
cbuffer VertexShaderConstants : register(b0, space4) { float4 g_C[256]; };
struct VSIn { float4 pos : POSITION; float2 uv : TEXCOORD0; float4 color : COLOR0; };
struct VSOut { float4 pos : SV_Position; float2 uv : TEXCOORD0; float4 color : COLOR0; };
VSOut main(VSIn i) {
  VSOut o;
  float4x4 m = float4x4(g_C[0], g_C[1], g_C[2], g_C[3]);
  o.pos = mul(m, i.pos);
  o.uv = i.uv * g_C[4].xy + g_C[4].zw;
  float4 c = i.color;
  for (int k = 0; k < 4; ++k) { c = c * g_C[5 + k] + g_C[9 + k].wzyx; }
  o.color = saturate(c);
#ifdef NORVI_RECOMP
  o.color.a = 1.0;
#endif
  return o;
}
)";

// Both constants default to false, so the sampled colour passes unchanged unless a pipeline
// specialises them. An alpha of exactly 0.5 survives the clip; anything lower is discarded.
const char* const kPixelHlsl = R"(
Texture2D<float4> g_tex : register(t0, space0);
SamplerState g_smp : register(s0, space0);
[[vk::constant_id(1000)]] const bool g_bool0 = false;
[[vk::constant_id(1037)]] const bool g_bool37 = false;
float4 main(float4 pos : SV_Position, float2 uv : TEXCOORD0) : SV_Target0 {
  float4 c = g_tex.Sample(g_smp, uv);
  if (g_bool0) c.rgb = 1.0 - c.rgb;
  if (g_bool37) c.rgb = c.bgr;
  clip(c.a - 0.5);
  return c;
}
)";

std::vector<std::wstring> SpirvArgs(bool pixel, bool strip_debug) {
  std::vector<std::wstring> args = {pixel ? L"-T ps_6_0" : L"-T vs_6_0", L"-HV 2021", L"-spirv",
                                    L"-fvk-use-dx-layout", L"-DNORVI_RECOMP"};
  // Flipping Y concerns the position a vertex shader writes, so the pixel stage goes without it.
  if (!pixel) args.push_back(L"-fvk-invert-y");
  if (strip_debug) args.push_back(L"-Qstrip_debug");
  return args;
}

// Failing to load the library or create the compiler throws, while source that does not compile
// gives an empty result. A successful compile leaves `log` untouched.
std::vector<uint8_t> CompileWithStandIn(std::string_view hlsl, const std::vector<std::wstring>& args,
                                        std::string* log) {
  // Opened on the first call and kept for the life of the process, so later calls reuse the
  // handle.
  static void* library = dlopen(MORVEX_TEST_DXCOMPILER, RTLD_LOCAL | RTLD_NOW);
  if (library == nullptr) throw std::runtime_error(std::string("cannot open ") + MORVEX_TEST_DXCOMPILER);
  auto create = reinterpret_cast<DxcCreateInstanceProc>(dlsym(library, "DxcCreateInstance"));
  if (create == nullptr) throw std::runtime_error("no DxcCreateInstance");
  IDxcCompiler3* compiler = nullptr;
  if (FAILED(create(CLSID_DxcCompiler, IID_IDxcCompiler3, reinterpret_cast<void**>(&compiler)))) {
    throw std::runtime_error("DxcCreateInstance failed");
  }
  // These pointers borrow from `args`, which must stay unchanged until Compile returns.
  std::vector<LPCWSTR> pointers;
  for (const auto& a : args) pointers.push_back(a.c_str());
  DxcBuffer source{hlsl.data(), hlsl.size(), 0};
  IDxcResult* result = nullptr;
  std::vector<uint8_t> out;
  if (SUCCEEDED(compiler->Compile(&source, pointers.data(), static_cast<uint32_t>(pointers.size()), nullptr,
                                  IID_IDxcResult, reinterpret_cast<void**>(&result)))) {
    // Compile can succeed as a call although the source has errors; the verdict on the source is
    // in this status.
    HRESULT status = E_FAIL;
    result->GetStatus(&status);
    if (SUCCEEDED(status)) {
      IDxcBlob* blob = nullptr;
      result->GetOutput(DXC_OUT_OBJECT, IID_IDxcBlob, reinterpret_cast<void**>(&blob), nullptr);
      const auto* p = static_cast<const uint8_t*>(blob->GetBufferPointer());
      // The bytes are copied out because the blob's buffer is not ours once it is released.
      out.assign(p, p + blob->GetBufferSize());
      blob->Release();
    } else if (log != nullptr && result->HasOutput(DXC_OUT_ERRORS)) {
      IDxcBlobUtf8* errors = nullptr;
      result->GetOutput(DXC_OUT_ERRORS, IID_IDxcBlobUtf8, reinterpret_cast<void**>(&errors), nullptr);
      *log = errors->GetStringPointer();
      errors->Release();
    }
    result->Release();
  }
  compiler->Release();
  return out;
}

std::vector<uint32_t> ToWords(const std::vector<uint8_t>& bytes) {
  // Division drops an incomplete last word: 10 bytes give 2 words.
  std::vector<uint32_t> words(bytes.size() / 4);
  std::memcpy(words.data(), bytes.data(), words.size() * 4);
  return words;
}

}  // namespace shader_fixtures
