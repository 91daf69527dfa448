// Swap (the title's frame boundary) and the gamma ramps the device block
// keeps, corrected for the guest display's gamma.
//
// Threads: the title thread.
#pragma once

#include <cstdint>

#include "device_block.h"

namespace norvi::gpu::native {

// Display-correction table of 1024 levels from the guest display's gamma
// (type 1 sRGB, type 3 a power of the query's value, else BT.709).
void GammaTable(uint16_t* table);
// The table for an explicit type and value (the guest query is not made).
void GammaTableFor(uint32_t type, float gamma, uint16_t* table);
// Stores 768 big-endian 16-bit values as the block's ramp.
void StoreGamma(Device d, const uint8_t* ramp_be);
// 768 host-order values: three channels of 128 {base, delta} segments.
void SetPWLGamma(Device d, const uint16_t* values);
void SetGammaRamp(Device d, const uint8_t* ramp_be);
// Identity ramps applied at device creation.
void ApplyIdentityGamma(Device d, bool piecewise_linear);

void Swap(uint32_t device, uint32_t front_buffer, uint32_t unused = 0);
void SynchronizeToPresentationInterval(uint32_t device);
void ResetGammaCellForTesting();

}  // namespace norvi::gpu::native
