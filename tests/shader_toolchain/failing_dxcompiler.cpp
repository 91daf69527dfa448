// A compiler library whose DxcCreateInstance always fails: the wrapper must not trust its output pointer.
#include "dxcompiler/dxc_api.h"

extern "C" __attribute__((visibility("default"))) HRESULT DxcCreateInstance(REFCLSID, REFIID, void** object) {
  if (object != nullptr) *object = reinterpret_cast<void*>(0x1);  // garbage a careless caller would use
  return E_FAIL;
}
