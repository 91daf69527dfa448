/*
 * Compiles HLSL to SPIR-V through the compiler library, then has spirv-val judge the module from
 * the file it was written to. A namespace-scope initialiser sets the environment variable, and
 * CompileAsBuilder stops early if that failed. Each compile takes one of two routes: the wrapper,
 * with its stderr output captured, or a direct library call that leaves variable names in. Both
 * routes end in a blob, null on failure, and share the steps that copy, save and validate it.
 */
#include "builder_route.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "shader_package/dxc_compiler.h"

namespace pellacor_test {
namespace {

using morvex::shader_package::ComRef;

// The wrapper loads the library named by this variable, once per process.
const bool g_library = [] { return setenv("MORVEX_NORVI_DXCOMPILER", MORVEX_TEST_DXCOMPILER, 1) == 0; }();

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The builder's arguments without -Qstrip_debug, through the library's own
// entry (the wrapper has no other argument list).
ComRef<IDxcBlob> CompileKeepingNames(const std::string& hlsl, bool pixel, std::string& log) {
  DxcCreateInstanceProc create = morvex::shader_package::morvexDxcCreateInstance();
  if (create == nullptr) return {};
  ComRef<IDxcCompiler3> compiler;
  if (FAILED(create(CLSID_DxcCompiler, IID_IDxcCompiler3, compiler.put())) || !compiler) return {};
  // The pointers below point into these strings, so args must stay alive and unchanged until
  // Compile returns.
  std::vector<std::wstring> args = morvex::shader_package::CompileArguments(pixel, false, true, false);
  std::vector<LPCWSTR> pointers;
  for (const std::wstring& a : args)
    if (a != L"-Qstrip_debug") pointers.push_back(a.c_str());
  DxcBuffer source{hlsl.data(), hlsl.size(), 0};
  ComRef<IDxcResult> result;
  if (FAILED(compiler->Compile(&source, pointers.data(), uint32_t(pointers.size()), nullptr, IID_IDxcResult,
                               result.put())) ||
      !result)
    return {};
  // A successful Compile only means that the call ran. Whether the HLSL compiled is in the
  // result's own status, so both are checked.
  HRESULT status = E_FAIL;
  ComRef<IDxcBlob> object;
  if (SUCCEEDED(result->GetStatus(&status)) && SUCCEEDED(status)) {
    result->GetOutput(DXC_OUT_OBJECT, IID_IDxcBlob, object.put(), nullptr);
  } else if (result->HasOutput(DXC_OUT_ERRORS)) {
    ComRef<IDxcBlobUtf8> errors;
    if (SUCCEEDED(result->GetOutput(DXC_OUT_ERRORS, IID_IDxcBlobUtf8, errors.put(), nullptr)) && errors)
      log.append(errors->GetStringPointer(), errors->GetStringLength());
  }
  return object;
}

}  // namespace

BuilderCompile CompileAsBuilder(const std::string& hlsl, bool pixel, const std::string& name, bool keepNames) {
  BuilderCompile r;
  if (!g_library) {
    r.log = "cannot set MORVEX_NORVI_DXCOMPILER";
    return r;
  }
  const std::filesystem::path folder = PELLACOR_TEST_OUTPUT_DIR;
  std::filesystem::create_directories(folder);
  std::ofstream(folder / (name + ".hlsl"), std::ios::binary) << hlsl;
  const std::filesystem::path spirv = folder / (name + ".spv");
  // Removes the module of an earlier run, so a failed compile cannot leave an old one under this
  // name.
  std::filesystem::remove(spirv);

  ComRef<IDxcBlob> blob;
  if (keepNames) {
    blob = CompileKeepingNames(hlsl, pixel, r.log);
  } else {
    // One compiler per thread, as the builder's worker keeps it.
    thread_local morvex::shader_package::DxcCompiler compiler;
    // gtest allows one stderr capture at a time, so this one must end before another starts.
    testing::internal::CaptureStderr();
    blob = compiler.compile(hlsl, pixel, false, true, false);
    r.log += testing::internal::GetCapturedStderr();
  }
  if (!blob) return r;
  r.compiled = true;
  const auto* bytes = static_cast<const uint8_t*>(blob->GetBufferPointer());
  const size_t size = blob->GetBufferSize();
  // Only whole words are kept: 10 bytes would give 2 words, while the file still gets all 10.
  r.words.resize(size / 4);
  std::memcpy(r.words.data(), bytes, r.words.size() * 4);
  // The temporary stream closes at the end of this statement, so the module is written out before
  // spirv-val opens it.
  std::ofstream(spirv, std::ios::binary).write(reinterpret_cast<const char*>(bytes), std::streamsize(size));
  r.spirvPath = spirv.string();

  const std::filesystem::path log = folder / (name + ".val.log");
  const std::string validate = fmt::format("\"{}\" --target-env vulkan1.0 \"{}\" > \"{}\" 2>&1", PELLACOR_SPIRV_VAL,
                                           spirv.string(), log.string());
  r.validated = std::system(validate.c_str()) == 0;
  r.log += ReadFile(log);
  return r;
}

}  // namespace pellacor_test
