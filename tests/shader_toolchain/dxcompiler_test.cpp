// The compiler stand-in through its exported entry, as the wrapper loads it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "compile_options.h"
#include "dxcompiler/dxc_api.h"
#include "hlsl_to_spirv.h"
#include "spirv_fixtures.h"

namespace {

using shader_fixtures::CompileWithStandIn;
using shader_fixtures::SpirvArgs;

DxcCreateInstanceProc Entry() {
  static void* library = dlopen(MORVEX_TEST_DXCOMPILER, RTLD_LOCAL | RTLD_NOW);
  return library ? reinterpret_cast<DxcCreateInstanceProc>(dlsym(library, "DxcCreateInstance")) : nullptr;
}

TEST(DxcStandIn, CreatesOnlyTheCompiler) {
  auto create = Entry();
  ASSERT_NE(nullptr, create);
  // The pointer starts out non-null so that the null checks below prove that a refused call clears
  // it.
  void* object = reinterpret_cast<void*>(1);
  // An interface id stands in the place of the class id here, so the class is unknown. The next
  // call has a known class but asks it for an interface it does not have, which gives a different
  // error.
  EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, create(IID_IDxcBlob, IID_IDxcCompiler3, &object));
  EXPECT_EQ(nullptr, object);
  EXPECT_EQ(E_NOINTERFACE, create(CLSID_DxcCompiler, IID_IDxcResult, &object));
  EXPECT_EQ(nullptr, object);
  EXPECT_EQ(E_POINTER, create(CLSID_DxcCompiler, IID_IDxcCompiler3, nullptr));
  IDxcCompiler3* compiler = nullptr;
  ASSERT_EQ(S_OK, create(CLSID_DxcCompiler, IID_IDxcCompiler3, reinterpret_cast<void**>(&compiler)));
  // One reference from creation, one more from AddRef; the last Release frees it.
  EXPECT_EQ(2u, compiler->AddRef());
  EXPECT_EQ(1u, compiler->Release());
  IUnknown* unknown = nullptr;
  // QueryInterface adds a reference to the same object: the count goes from 1 to 2, the Release
  // through the new pointer brings it back to 1, and the last one to 0.
  EXPECT_EQ(S_OK, compiler->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)));
  EXPECT_EQ(1u, unknown->Release());
  EXPECT_EQ(0u, compiler->Release());
}

// Returns the execution model of the first OpEntryPoint (opcode 15), which is its first operand: 0
// for vertex, 4 for fragment. A module without an entry point gives 0xFFFFFFFF, which matches
// neither.
uint32_t FirstEntryModel(const std::vector<uint32_t>& w) {
  for (size_t i = 5; i < w.size(); i += w[i] >> 16) {
    if ((w[i] & 0xFFFF) == 15) return w[i + 1];
    // A word count of zero would leave the index where it is and loop forever.
    if ((w[i] >> 16) == 0) break;
  }
  return 0xFFFFFFFF;
}

// Looks for one opcode anywhere behind the header. An instruction with a word count of zero ends
// the walk, and the answer is then false.
bool HasOpcode(const std::vector<uint32_t>& w, uint32_t op) {
  for (size_t i = 5; i < w.size() && (w[i] >> 16) != 0; i += w[i] >> 16) {
    if ((w[i] & 0xFFFF) == op) return true;
  }
  return false;
}

TEST(DxcStandIn, CompilesBothStagesToValidSpirv) {
  struct Case {
    const char* name;
    const char* hlsl;
    bool pixel;
    uint32_t model;
  } cases[] = {{"vertex", shader_fixtures::kVertexHlsl, false, 0}, {"pixel", shader_fixtures::kPixelHlsl, true, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string log;
    auto bytes = CompileWithStandIn(c.hlsl, SpirvArgs(c.pixel, true), &log);
    ASSERT_FALSE(bytes.empty()) << log;
    auto words = shader_fixtures::ToWords(bytes);
    EXPECT_EQ(0x07230203u, words[0]);
    EXPECT_EQ(c.model, FirstEntryModel(words));
    std::string validation;
    EXPECT_TRUE(dxc_standin::ValidateSpirv(words, validation)) << validation;
    EXPECT_FALSE(HasOpcode(words, 5)) << "-Qstrip_debug leaves no OpName";
  }
  // This second compile gives the check in the loop its meaning: the names do exist when they are
  // not stripped, so their absence above comes from the switch.
  auto named = shader_fixtures::ToWords(CompileWithStandIn(shader_fixtures::kVertexHlsl, SpirvArgs(false, false)));
  EXPECT_TRUE(HasOpcode(named, 5)) << "without -Qstrip_debug the names stay";
}

TEST(DxcStandIn, DefinesReachThePreprocessor) {
  const char* hlsl = R"(
#if !defined(__spirv__) || !defined(NORVI_RECOMP) || (LEVEL != 3)
#error the predefined and given macros are missing
#endif
float4 main() : SV_Target0 { return float4(LEVEL, 0, 0, 1); })";
  std::string log;
  auto args = SpirvArgs(true, true);
  // The macro is passed as two list elements here, the switch and then its value. That lets the
  // second half of the test swap the value alone.
  args.push_back(L"-D");
  args.push_back(L"LEVEL=3");
  EXPECT_FALSE(CompileWithStandIn(hlsl, args, &log).empty()) << log;
  // Only the last element is replaced, so the list still ends in a complete -D pair. With LEVEL=4
  // the same source runs into its own #error.
  args.pop_back();
  args.push_back(L"LEVEL=4");
  EXPECT_TRUE(CompileWithStandIn(hlsl, args, &log).empty());
  EXPECT_NE(std::string::npos, log.find("the predefined and given macros are missing")) << log;
}

TEST(DxcStandIn, InvertYChangesOnlyVertexPositions) {
  auto plain = SpirvArgs(false, true);
  // Removes the switch from an otherwise equal list, so a difference between the two modules can
  // only come from the flip.
  std::erase(plain, std::wstring(L"-fvk-invert-y"));
  auto a = CompileWithStandIn(shader_fixtures::kVertexHlsl, plain);
  auto b = CompileWithStandIn(shader_fixtures::kVertexHlsl, SpirvArgs(false, true));
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_NE(a, b);  // the flip adds a negation of y
  EXPECT_GT(b.size(), a.size());
}

// Each case must yield no module and a message that names the reason. The DXIL case is refused
// because -spirv is absent, not because of a switch it contains, and the empty define fails
// because -D is the last element and nothing follows it.
TEST(DxcStandIn, RefusesWhatItCannotBuild) {
  struct Case {
    const char* name;
    std::vector<std::wstring> args;
    const char* message;
  } cases[] = {
      {"DXIL", {L"-T ps_6_0", L"-HV 2021", L"-Wno-ignored-attributes", L"-Qstrip_reflect"}, "DXIL output is not supported"},
      {"library", {L"-T lib_6_3", L"-spirv"}, "library targets (lib_6_3) are not supported"},
      {"compute", {L"-T cs_6_0", L"-spirv"}, "unsupported target profile 'cs_6_0'"},
      {"no profile", {L"-spirv"}, "no target profile"},
      {"unknown switch", {L"-T ps_6_0", L"-spirv", L"-fspv-reflect"}, "unknown argument '-fspv-reflect'"},
      {"empty define", {L"-T ps_6_0", L"-spirv", L"-D"}, "-D needs a macro name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string log;
    EXPECT_TRUE(CompileWithStandIn(shader_fixtures::kPixelHlsl, c.args, &log).empty());
    EXPECT_NE(std::string::npos, log.find(c.message)) << log;
  }
}

TEST(DxcStandIn, CompileErrorsComeBackAsText) {
  std::string log;
  EXPECT_TRUE(CompileWithStandIn("float4 main() : SV_Target0 { return undefined_thing; }", SpirvArgs(true, true), &log).empty());
  EXPECT_NE(std::string::npos, log.find("undefined_thing")) << log;
}

// Walks through the result of a failed compile at the interface level. The call itself still
// returns S_OK, since it ran and produced a result object; the failure of the shader shows only in
// the status and in the error output.
TEST(DxcStandIn, ResultObjectsAnswerTheirInterfaces) {
  auto create = Entry();
  ASSERT_NE(nullptr, create);
  IDxcCompiler3* compiler = nullptr;
  ASSERT_EQ(S_OK, create(CLSID_DxcCompiler, IID_IDxcCompiler3, reinterpret_cast<void**>(&compiler)));
  auto args = SpirvArgs(true, true);
  std::vector<LPCWSTR> ptrs;
  for (auto& a : args) ptrs.push_back(a.c_str());
  std::string bad = "float4 main() : SV_Target0 { return nope; }";
  DxcBuffer source{bad.data(), bad.size(), 0};
  IDxcResult* result = nullptr;
  ASSERT_EQ(S_OK, compiler->Compile(&source, ptrs.data(), static_cast<uint32_t>(ptrs.size()), nullptr, IID_IDxcResult,
                                    reinterpret_cast<void**>(&result)));
  // Starts as success, so the FAILED check below also proves that GetStatus wrote the value.
  HRESULT status = S_OK;
  EXPECT_EQ(S_OK, result->GetStatus(&status));
  EXPECT_TRUE(FAILED(status));
  EXPECT_FALSE(result->HasOutput(DXC_OUT_OBJECT));
  EXPECT_TRUE(result->HasOutput(DXC_OUT_ERRORS));
  // A non-null start value again, to show that asking for a missing output clears the pointer.
  IDxcBlob* none = reinterpret_cast<IDxcBlob*>(1);
  EXPECT_EQ(E_INVALIDARG, result->GetOutput(DXC_OUT_OBJECT, IID_IDxcBlob, reinterpret_cast<void**>(&none), nullptr));
  EXPECT_EQ(nullptr, none);
  IDxcBlobUtf8* text = nullptr;
  ASSERT_EQ(S_OK, result->GetOutput(DXC_OUT_ERRORS, IID_IDxcBlobUtf8, reinterpret_cast<void**>(&text), nullptr));
  // The text ends in a null character that neither length counts. The strlen comparison would also
  // fail if the text had a null inside it.
  EXPECT_EQ(std::strlen(text->GetStringPointer()), text->GetStringLength());
  EXPECT_EQ(text->GetBufferSize(), text->GetStringLength());
  text->Release();
  result->Release();

  // Bad parameters fail the call itself.
  EXPECT_EQ(E_INVALIDARG, compiler->Compile(nullptr, ptrs.data(), 1, nullptr, IID_IDxcResult, reinterpret_cast<void**>(&result)));
  // The source is valid here, so the missing place for the result is what gets refused, with a
  // different code than a missing source.
  EXPECT_EQ(E_POINTER, compiler->Compile(&source, ptrs.data(), 1, nullptr, IID_IDxcResult, nullptr));
  compiler->Release();
}

// Decorations of a module: (set of each DescriptorSet decoration), the
// capabilities and the addressing model.
struct ModuleFacts {
  // Both lists keep module order and duplicates, so a comparison with {7} means exactly one
  // DescriptorSet decoration.
  std::vector<uint32_t> sets, capabilities;
  // Stays at this value if the module has no OpMemoryModel, and then equals neither of the two
  // models the test expects.
  uint32_t addressing = 0xFFFFFFFF;
};
// Collects the facts in one walk over the instructions. OpCapability is opcode 17 and
// OpMemoryModel is 14, whose first operand is the addressing model.
ModuleFacts Facts(const std::vector<uint32_t>& w) {
  ModuleFacts f;
  for (size_t i = 5; i < w.size() && (w[i] >> 16) != 0; i += w[i] >> 16) {
    const uint32_t op = w[i] & 0xFFFF;
    // OpDecorate (71) holds the target id, then the decoration, then its value; decoration 34 is
    // DescriptorSet, so the set number is the third operand.
    if (op == 71 && w[i + 2] == 34) f.sets.push_back(w[i + 3]);
    if (op == 17) f.capabilities.push_back(w[i + 1]);
    if (op == 14) f.addressing = w[i + 1];
  }
  return f;
}

// The storage buffers of sets 8 and 9 become accesses by the address words
// of the shared block; uses the rewrite does not cover fail the compile
// with the reason.
TEST(DxcStandIn, StorageBuffersEightAndNineAreReachedByAddress) {
  const std::string shared =
      "struct Shared { uint4 w[85]; };\n"
      "[[vk::binding(0, 7)]] ConstantBuffer<Shared> g_UboShared;\n";
  const std::string buffers =
      "[[vk::binding(0, 8)]] ByteAddressBuffer g_Fetch;\n"
      "[[vk::binding(0, 9)]] RWByteAddressBuffer g_Export;\n";
  // The error is matched as a part of the log. The size query pins the opcode, 68 being
  // OpArrayLength, while the atomic case leaves the number open. Cases with an error never reach
  // the checks of sets and addressing, so their values there are not used.
  struct Case {
    const char* name;
    std::string hlsl;
    const char* error;  // null: compiles
    std::vector<uint32_t> sets;
    bool addressed;
  } cases[] = {
      {"load and store", shared + buffers +
                             "float4 main(uint id : SV_VertexID) : SV_Position {\n"
                             "  uint v = g_Fetch.Load(id * 4u + g_UboShared.w[36].x);\n"
                             "  g_Export.Store(id * 4u, v);\n"
                             "  return float4(asfloat(v), 0, 0, 1); }\n",
       nullptr, {7}, true},
      {"fetch only", shared + buffers +
                         "float4 main(uint id : SV_VertexID) : SV_Position {\n"
                         "  return float4(asfloat(g_Fetch.Load(id * 4u)), asfloat(g_UboShared.w[0].x), 0, 1); }\n",
       nullptr, {7}, true},
      {"neither buffer", shared + "float4 main() : SV_Position { return float4(asfloat(g_UboShared.w[0].x), 0, 0, 1); }\n", nullptr,
       {7}, false},
      {"buffer size", shared + buffers +
                          "float4 main() : SV_Position { uint n; g_Fetch.GetDimensions(n);\n"
                          "  return float4(n, asfloat(g_UboShared.w[0].x), 0, 1); }\n",
       "buffer address lowering: a lowered buffer used by opcode 68", {}, false},
      {"atomic", shared + buffers +
                     "float4 main() : SV_Position { uint old; g_Export.InterlockedAdd(0, 1u, old);\n"
                     "  return float4(old, asfloat(g_UboShared.w[0].x), 0, 1); }\n",
       "buffer address lowering: a lowered buffer used by opcode", {}, false},
      {"no shared block", buffers + "float4 main(uint id : SV_VertexID) : SV_Position { return float4(asfloat(g_Fetch.Load(id)), 0, 0, 1); }\n",
       "buffer address lowering: the shared constant block (set 7, binding 0, uint4[])", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string log;
    const auto bytes = CompileWithStandIn(c.hlsl, SpirvArgs(false, true), &log);
    if (c.error != nullptr) {
      EXPECT_TRUE(bytes.empty());
      EXPECT_NE(std::string::npos, log.find(c.error)) << log;
      continue;
    }
    ASSERT_FALSE(bytes.empty()) << log;
    const ModuleFacts f = Facts(shader_fixtures::ToWords(bytes));
    // Sets 8 and 9 must be gone completely: once a buffer is reached by address, no descriptor for
    // it may remain. Only the shared block in set 7 is still bound.
    EXPECT_EQ(c.sets, f.sets);
    // PhysicalStorageBufferAddresses (5347) and the PhysicalStorageBuffer64
    // addressing model (5348) only where a buffer was rewritten.
    EXPECT_EQ(c.addressed, std::count(f.capabilities.begin(), f.capabilities.end(), 5347u) == 1);
    // Addressing model 0 is Logical, the one a module keeps if no buffer was rewritten.
    EXPECT_EQ(c.addressed ? 5348u : 0u, f.addressing);
  }
}

// The module is built by hand and is complete except for one id: void is %1, the function type %2,
// the function %3 and its label %4, followed by a return and the function end. The refusal
// therefore comes from %7 alone.
TEST(DxcStandInValidation, InvalidModuleIsRefusedWithMessage) {
  // A function whose return type id names nothing.
  shader_fixtures::ModuleBuilder m(10);
  m.Op(17, {1});
  m.Op(14, {0, 1});
  m.OpString(15, {0, 3}, "main");
  m.Op(19, {1});
  m.Op(33, {2, 1});
  m.Op(54, {7, 3, 0, 2});  // %7 is not a type
  m.Op(248, {4});
  m.Op(253, {});
  m.Op(56, {});
  std::string log;
  EXPECT_FALSE(dxc_standin::ValidateSpirv(m.words(), log));
  // Searching backwards from position 0 can match only at the start, so this checks the prefix of
  // the message.
  EXPECT_EQ(0u, log.rfind("validation: ", 0)) << log;
  std::string ok_log;
  // A module that passes guards against a validator that refuses everything.
  EXPECT_TRUE(dxc_standin::ValidateSpirv(shader_fixtures::MinimalVertexModule(true), ok_log)) << ok_log;
}

// A switch and its value may share one element with a space, take two elements, or be joined
// without a space, and all three give the same options. Without -E the entry point is main.
TEST(DxcStandInArguments, OneWordAndTwoWordForms) {
  struct Case {
    std::vector<std::string> args;
    dxc_standin::Stage stage;
    std::string entry;
  } cases[] = {
      {{"-T ps_6_0", "-spirv"}, dxc_standin::Stage::kPixel, "main"},
      {{"-T", "vs_6_0", "-spirv", "-E", "vsmain"}, dxc_standin::Stage::kVertex, "vsmain"},
      {{"-Tps_6_6", "-spirv", "-Emain2"}, dxc_standin::Stage::kPixel, "main2"},
  };
  for (const auto& c : cases) {
    dxc_standin::CompileOptions o;
    std::string error;
    ASSERT_TRUE(dxc_standin::ParseArguments(c.args, o, error)) << error;
    EXPECT_EQ(c.stage, o.stage);
    EXPECT_EQ(c.entry, o.entry);
  }
  dxc_standin::CompileOptions o;
  std::string error;
  ASSERT_TRUE(dxc_standin::ParseArguments({"-T vs_6_0", "-spirv", "-DA", "-D B=2", "-fvk-invert-y",
                                           "-fvk-use-dx-layout", "-Qstrip_debug"}, o, error));
  ASSERT_EQ(2u, o.defines.size());
  // A macro given without a value gets 1, as on a usual compiler command line. The next one is
  // split at its equals sign.
  EXPECT_EQ((std::pair<std::string, std::string>{"A", "1"}), o.defines[0]);
  EXPECT_EQ((std::pair<std::string, std::string>{"B", "2"}), o.defines[1]);
  EXPECT_TRUE(o.invert_y);
  EXPECT_TRUE(o.dx_layout);
  EXPECT_TRUE(o.strip_debug);
}

}  // namespace
