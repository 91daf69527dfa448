// The DirectX Shader Compiler as the shader cache builder uses it: loaded at
// run time (never linked), one compiler instance per wrapper object.
//
// Threads: the library is loaded once per process (any thread may be first);
// a DxcCompiler and the blobs it returns belong to the thread that made them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dxcompiler/dxc_api.h"

namespace morvex::shader_package {

// Owns one reference of a COM-style object and releases it when dropped.
template <typename T>
class ComRef {
 public:
  ComRef() = default;
  explicit ComRef(T* object) : object_(object) {}
  ComRef(ComRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ComRef& operator=(ComRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() { reset(); }

  void reset() {
    if (object_ != nullptr) std::exchange(object_, nullptr)->Release();
  }
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // For out-parameters: drops what is held and hands out the slot.
  void** put() {
    reset();
    return reinterpret_cast<void**>(&object_);
  }

 private:
  T* object_ = nullptr;
};

// The library the loader opens: MORVEX_NORVI_DXCOMPILER when set and not
// empty, else the plain file name for the dynamic loader's search.
std::string DxcLibraryPath();
inline constexpr const char* kDxcLibraryName = "libdxcompiler.so";

// Loads the library once per process and answers its DxcCreateInstance, or
// null for good when it could not be loaded (the reason went to stderr).
DxcCreateInstanceProc morvexDxcCreateInstance();

// The compiler's argument list for one kind of compile.
std::vector<std::wstring> CompileArguments(bool pixel, bool library, bool spirv, bool consoleLibrary);

class DxcCompiler {
 public:
  // Loads the library when nobody has yet and creates one compiler instance;
  // without the library, or when creation fails (reported on stderr), the
  // wrapper has no instance and every compile answers empty.
  DxcCompiler();
  DxcCompiler(const DxcCompiler&) = delete;
  DxcCompiler& operator=(const DxcCompiler&) = delete;
  ~DxcCompiler() = default;

  bool available() const { return static_cast<bool>(compiler_); }

  // Compiles one HLSL text. The compiled object, or empty; on a compile
  // error the compiler's own text went to stderr unchanged.
  ComRef<IDxcBlob> compile(std::string_view hlsl, bool pixel, bool library, bool spirv, bool consoleLibrary);

 private:
  ComRef<IDxcCompiler3> compiler_;
};

}  // namespace morvex::shader_package
