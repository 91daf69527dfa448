// Shader and vertex-declaration hooks: the typed hooks over guest registers
// and their exported entries (the dispatchers are in dispatchers.cpp).
#include <cstdint>

#include "hook_adapter.h"
#include "latch.h"
#include "shader_objects.h"

namespace norvi::gpu {
namespace {

namespace n = native;

uint32_t D3DDevice_CreateVertexShader_hook(uint32_t container) { return n::CreateShaderRecord(container, false); }
uint32_t D3DDevice_CreatePixelShader_hook(uint32_t container) { return n::CreateShaderRecord(container, true); }
uint32_t D3DDevice_CreateVertexDeclaration_hook(uint32_t elements) {
  return n::CreateVertexDeclarationRecord(elements);
}
// r4 and r7 are not read.
void D3DVertexShader_Bind_hook(uint32_t shader, uint32_t /*r4*/, uint32_t declaration, uint32_t strides) {
  n::BindVertexShader(shader, declaration, strides);
}
void XGRegisterVertexShader_hook(uint32_t shader, uint32_t microcode) { n::XGRegisterVertexShader(shader, microcode); }
void XGRegisterPixelShader_hook(uint32_t shader, uint32_t microcode) { n::XGRegisterPixelShader(shader, microcode); }

}  // namespace
}  // namespace norvi::gpu

using norvi::gpu::hooks::HostToGuest;
namespace ng = norvi::gpu;
#define SHADER_ENTRY(name) NORVI_ENTRY(name, HostToGuest<&ng::name##_hook>)
SHADER_ENTRY(D3DDevice_CreateVertexShader)
SHADER_ENTRY(D3DDevice_CreatePixelShader)
SHADER_ENTRY(D3DDevice_CreateVertexDeclaration)
SHADER_ENTRY(D3DVertexShader_Bind)
SHADER_ENTRY(XGRegisterVertexShader)
SHADER_ENTRY(XGRegisterPixelShader)
