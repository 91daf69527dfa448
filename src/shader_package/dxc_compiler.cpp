// Loading of the DirectX Shader Compiler and one compile per call.
#include "shader_package/dxc_compiler.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

namespace morvex::shader_package {
namespace {

// Loads the DirectX Shader Compiler at run time and compiles HLSL with it. The first DxcCompiler
// triggers the load through morvexDxcCreateInstance(), which leaves the entry point in a variable
// shared by the process. Each wrapper then makes its own instance, and compile() builds the
// arguments, runs it and hands back the object or an empty reference.
DxcCreateInstanceProc g_createInstance = nullptr;
std::once_flag g_loadOnce;

// Each failure returns normally with the entry point still null, so call_once counts the load as
// done and does not try again.
void LoadLibraryOnce() {
  std::string path = DxcLibraryPath();
  // Never closed: instances and blobs may outlive any one wrapper.
  void* library = dlopen(path.c_str(), RTLD_LOCAL | RTLD_NOW);
  if (library == nullptr) {
    const char* why = dlerror();
    fmt::print(stderr, "Pellacor: cannot load the DirectX Shader Compiler ({}): {}\n", path, why ? why : "?");
    return;
  }
  void* entry = dlsym(library, "DxcCreateInstance");
  if (entry == nullptr) {
    fmt::print(stderr, "Pellacor: the DirectX Shader Compiler has no DxcCreateInstance\n");
    return;
  }
  g_createInstance = reinterpret_cast<DxcCreateInstanceProc>(entry);
}

}  // namespace

std::string DxcLibraryPath() {
  const char* value = std::getenv("MORVEX_NORVI_DXCOMPILER");
  if (value != nullptr && value[0] != '\0') return value;
  return kDxcLibraryName;
}

DxcCreateInstanceProc morvexDxcCreateInstance() {
  // call_once also makes a thread that waited see the finished pointer, so the variable needs no
  // lock of its own.
  std::call_once(g_loadOnce, LoadLibraryOnce);
  return g_createInstance;
}

std::vector<std::wstring> CompileArguments(bool pixel, bool library, bool spirv, bool consoleLibrary) {
  std::vector<std::wstring> args;
  // `library` wins over `pixel`: with both set the target is lib_6_3.
  args.push_back(library ? L"-T lib_6_3" : pixel ? L"-T ps_6_0" : L"-T vs_6_0");
  args.push_back(L"-HV 2021");
  args.push_back(L"-all-resources-bound");
  if (spirv) {
    args.push_back(L"-spirv");
    args.push_back(L"-fvk-use-dx-layout");
    // Vulkan's clip space has y pointing the other way from Direct3D's. The flip concerns vertex
    // positions, so pixel compiles go without it.
    if (!pixel && !consoleLibrary) args.push_back(L"-fvk-invert-y");
    if (consoleLibrary) args.push_back(L"-DQUELM_DEKO3D");
  } else {
    args.push_back(L"-Wno-ignored-attributes");
    args.push_back(L"-Qstrip_reflect");
  }
  args.push_back(L"-Qstrip_debug");
  args.push_back(L"-DNORVI_RECOMP");
  return args;
}

DxcCompiler::DxcCompiler() {
  DxcCreateInstanceProc create = morvexDxcCreateInstance();
  if (create == nullptr) return;
  void* instance = nullptr;
  HRESULT hr = create(CLSID_DxcCompiler, IID_IDxcCompiler3, &instance);
  // After a failed creation the out-pointer means nothing: never touch it.
  if (FAILED(hr) || instance == nullptr) {
    fmt::print(stderr, "Pellacor: the DirectX Shader Compiler did not create a compiler (0x{:08X})\n",
               static_cast<uint32_t>(hr));
    return;
  }
  // Takes over the reference that the creation call returned, without adding one.
  compiler_ = ComRef<IDxcCompiler3>(static_cast<IDxcCompiler3*>(instance));
}

ComRef<IDxcBlob> DxcCompiler::compile(std::string_view hlsl, bool pixel, bool library, bool spirv,
                                      bool consoleLibrary) {
  if (!compiler_) return {};
  DxcBuffer source{hlsl.data(), hlsl.size(), 0};
  std::vector<std::wstring> args = CompileArguments(pixel, library, spirv, consoleLibrary);
  std::vector<LPCWSTR> pointers;
  // The pointers lead into `args`, which must stay alive and unchanged until Compile returns.
  for (const std::wstring& arg : args) pointers.push_back(arg.c_str());
  ComRef<IDxcResult> result;
  HRESULT hr = compiler_->Compile(&source, pointers.data(), static_cast<uint32_t>(pointers.size()), nullptr,
                                  IID_IDxcResult, result.put());
  if (FAILED(hr) || !result) return {};
  // Two results are told apart: the one above says whether the compiler ran, this one whether the
  // HLSL was accepted. It starts as a failure so that an unset status is not taken for success.
  HRESULT status = E_FAIL;
  if (FAILED(result->GetStatus(&status))) return {};
  ComRef<IDxcBlob> object;
  if (SUCCEEDED(status)) {
    if (FAILED(result->GetOutput(DXC_OUT_OBJECT, IID_IDxcBlob, object.put(), nullptr))) object.reset();
    return object;
  }
  // Reached only when the HLSL was refused, so warnings of a successful compile are not printed.
  if (result->HasOutput(DXC_OUT_ERRORS)) {
    ComRef<IDxcBlobUtf8> errors;
    if (SUCCEEDED(result->GetOutput(DXC_OUT_ERRORS, IID_IDxcBlobUtf8, errors.put(), nullptr)) && errors) {
      std::fwrite(errors->GetStringPointer(), 1, errors->GetStringLength(), stderr);
    }
  }
  return {};
}

}  // namespace morvex::shader_package
