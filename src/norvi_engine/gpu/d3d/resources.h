// Guest resources: creation of headers and data (buffers, textures,
// surfaces with their EDRAM tiles, level surfaces), reference counts and
// destruction. Counts in guest headers change only by compare-and-swap on
// the big-endian word: the title's own code shares them.
//
// Threads: any guest thread; the owned-header set and the EDRAM allocator
// have their own mutexes.
#pragma once

#include <cstdint>

#include "kit_seam.h"

namespace norvi::gpu {

// Free routine of the module whose entry runs on this thread (set around a
// mode module's call); null means the default module's routine. Owned by
// the renderer's choice unit.
extern thread_local kit::GuestFunction g_core_xmemfree;

namespace native {

constexpr uint32_t kEdramTiles = 6144;
constexpr uint32_t kEdramUsableTiles = 2048;
constexpr uint32_t kEdramTileBytes = 5120;
constexpr uint32_t kSharedDepthWord = 0x821ED330;
constexpr uint32_t kProtectionWord = 0x821ED308;

uint32_t AllocHeader(uint32_t length);
void FreeHeader(uint32_t address);
bool IsOwnedHeader(uint32_t address);
uint32_t AllocPhysical(uint32_t size, uint32_t attributes);

// EDRAM tiles: the smallest fitting free run; -1 on failure.
int32_t AllocEdram(uint32_t tiles);
void FreeEdram(uint32_t first, uint32_t tiles);
uint32_t FreeEdramTiles();
void ResetEdramForTesting();

uint32_t CreateSurface(uint32_t width, uint32_t height, uint32_t format, uint32_t multisample,
                       uint32_t params);
uint32_t CreateTexture(uint32_t width, uint32_t height, uint32_t depth, uint32_t levels,
                       uint32_t usage, uint32_t format, uint32_t pool, uint32_t type);
uint32_t CreateVertexBuffer(uint32_t length, uint32_t usage);
uint32_t CreateIndexBuffer(uint32_t length, uint32_t usage, uint32_t index_format);
uint32_t SetTextureHeader(uint32_t type, uint32_t width, uint32_t height, uint32_t depth,
                          uint32_t levels, uint32_t usage, uint32_t format, uint32_t packing,
                          uint32_t border, uint32_t adjust, uint32_t pitch, uint32_t header,
                          uint32_t* base_size, uint32_t* mip_size);
uint32_t LevelHeader(uint32_t parent, uint32_t length, uint32_t level_word);

// Compare-and-swap add on a big-endian guest word; answers the old value.
uint32_t AtomicAddBE(uint32_t guest_address, int32_t delta);
uint32_t AddRefResource(uint32_t resource);
uint32_t ReleaseResource(uint32_t resource);
void DestroyResource(uint32_t resource);

}  // namespace native
}  // namespace norvi::gpu
