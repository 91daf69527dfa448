// Fixed-arena allocator of the runtime stand-in.
//
// Layout: the instance record, then the arena. The arena is a sequence of
// blocks, each a multiple of 16 bytes and starting with a 16-byte header:
//   +0  u64 size of the block in bytes (header included), bit 0 = in use
//   +8  u64 byte offset of the previous block in the arena (0 for the first)
// A free block keeps its free-list links in the 16 bytes after the header,
// so the smallest block is 32 bytes. Free block of s bytes lives in list
// floor(log2(s / 16)); a request for u units of 16 bytes takes the first
// non-empty list from ceil(log2(u)) on, whose every block fits it.
#include "rex/o1heap.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr uint64_t kUnit = O1HEAP_ALIGNMENT;
constexpr uint64_t kHeader = 16;
constexpr uint64_t kMinBlock = 32;
constexpr int kLists = 48;
constexpr uint64_t kUsed = 1;

struct Block {
  uint64_t size_used;
  uint64_t previous;  // offset of the previous block
  Block* next_free;   // free blocks only
  Block* previous_free;
};
static_assert(sizeof(Block) == kMinBlock);

}  // namespace

struct O1HeapInstance {
  uint8_t* arena;
  uint64_t arena_size;
  uint64_t nonempty;  // bit i: list i has a block
  Block* lists[kLists];
};

namespace {

uint64_t SizeOf(const Block* b) { return b->size_used & ~kUsed; }
bool InUse(const Block* b) { return (b->size_used & kUsed) != 0; }
uint64_t OffsetOf(const O1HeapInstance* h, const Block* b) { return static_cast<uint64_t>(reinterpret_cast<const uint8_t*>(b) - h->arena); }
Block* At(O1HeapInstance* h, uint64_t offset) { return reinterpret_cast<Block*>(h->arena + offset); }

int FloorLog2(uint64_t v) { return 63 - __builtin_clzll(v); }
int CeilLog2(uint64_t v) { return v <= 1 ? 0 : 64 - __builtin_clzll(v - 1); }

int ListOf(uint64_t size) {
  const int i = FloorLog2(size / kUnit);
  return i < kLists ? i : kLists - 1;
}

void Link(O1HeapInstance* h, Block* b) {
  const int i = ListOf(SizeOf(b));
  b->previous_free = nullptr;
  b->next_free = h->lists[i];
  if (b->next_free) b->next_free->previous_free = b;
  h->lists[i] = b;
  h->nonempty |= uint64_t{1} << i;
}

void Unlink(O1HeapInstance* h, Block* b) {
  const int i = ListOf(SizeOf(b));
  if (b->previous_free) {
    b->previous_free->next_free = b->next_free;
  } else {
    h->lists[i] = b->next_free;
    if (h->lists[i] == nullptr) h->nonempty &= ~(uint64_t{1} << i);
  }
  if (b->next_free) b->next_free->previous_free = b->previous_free;
}

// The block after `b`, or null at the end of the arena.
Block* Next(O1HeapInstance* h, Block* b) {
  const uint64_t end = OffsetOf(h, b) + SizeOf(b);
  return end < h->arena_size ? At(h, end) : nullptr;
}

}  // namespace

extern "C" O1HeapInstance* o1heapInit(void* base, size_t size) {
  if (base == nullptr) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(base);
  const uintptr_t aligned = (start + alignof(O1HeapInstance) - 1) & ~uintptr_t{alignof(O1HeapInstance) - 1};
  const uint64_t skew = aligned - start;
  if (size < skew + sizeof(O1HeapInstance)) return nullptr;
  auto* h = reinterpret_cast<O1HeapInstance*>(aligned);
  const uintptr_t arena = (aligned + sizeof(O1HeapInstance) + kUnit - 1) & ~uintptr_t{kUnit - 1};
  const uint64_t used = arena - start;
  if (size < used + kMinBlock) return nullptr;
  std::memset(h, 0, sizeof(*h));
  h->arena = reinterpret_cast<uint8_t*>(arena);
  h->arena_size = (size - used) & ~(kUnit - 1);
  Block* whole = At(h, 0);
  whole->size_used = h->arena_size;
  whole->previous = 0;
  Link(h, whole);
  return h;
}

extern "C" void* o1heapAllocate(O1HeapInstance* h, size_t amount) {
  if (h == nullptr || amount == 0 || amount > h->arena_size) return nullptr;
  uint64_t need = (uint64_t{amount} + kHeader + kUnit - 1) & ~(kUnit - 1);
  if (need < kMinBlock) need = kMinBlock;
  const int first = CeilLog2(need / kUnit);
  if (first >= kLists) return nullptr;
  uint64_t candidates = h->nonempty & ~((uint64_t{1} << first) - 1);
  Block* b = nullptr;
  if (candidates != 0) {
    b = h->lists[__builtin_ctzll(candidates)];
  } else if (h->nonempty & (uint64_t{1} << (first > 0 ? first - 1 : 0))) {
    // The list below may hold a block that fits (its sizes go up to twice
    // its floor): one look at its head keeps the call constant-time.
    Block* head = h->lists[first > 0 ? first - 1 : 0];
    if (SizeOf(head) >= need) b = head;
  }
  if (b == nullptr) return nullptr;
  Unlink(h, b);
  const uint64_t size = SizeOf(b);
  if (size - need >= kMinBlock) {
    Block* rest = At(h, OffsetOf(h, b) + need);
    rest->size_used = size - need;
    rest->previous = OffsetOf(h, b);
    if (Block* after = Next(h, rest)) after->previous = OffsetOf(h, rest);
    Link(h, rest);
    b->size_used = need;
  }
  b->size_used |= kUsed;
  return reinterpret_cast<uint8_t*>(b) + kHeader;
}

extern "C" void o1heapFree(O1HeapInstance* h, void* pointer) {
  if (h == nullptr || pointer == nullptr) return;
  const auto* p = static_cast<const uint8_t*>(pointer);
  if (p < h->arena + kHeader || p >= h->arena + h->arena_size) return;
  const uint64_t offset = static_cast<uint64_t>(p - h->arena) - kHeader;
  if (offset % kUnit != 0) return;
  Block* b = At(h, offset);
  // A stale or foreign pointer is left alone rather than corrupting the
  // lists: a live block is marked in use, fits the arena and is its
  // neighbours' neighbour.
  if (!InUse(b) || SizeOf(b) < kMinBlock || SizeOf(b) > h->arena_size - offset) return;
  if (offset != 0 && (b->previous >= offset || SizeOf(At(h, b->previous)) != offset - b->previous)) return;
  b->size_used = SizeOf(b);
  if (Block* after = Next(h, b); after && !InUse(after)) {
    Unlink(h, after);
    b->size_used += SizeOf(after);
  }
  if (offset != 0) {
    Block* before = At(h, b->previous);
    if (!InUse(before)) {
      Unlink(h, before);
      before->size_used += SizeOf(b);
      b = before;
    }
  }
  if (Block* after = Next(h, b)) after->previous = OffsetOf(h, b);
  Link(h, b);
}
