// Stand-in for the DirectX Shader Compiler library: DxcCreateInstance and its reference-counted objects.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "compile_options.h"
#include "dxcompiler/dxc_api.h"
#include "hlsl_to_spirv.h"

namespace dxc_standin {
namespace {

// Reference counting shared by every object; `Self` says which interfaces
// QueryInterface answers for.
template <typename Self, typename Interface>
class RefCounted : public Interface {
 public:
  // The new reference is made from one the caller already holds, so the count needs to be atomic
  // but needs no ordering with other memory.
  uint32_t AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t Release() override {
    // The remaining count comes from fetch_sub's own result. Reading refs_ again could see another
    // thread's change, or an object already deleted. Acquire-release ordering makes the other
    // threads' earlier use of the object visible before the last owner destroys it.
    uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    // Deleting as Self runs the concrete class's destructor and so frees the strings and vectors
    // it holds.
    if (left == 0) delete static_cast<Self*>(this);
    return left;
  }
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (!static_cast<Self*>(this)->Answers(iid)) return E_NOINTERFACE;
    // This reference belongs to the caller. The pointer handed out is the same Interface pointer
    // whichever id was asked for, so Answers may accept only ids of interfaces that can be used
    // through that pointer.
    AddRef();
    *object = static_cast<Interface*>(this);
    return S_OK;
  }

 protected:
  virtual ~RefCounted() = default;

 private:
  // A new object starts with one reference owned by whoever created it. Creators here call
  // QueryInterface and then Release: the count goes 1, 2, 1 on success, or 1, 0 and the object is
  // gone when the interface is refused.
  std::atomic<uint32_t> refs_{1};
};

// One blob type serves as plain, encoded and UTF-8 blob; text blobs keep a
// terminator after their bytes so GetStringPointer is a C string.
class Blob final : public RefCounted<Blob, IDxcBlobUtf8> {
 public:
  // The bytes are copied, so a blob stays valid after the Result that made it has been released.
  Blob(const void* data, size_t size, bool text) : bytes_(static_cast<const char*>(data), size), text_(text) {}

  bool Answers(REFIID iid) const {
    // A binary blob refuses the two text interfaces, so asking for the SPIR-V as UTF-8 text ends
    // in E_NOINTERFACE.
    return iid == IID_IUnknown || iid == IID_IDxcBlob || (text_ && (iid == IID_IDxcBlobEncoding || iid == IID_IDxcBlobUtf8));
  }
  const void* GetBufferPointer() override { return bytes_.data(); }
  size_t GetBufferSize() override { return bytes_.size(); }
  HRESULT GetEncoding(int32_t* known, uint32_t* code_page) override {
    if (known != nullptr) *known = text_ ? 1 : 0;
    if (code_page != nullptr) *code_page = text_ ? DXC_CP_UTF8 : DXC_CP_ACP;
    return S_OK;
  }
  const char* GetStringPointer() override { return bytes_.c_str(); }
  size_t GetStringLength() override { return bytes_.size(); }

 private:
  std::string bytes_;
  bool text_;
};

// Holds the outcome of one compilation, failed ones included. The module and the log are kept here
// once, and every getter that hands out a blob builds a new one that the caller must release.
class Result final : public RefCounted<Result, IDxcResult> {
 public:
  Result(HRESULT status, std::vector<uint32_t> spirv, std::string errors)
      : status_(status), spirv_(std::move(spirv)), errors_(std::move(errors)) {}

  bool Answers(REFIID iid) const {
    return iid == IID_IUnknown || iid == IID_IDxcOperationResult || iid == IID_IDxcResult;
  }
  HRESULT GetStatus(HRESULT* status) override {
    if (status == nullptr) return E_POINTER;
    *status = status_;
    // The return value says only that the query worked; whether the shader compiled is in the
    // status written out.
    return S_OK;
  }
  HRESULT GetResult(IDxcBlob** result) override {
    if (result == nullptr) return E_POINTER;
    *result = SUCCEEDED(status_) ? MakeObject() : nullptr;
    // Returns S_OK with a null blob when the compilation failed, so callers have to check the
    // pointer or the status.
    return S_OK;
  }
  HRESULT GetErrorBuffer(IDxcBlobEncoding** errors) override {
    // Unlike GetOutput, this gives a blob even when the log is empty; its length is then zero.
    if (errors == nullptr) return E_POINTER;
    *errors = new (std::nothrow) Blob(errors_.data(), errors_.size(), true);
    return *errors != nullptr ? S_OK : E_FAIL;
  }
  bool HasOutput(DXC_OUT_KIND kind) override {
    if (kind == DXC_OUT_OBJECT) return SUCCEEDED(status_);
    if (kind == DXC_OUT_ERRORS) return !errors_.empty();
    return false;
  }
  HRESULT GetOutput(DXC_OUT_KIND kind, REFIID iid, void** object, IDxcBlob** output_name) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (output_name != nullptr) *output_name = nullptr;
    if (!HasOutput(kind)) return E_INVALIDARG;
    Blob* blob = kind == DXC_OUT_OBJECT ? MakeObject() : new (std::nothrow) Blob(errors_.data(), errors_.size(), true);
    if (blob == nullptr) return E_FAIL;
    HRESULT hr = blob->QueryInterface(iid, object);
    // Drops the creator's reference. If QueryInterface accepted the id, the caller's reference
    // keeps the blob alive; if not, this deletes it and the caller's pointer stays null.
    blob->Release();
    return hr;
  }
  uint32_t GetNumOutputs() override {
    return (HasOutput(DXC_OUT_OBJECT) ? 1u : 0u) + (HasOutput(DXC_OUT_ERRORS) ? 1u : 0u);
  }
  DXC_OUT_KIND GetOutputByIndex(uint32_t index) override {
    // Present outputs are packed from index 0, object first. After a failed compile with a log,
    // index 0 is the errors and index 1 is DXC_OUT_NONE.
    DXC_OUT_KIND kinds[2];
    uint32_t n = 0;
    if (HasOutput(DXC_OUT_OBJECT)) kinds[n++] = DXC_OUT_OBJECT;
    if (HasOutput(DXC_OUT_ERRORS)) kinds[n++] = DXC_OUT_ERRORS;
    return index < n ? kinds[index] : DXC_OUT_NONE;
  }
  DXC_OUT_KIND PrimaryOutput() override { return DXC_OUT_OBJECT; }

 private:
  Blob* MakeObject() const {
    // The vector counts 32-bit words while a blob counts bytes, hence the multiplication.
    return new (std::nothrow) Blob(spirv_.data(), spirv_.size() * sizeof(uint32_t), false);
  }

  HRESULT status_;
  std::vector<uint32_t> spirv_;
  std::string errors_;
};

// Arguments arrive as 32-bit wide strings; every switch we know is ASCII,
// macro values pass through as UTF-8.
std::string Narrow(LPCWSTR text) {
  std::string out;
  for (; *text != 0; ++text) {
    auto c = static_cast<uint32_t>(*text);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // The lead byte carries the top bits and each following byte six more. U+00E9 becomes 0xC0 |
      // 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | ((c >> 18) & 0x07));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

class Compiler final : public RefCounted<Compiler, IDxcCompiler3> {
 public:
  bool Answers(REFIID iid) const { return iid == IID_IUnknown || iid == IID_IDxcCompiler3; }

  HRESULT Compile(const DxcBuffer* source, LPCWSTR* arguments, uint32_t argument_count,
                  IDxcIncludeHandler* include_handler, REFIID iid, void** result) override {
    if (result == nullptr) return E_POINTER;
    *result = nullptr;
    if (source == nullptr || (source->Ptr == nullptr && source->Size != 0)) return E_INVALIDARG;
    if (argument_count != 0 && arguments == nullptr) return E_INVALIDARG;
    std::vector<std::string> args;
    for (uint32_t i = 0; i < argument_count; ++i) {
      if (arguments[i] == nullptr) return E_INVALIDARG;
      args.push_back(Narrow(arguments[i]));
    }
    CompileOptions options;
    std::string log;
    std::vector<uint32_t> spirv;
    // Stays E_FAIL unless CompileHlsl succeeds. Bad switches and shader errors do not fail the
    // call itself: they travel in the Result as a failed status with a log, so the caller can
    // still read the message.
    HRESULT status = E_FAIL;
    if (!ParseArguments(args, options, log)) {
      log = "error: " + log + "\n";
    } else {
      std::string_view text(static_cast<const char*>(source->Ptr), source->Size);
      if (CompileHlsl(text, options, spirv, log)) status = S_OK;
    }
    auto* out = new (std::nothrow) Result(status, std::move(spirv), std::move(log));
    if (out == nullptr) return E_FAIL;
    HRESULT hr = out->QueryInterface(iid, result);
    out->Release();
    return hr;
  }

  HRESULT Disassemble(const DxcBuffer*, REFIID, void** result) override {
    if (result != nullptr) *result = nullptr;
    return E_FAIL;  // no caller of ours disassembles
  }
};

}  // namespace
}  // namespace dxc_standin

extern "C" __attribute__((visibility("default"))) HRESULT DxcCreateInstance(REFCLSID clsid, REFIID iid,
                                                                            void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // The compiler is the one class this factory makes; object has already been set to null for
  // every failure from here on.
  if (!(clsid == CLSID_DxcCompiler)) return CLASS_E_CLASSNOTAVAILABLE;
  auto* compiler = new (std::nothrow) dxc_standin::Compiler();
  if (compiler == nullptr) return E_FAIL;
  HRESULT hr = compiler->QueryInterface(iid, object);
  compiler->Release();
  return hr;
}
