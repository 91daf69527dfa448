// Test title: its basic shader pair and vertex declaration, made through
// the Direct3D library once the device exists and set before every frame.
// The handles live in guest memory at the cells below (0 until made, and
// 0 when the title's own Direct3D code made no device).
#pragma once

#include <cstdint>

#include "rex/ppc/context.h"

namespace test_title {

// vs_basic and ps_basic: the first two containers at kShaderData.
inline constexpr uint32_t kBasicVertexShaderCell = 0x821F0800;
inline constexpr uint32_t kBasicPixelShaderCell = 0x821F0804;
// The declaration vs_basic reads: 32_32_32_FLOAT position at 0,
// 32_32_FLOAT texcoord at 12, D3DCOLOR at 20 (24 bytes a vertex).
inline constexpr uint32_t kBasicDeclarationCell = 0x821F0808;
inline constexpr uint32_t kBasicDeclarationElements = 0x821F0840;  // 4 elements of 12 bytes
inline constexpr uint32_t kBasicVertexBytes = 24;

// Creates the pair and the declaration on `device` (none for 0).
void CreateTitleShaders(PPCContext& ctx, uint8_t* base, uint32_t device);
// Sets the declaration and both shaders on `device` (nothing before they exist).
void SetTitleShaders(PPCContext& ctx, uint8_t* base, uint32_t device);

}  // namespace test_title
