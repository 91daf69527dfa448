// The runtime's fixed-arena allocator against a model of the arena: every
// block lies inside the caller's range, is aligned, overlaps no live block
// and keeps its bytes; freed space of any size is handed out again.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "rex/o1heap.h"

namespace {

struct Arena {
  explicit Arena(size_t size) : bytes(size + 64) {}
  uint8_t* base() { return bytes.data() + 8; }  // deliberately not aligned
  std::vector<uint8_t> bytes;
};

TEST(O1Heap, InitRefusesWhatCannotHoldOneBlock) {
  Arena a(4096);
  EXPECT_EQ(nullptr, o1heapInit(nullptr, 4096));
  EXPECT_EQ(nullptr, o1heapInit(a.base(), 0));
  EXPECT_EQ(nullptr, o1heapInit(a.base(), 64));
  EXPECT_NE(nullptr, o1heapInit(a.base(), 4096));
}

TEST(O1Heap, ZeroBytesAndOversizedRequestsGetNothing) {
  Arena a(4096);
  O1HeapInstance* h = o1heapInit(a.base(), 4096);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(nullptr, o1heapAllocate(h, 0));
  EXPECT_EQ(nullptr, o1heapAllocate(h, 4096));
  EXPECT_EQ(nullptr, o1heapAllocate(h, SIZE_MAX));
  EXPECT_NE(nullptr, o1heapAllocate(h, 1));
  o1heapFree(h, nullptr);  // ignored
}

// Random allocations and frees of sizes 1..3000 (and a few large ones),
// checked after every step against the live set; then the whole arena is
// freed and taken again by blocks of another size.
TEST(O1Heap, RandomWorkStaysInsideTheArenaAndKeepsEveryBlock) {
  constexpr size_t kSize = 1 << 20;
  Arena a(kSize);
  uint8_t* const lo = a.base();
  uint8_t* const hi = a.base() + kSize;
  O1HeapInstance* h = o1heapInit(lo, kSize);
  ASSERT_NE(nullptr, h);
  std::mt19937 rng(1234);
  std::map<uint8_t*, size_t> live;  // start -> size
  auto check_and_fill = [&](uint8_t* p, size_t n, uint8_t tag) {
    ASSERT_GE(p, lo);
    ASSERT_LE(p + n, hi);
    ASSERT_EQ(0u, reinterpret_cast<uintptr_t>(p) % O1HEAP_ALIGNMENT);
    auto next = live.lower_bound(p);
    if (next != live.end()) ASSERT_LE(p + n, next->first);
    if (next != live.begin()) {
      auto prev = std::prev(next);
      ASSERT_LE(prev->first + prev->second, p);
    }
    std::memset(p, tag, n);
    live[p] = n;
  };
  auto free_one = [&](std::map<uint8_t*, size_t>::iterator it) {
    const uint8_t tag = static_cast<uint8_t>(reinterpret_cast<uintptr_t>(it->first) >> 4);
    for (size_t i = 0; i < it->second; ++i) ASSERT_EQ(tag, it->first[i]) << "block overwritten";
    o1heapFree(h, it->first);
    live.erase(it);
  };
  for (int step = 0; step < 20000; ++step) {
    if (live.empty() || rng() % 3 != 0) {
      size_t n = 1 + rng() % 3000;
      if (rng() % 100 == 0) n = 20000 + rng() % 100000;
      uint8_t* p = static_cast<uint8_t*>(o1heapAllocate(h, n));
      if (p == nullptr) continue;
      check_and_fill(p, n, static_cast<uint8_t>(reinterpret_cast<uintptr_t>(p) >> 4));
    } else {
      auto it = live.begin();
      std::advance(it, rng() % live.size());
      free_one(it);
    }
  }
  while (!live.empty()) free_one(live.begin());
  // Everything freed, in pieces of every size: one block of nearly the
  // whole arena fits again, then small blocks of another size fill it.
  void* big = o1heapAllocate(h, kSize - 4096);
  ASSERT_NE(nullptr, big);
  o1heapFree(h, big);
  size_t taken = 0;
  while (uint8_t* p = static_cast<uint8_t*>(o1heapAllocate(h, 200))) {
    check_and_fill(p, 200, static_cast<uint8_t>(reinterpret_cast<uintptr_t>(p) >> 4));
    taken += 200;
  }
  EXPECT_GT(taken, kSize * 8 / 10);
}

TEST(O1Heap, ForeignAndRepeatedFreesAreIgnored) {
  Arena a(4096);
  O1HeapInstance* h = o1heapInit(a.base(), 4096);
  void* p = o1heapAllocate(h, 100);
  void* q = o1heapAllocate(h, 100);
  ASSERT_NE(nullptr, p);
  ASSERT_NE(nullptr, q);
  int outside = 0;
  o1heapFree(h, &outside);
  o1heapFree(h, static_cast<uint8_t*>(p) + 16);  // inside a block, not its start
  o1heapFree(h, p);
  o1heapFree(h, p);  // twice
  void* r = o1heapAllocate(h, 100);
  void* s = o1heapAllocate(h, 100);
  EXPECT_EQ(p, r);  // the freed block, once
  EXPECT_NE(r, s);
  EXPECT_NE(q, s);
}

}  // namespace
