// Render-state and sampler-state handlers: one per state number, writing the
// state into the register image of the device block with its dirty bits,
// and the getters that read a state back in the title's units.
//
// Threads: the calling title thread; no locks.
#pragma once

#include <cstdint>

#include "device_block.h"

namespace norvi::gpu::native {

constexpr uint32_t kRenderStateCount = 101;
constexpr uint32_t kSamplerStateCount = 20;
constexpr uint32_t kSamplerCount = 26;

using RenderStateFn = void (*)(Device, uint32_t value);
using SamplerStateFn = void (*)(Device, uint32_t sampler, uint32_t value);

extern const RenderStateFn kRenderStateFns[kRenderStateCount];
extern const SamplerStateFn kSamplerStateFns[kSamplerStateCount];
extern const uint8_t kAnisoFilter[17];

void SetRenderState(Device d, uint32_t state, uint32_t value);
void SetSamplerState(Device d, uint32_t sampler, uint32_t state, uint32_t value);
uint32_t GetRenderState(Device d, uint32_t state);
uint32_t GetSamplerState(Device d, uint32_t sampler, uint32_t state);

// Float to a 16-bit size word (x8 or x16 of a point size or line width):
// NaN and values at or below the lower bound give 0, at or above the upper
// bound 0xFFFF, else the low 16 bits of the truncated integer.
uint16_t SizeWord(float scaled, bool wide_bounds);

}  // namespace norvi::gpu::native
