// Guest device block creation, counting, ownership and queries, and the
// routines that give a new block the title library's defaults.
//
// Threads: the title creates and releases devices from one thread; the
// free list has its own mutex.
#pragma once

#include <cstdint>

#include "device_block.h"

namespace norvi::gpu::native {

// Fixed addresses in the title's image.
constexpr uint32_t kRenderStateTable = 0x821E14F0;   // 101 entries of 12 bytes
constexpr uint32_t kSamplerStateTable = 0x821E19B0;  // 20 entries of 12 bytes
constexpr uint32_t kCapsRecord = 0x82003800;         // 304 bytes
constexpr uint32_t kTitleWordA = 0x821E1AF8;
constexpr uint32_t kTitleWordB = 0x821E1AFC;
constexpr uint32_t kCapsBytes = 304;

constexpr uint32_t kOutOfMemory = 0x8007000E;

uint32_t CreateDevice(uint32_t type, uint32_t behaviour, uint32_t params, uint32_t out_cell);
uint32_t AddRefDevice(uint32_t device);
uint32_t ReleaseDevice(uint32_t device);
void AcquireThreadOwnership(uint32_t device);
void ReleaseThreadOwnership(uint32_t device);
void GetDeviceCaps(uint32_t dest);
void GetDisplayMode(uint32_t device, uint32_t dest);
void GetDevice(uint32_t out_cell);

void XenonGpuInitialize(Device d);
void InitializeApiState(Device d);
bool InitializePresentationParameters(Device d, uint32_t params);
void InitializeStateTables(Device d);

void ResetDevicesForTesting();
size_t FreeDeviceCount();

}  // namespace norvi::gpu::native
