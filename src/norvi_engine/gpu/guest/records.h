// Record heap and record registry (first form): guest physical blocks for
// the hooks, a heap of small records in guest memory for resource headers,
// and the registry of guest addresses the renderer made records for.
//
// Threads: every operation may be called from any guest thread; each takes
// its own mutex.
#pragma once

#include <cstdint>

namespace norvi::gpu {

enum class RecordKind : uint32_t {
  VertexShader = 0,
  PixelShader = 1,
  VertexDeclaration = 2,
  Surface = 4,  // 3 is not used
};

namespace records {

constexpr uint32_t kHeapSize = 0x04000000;  // 64 MiB

// Makes sure the record heap exists; false (logged) when its block cannot be
// reserved. A later call tries again.
bool Init();
// A 64 KiB aligned block of guest physical memory, or 0 (logged). Blocks are
// never given back.
uint32_t AllocPhysicalBlock(uint32_t bytes);
// A block of the record heap (host pointer into guest memory), or null.
// Sizes 0 and 1 allocate one byte. Blocks are 16-byte aligned.
void* AllocRaw(uint32_t bytes);
void FreeRaw(void* block);
// True when `block` is a live block of the record heap.
bool OwnsRaw(const void* block);
// True when the guest address lies inside the record heap's block.
bool InHeap(uint32_t guest_address);

void Register(uint32_t guest_address, RecordKind kind);
void Unregister(uint32_t guest_address);
bool Lookup(uint32_t guest_address, RecordKind* kind);

// Test hook: forget the heap (its guest block stays reserved).
void ResetForTesting();

}  // namespace records

// Guest GPU callbacks (first form: the title never queues any; queued ones
// run in marker order at the next RunReadyCallbacks).
void InsertCallback(uint32_t guest_function, uint32_t argument);
uint64_t LastCallback();
void RunReadyCallbacks();

}  // namespace norvi::gpu
