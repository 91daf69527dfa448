// Stand-in for the DirectX Shader Compiler's COM-style API: the few interfaces our compiler wrapper calls.
//
// The library exports one C entry, DxcCreateInstance. Every object it hands
// out is reference counted: the caller owns one reference per pointer it
// receives and gives it back with Release. Objects may be used from the
// thread that got them; a compiler instance is not shared between threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

using HRESULT = int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);

inline bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline bool FAILED(HRESULT hr) { return hr < 0; }

struct DxcGuid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};
static_assert(sizeof(DxcGuid) == 16);

inline bool operator==(const DxcGuid& a, const DxcGuid& b) {
  if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.data4[i] != b.data4[i]) return false;
  }
  return true;
}

using REFIID = const DxcGuid&;
using REFCLSID = const DxcGuid&;

// Class and interface ids (the published values of the interfaces we use).
inline constexpr DxcGuid CLSID_DxcCompiler = {0x73e22d93, 0xe6ce, 0x47f3, {0xb5, 0xbf, 0xf0, 0x66, 0x4f, 0x39, 0xc1, 0xb0}};
inline constexpr DxcGuid IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr DxcGuid IID_IDxcBlob = {0x8ba5fb08, 0x5195, 0x40e2, {0xac, 0x58, 0x0d, 0x98, 0x9c, 0x3a, 0x01, 0x02}};
inline constexpr DxcGuid IID_IDxcBlobEncoding = {0x7241d424, 0x2646, 0x4191, {0x97, 0xc0, 0x98, 0xe9, 0x6e, 0x42, 0xfc, 0x68}};
inline constexpr DxcGuid IID_IDxcBlobUtf8 = {0x3da636c9, 0xba71, 0x4024, {0xa3, 0x01, 0x30, 0xcb, 0xf1, 0x25, 0x30, 0x5b}};
inline constexpr DxcGuid IID_IDxcOperationResult = {0xcedb484a, 0xd4e9, 0x445a, {0xb9, 0x91, 0xca, 0x21, 0xca, 0x15, 0x7d, 0xc2}};
inline constexpr DxcGuid IID_IDxcResult = {0x58346cda, 0xdde7, 0x4497, {0x94, 0x61, 0x6f, 0x87, 0xaf, 0x5e, 0x06, 0x59}};
inline constexpr DxcGuid IID_IDxcCompiler3 = {0x228b4687, 0x5a6a, 0x4730, {0x90, 0x0c, 0x97, 0x02, 0xb2, 0x20, 0x3f, 0x54}};

// Wide strings are 32-bit characters on the hosts we build for.
using LPCWSTR = const wchar_t*;
static_assert(sizeof(wchar_t) == 4);

// Output kinds a result may hold.
enum DXC_OUT_KIND : uint32_t {
  DXC_OUT_NONE = 0,
  DXC_OUT_OBJECT = 1,  // the compiled module (SPIR-V here)
  DXC_OUT_ERRORS = 2,  // UTF-8 diagnostics
};

inline constexpr uint32_t DXC_CP_ACP = 0;
inline constexpr uint32_t DXC_CP_UTF8 = 65001;

// A source text handed to Compile; the caller keeps it alive during the call.
struct DxcBuffer {
  const void* Ptr;
  size_t Size;
  uint32_t Encoding;  // 0: unknown, read as UTF-8
};

struct IUnknown {
  virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;  // objects die through Release only
};

struct IDxcBlob : IUnknown {
  virtual const void* GetBufferPointer() = 0;
  virtual size_t GetBufferSize() = 0;

 protected:
  ~IDxcBlob() = default;
};

struct IDxcBlobEncoding : IDxcBlob {
  virtual HRESULT GetEncoding(int32_t* known, uint32_t* code_page) = 0;

 protected:
  ~IDxcBlobEncoding() = default;
};

struct IDxcBlobUtf8 : IDxcBlobEncoding {
  // Zero-terminated text; the length excludes the terminator.
  virtual const char* GetStringPointer() = 0;
  virtual size_t GetStringLength() = 0;

 protected:
  ~IDxcBlobUtf8() = default;
};

struct IDxcOperationResult : IUnknown {
  virtual HRESULT GetStatus(HRESULT* status) = 0;
  virtual HRESULT GetResult(IDxcBlob** result) = 0;
  virtual HRESULT GetErrorBuffer(IDxcBlobEncoding** errors) = 0;

 protected:
  ~IDxcOperationResult() = default;
};

struct IDxcResult : IDxcOperationResult {
  virtual bool HasOutput(DXC_OUT_KIND kind) = 0;
  // `object` gets a new reference of interface `iid`; `output_name` may be
  // null and is always given back as null here (no named outputs).
  virtual HRESULT GetOutput(DXC_OUT_KIND kind, REFIID iid, void** object, IDxcBlob** output_name) = 0;
  virtual uint32_t GetNumOutputs() = 0;
  virtual DXC_OUT_KIND GetOutputByIndex(uint32_t index) = 0;
  virtual DXC_OUT_KIND PrimaryOutput() = 0;

 protected:
  ~IDxcResult() = default;
};

struct IDxcIncludeHandler;  // includes are not resolved: pass null

struct IDxcCompiler3 : IUnknown {
  // Compiles `source` with command-line style `arguments`. The call fails
  // (non-success return) only for bad parameters; a shader that does not
  // compile gives a result whose status is a failure with DXC_OUT_ERRORS.
  virtual HRESULT Compile(const DxcBuffer* source, LPCWSTR* arguments, uint32_t argument_count,
                          IDxcIncludeHandler* include_handler, REFIID iid, void** result) = 0;
  virtual HRESULT Disassemble(const DxcBuffer* object, REFIID iid, void** result) = 0;

 protected:
  ~IDxcCompiler3() = default;
};

// The library's one export, resolved with dlsym by name.
extern "C" {
using DxcCreateInstanceProc = HRESULT (*)(REFCLSID clsid, REFIID iid, void** object);
}
