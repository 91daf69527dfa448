// Record heap and record registry: guest physical blocks for the hooks, one
// 64 MiB heap of records in guest memory (the kit's fixed-arena allocator
// over a block of guest physical memory) for shader, declaration and
// surface records and resource headers, and the registry of guest
// addresses the renderer made records for.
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
// reserved or the allocator cannot be laid over it. A later call tries
// again, over the block already reserved when there is one.
bool Init();
// A 64 KiB aligned block of guest physical memory, or 0 (logged). Blocks are
// never given back.
uint32_t AllocPhysicalBlock(uint32_t bytes);
// A block of the record heap (host pointer into guest memory), or null.
// Sizes 0 and 1 allocate one byte. Blocks are 16-byte aligned. Before Init
// every call logs; the first exhaustion logs once per run.
void* AllocRaw(uint32_t bytes);
void FreeRaw(void* block);
// True when `block` is a live block of the record heap.
bool OwnsRaw(const void* block);
// True when the guest address lies inside the record heap's block.
bool InHeap(uint32_t guest_address);
// True when the address lies in the record heap but starts no live block:
// a header the title released. Writing there would reach the allocator's
// own words in the freed block.
bool IsFreedBlock(uint32_t guest_address);

void Register(uint32_t guest_address, RecordKind kind);
// Removes the address (absent is fine) and advances the generation.
void Unregister(uint32_t guest_address);
bool Lookup(uint32_t guest_address, RecordKind* kind);
// Advanced by every Unregister (acquire load).
uint64_t Generation();

// Test hooks: the guest address of the heap's block (0 before it was
// reserved), and forgetting the heap and the block (its guest memory stays
// reserved).
uint32_t HeapBaseForTesting();
void ResetForTesting();

}  // namespace records

}  // namespace norvi::gpu
