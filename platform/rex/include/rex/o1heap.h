// Stand-in for the recompilation kit's fixed-arena allocator (its o1heap
// calls): constant-time allocation and release inside one caller-given
// block, with power-of-two free lists and neighbour merging. Blocks never
// leave the arena; a freed block of any size serves later requests of any
// size that fit it (split or merged with its free neighbours).
//
// Threads: none of its own; the caller serialises every call on one
// instance.
#pragma once

#include <cstddef>

extern "C" {

typedef struct O1HeapInstance O1HeapInstance;

// Alignment of every block handed out.
#define O1HEAP_ALIGNMENT 16

// Lays an instance over [base, base + size); null when the block is too
// small to hold the instance and one block, or base is null.
O1HeapInstance* o1heapInit(void* base, size_t size);
// A block of at least `amount` bytes inside the arena, or null (0 bytes, or
// no free block large enough).
void* o1heapAllocate(O1HeapInstance* handle, size_t amount);
// Returns a block; null is ignored, and so is a pointer that is not a live
// block of this instance.
void o1heapFree(O1HeapInstance* handle, void* pointer);

}
