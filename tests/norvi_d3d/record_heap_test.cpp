// The record heap over the kit's fixed-arena allocator and the record
// registry: block sizes at the edges, use before Init, exhaustion reported
// once, freed blocks of mixed sizes reused, every block inside the heap's
// 64 MiB (checked against the guest range, not the allocator), the retry
// of a failed Init over the block already reserved, kinds and generation.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <rex/memory/memory.h>
#include <rex/system/kernel_state.h>
#include <rex/o1heap.h>

#include "capture_log.h"
#include "guest_bases.h"
#include "guest_memory.h"
#include "kit_seam.h"
#include "records.h"
#include "test_kit.h"

// Failure injection at the kit's link seam: the next `g_fail_inits` calls
// fail, the others reach the runtime's allocator.
namespace {
int g_fail_inits = 0;
int g_init_calls = 0;
}  // namespace

extern "C" O1HeapInstance* o1heapInit(void* base, size_t size) {
  ++g_init_calls;
  if (g_fail_inits > 0) {
    --g_fail_inits;
    return nullptr;
  }
  using Init = O1HeapInstance* (*)(void*, size_t);
  static Init real = reinterpret_cast<Init>(dlsym(RTLD_NEXT, "o1heapInit"));
  return real(base, size);
}

namespace norvi::gpu::testing {
namespace {

// The cached bases against the kit's own memory object: null before the
// first load, then its virtual and physical bases. Runs first (nothing
// else in this binary loads them).
TEST(GuestBases, NullUntilLoadedThenTheKitsMemoryBases) {
  EXPECT_EQ(nullptr, detail::g_guest_vbase);
  EXPECT_EQ(nullptr, detail::g_guest_pbase);
  rex::memory::Memory memory;
  std::string error;
  ASSERT_TRUE(memory.Initialize(&error)) << error;
  const guest::GuestMemory saved = guest::Memory();
  guest::SetGuestMemory(guest::GuestMemory::FromKit(&memory));
  detail::LoadGuestBases();
  EXPECT_EQ(memory.virtual_membase(), detail::g_guest_vbase);
  EXPECT_EQ(memory.physical_membase(), detail::g_guest_pbase);
  // A physical address and its 0xA0000000 view are the same byte.
  detail::g_guest_pbase[0x123450] = 0x77;
  EXPECT_EQ(0x77, *memory.TranslateVirtual(0xA0123450));
  detail::LoadGuestBases();  // again: the same values
  EXPECT_EQ(memory.physical_membase(), detail::g_guest_pbase);
  guest::SetGuestMemory(saved);
}

using records::kHeapSize;

class RecordHeapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    records::ResetForTesting();
    TakeLogLines();
  }
  void TearDown() override { g_fail_inits = 0; }
  // The heap's guest range as host bytes.
  uint8_t* Lo() { return guest::Memory().Translate(records::HeapBaseForTesting(), kHeapSize); }
  TestKit kit;
};

TEST_F(RecordHeapTest, ZeroAndOneByteAreValidOneByteBlocks) {
  ASSERT_TRUE(records::Init());
  uint8_t* lo = Lo();
  ASSERT_NE(nullptr, lo);
  auto* a = static_cast<uint8_t*>(records::AllocRaw(0));
  auto* b = static_cast<uint8_t*>(records::AllocRaw(1));
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  EXPECT_NE(a, b);
  for (uint8_t* p : {a, b}) {
    EXPECT_GE(p, lo);
    EXPECT_LT(p, lo + kHeapSize);
    EXPECT_TRUE(records::OwnsRaw(p));
  }
  *a = 0x5A;
  *b = 0xA5;
  EXPECT_EQ(0x5A, *a);
  // The guest address maps back to the same byte.
  const uint32_t guest = guest::Memory().ToGuest(b);
  EXPECT_EQ(b, guest::Memory().Translate(guest, 1));
  EXPECT_TRUE(records::InHeap(guest));
  records::FreeRaw(a);
  records::FreeRaw(b);
  EXPECT_FALSE(records::OwnsRaw(a));
  EXPECT_TRUE(TakeLogLines().empty());
}

TEST_F(RecordHeapTest, UseBeforeInitLogsEveryTime) {
  EXPECT_EQ(nullptr, records::AllocRaw(16));
  EXPECT_EQ(nullptr, records::AllocRaw(0));
  records::FreeRaw(reinterpret_cast<void*>(0x1000));  // nothing to free into: ignored
  const auto lines = TakeLogLines();
  EXPECT_EQ(2, CountContaining(lines, "error: Record heap used before Init"));
  EXPECT_EQ(2u, lines.size());
}

TEST_F(RecordHeapTest, ExhaustionIsLoggedOnceWithTheSizeAsked) {
  ASSERT_TRUE(records::Init());
  EXPECT_EQ(nullptr, records::AllocRaw(0x05000000));
  EXPECT_EQ(nullptr, records::AllocRaw(kHeapSize));
  EXPECT_EQ(nullptr, records::AllocRaw(0xFFFFFFFFu));
  const auto lines = TakeLogLines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("error: Record heap exhausted (83886080 bytes requested)", lines[0]);
  EXPECT_NE(nullptr, records::AllocRaw(64));  // still serves what fits
}

// Filled with blocks of one size, emptied, then filled with another: the
// freed space is handed out again whatever the sizes.
TEST_F(RecordHeapTest, FreedBlocksOfMixedSizesAreReused) {
  ASSERT_TRUE(records::Init());
  struct Round {
    uint32_t size;
  };
  const Round rounds[] = {{4096}, {100}, {65536}, {48}, {1 << 20}};
  uint64_t first_round_bytes = 0;
  for (const Round& r : rounds) {
    std::vector<void*> blocks;
    while (void* p = records::AllocRaw(r.size)) blocks.push_back(p);
    const uint64_t bytes = uint64_t{r.size} * blocks.size();
    if (first_round_bytes == 0) first_round_bytes = bytes;
    // Each round takes most of the 64 MiB again (headers aside).
    EXPECT_GT(bytes, uint64_t{kHeapSize} * 3 / 5) << r.size;
    for (void* p : blocks) records::FreeRaw(p);
  }
  EXPECT_EQ(1, CountContaining(TakeLogLines(), "Record heap exhausted"));
}

TEST_F(RecordHeapTest, RandomBlocksNeverLeaveTheHeapNorOverlap) {
  ASSERT_TRUE(records::Init());
  uint8_t* lo = Lo();
  uint8_t* hi = lo + kHeapSize;
  std::mt19937 rng(77);
  std::map<uint8_t*, uint32_t> live;
  for (int step = 0; step < 30000; ++step) {
    if (live.empty() || rng() % 5 < 3) {
      uint32_t n = rng() % 2048;
      if (rng() % 50 == 0) n = 1u << (12 + rng() % 11);  // 4 KiB .. 4 MiB
      auto* p = static_cast<uint8_t*>(records::AllocRaw(n));
      if (p == nullptr) continue;
      const uint32_t size = n == 0 ? 1 : n;
      ASSERT_GE(p, lo);
      ASSERT_LE(p + size, hi);
      auto next = live.lower_bound(p);
      if (next != live.end()) ASSERT_LE(p + size, next->first);
      if (next != live.begin()) ASSERT_LE(std::prev(next)->first + std::prev(next)->second, p);
      std::memset(p, static_cast<int>(step & 0xFF), size);
      p[0] = static_cast<uint8_t>(size);
      live[p] = size;
    } else {
      auto it = live.begin();
      std::advance(it, rng() % live.size());
      ASSERT_EQ(static_cast<uint8_t>(it->second), it->first[0]) << "block overwritten";
      records::FreeRaw(it->first);
      live.erase(it);
    }
  }
  for (auto& [p, size] : live) records::FreeRaw(p);
}

// The physical heap hands out blocks top-down: a block reserved right after
// the heap's lies right below it unless another one was reserved between.
uint32_t NextPhysicalBlock() { return records::AllocPhysicalBlock(0x10000); }

TEST_F(RecordHeapTest, AFailedInitKeepsItsBlockForTheRetry) {
  g_fail_inits = 2;
  EXPECT_FALSE(records::Init());
  const uint32_t block = records::HeapBaseForTesting();
  ASSERT_NE(0u, block);
  EXPECT_FALSE(records::Init());
  EXPECT_EQ(block, records::HeapBaseForTesting());
  EXPECT_EQ(2, CountContaining(TakeLogLines(), "error: Record heap: o1heapInit failed"));
  EXPECT_TRUE(records::Init());
  EXPECT_EQ(block, records::HeapBaseForTesting());
  EXPECT_EQ(block - 0x10000, NextPhysicalBlock());  // no second 64 MiB reserved by the retries
  void* p = records::AllocRaw(32);
  ASSERT_NE(nullptr, p);
  EXPECT_TRUE(records::InHeap(guest::Memory().ToGuest(p)));
  const int calls = g_init_calls;
  EXPECT_TRUE(records::Init());  // made once: later calls answer at once
  EXPECT_EQ(calls, g_init_calls);
  EXPECT_TRUE(TakeLogLines().empty());
}

TEST_F(RecordHeapTest, AFailedReservationIsLoggedAndRetried) {
  // Take all of the physical heap that is left, then give it back.
  std::vector<uint32_t> taken;
  for (uint32_t size = 0x10000000; size >= 0x10000; size /= 2) {
    while (const uint32_t a = kit::AllocPhysical(size)) taken.push_back(a);
  }
  EXPECT_FALSE(records::Init());
  const auto lines = TakeLogLines();
  EXPECT_EQ(1, CountContaining(lines, "error: Reserving 67108864 bytes of guest physical memory failed"));
  EXPECT_EQ(1, CountContaining(lines, "error: Record heap: reserving 67108864 bytes failed"));
  EXPECT_EQ(0u, records::HeapBaseForTesting());
  rex::memory::BaseHeap* heap = rex::system::kernel_state()->memory()->LookupHeapByType(true, 0x10000);
  ASSERT_NE(nullptr, heap);
  for (uint32_t a : taken) heap->Release(a);
  EXPECT_TRUE(records::Init());
}

TEST_F(RecordHeapTest, RegistryKindsAndGeneration) {
  const uint32_t a = 0x8F000010, c = 0x8F000020;
  const uint64_t g0 = records::Generation();
  records::Register(a, RecordKind::VertexShader);
  records::Register(a, RecordKind::Surface);  // overwrite
  records::Register(c, RecordKind::PixelShader);
  EXPECT_EQ(g0, records::Generation());  // registering never advances it
  RecordKind kind = RecordKind::VertexDeclaration;
  ASSERT_TRUE(records::Lookup(a, &kind));
  EXPECT_EQ(RecordKind::Surface, kind);
  records::Unregister(a);
  EXPECT_EQ(g0 + 1, records::Generation());
  records::Unregister(0x8F0000F0);  // never registered: still advances
  EXPECT_EQ(g0 + 2, records::Generation());
  kind = RecordKind::VertexDeclaration;
  EXPECT_FALSE(records::Lookup(a, &kind));
  EXPECT_EQ(RecordKind::VertexDeclaration, kind);  // untouched
  ASSERT_TRUE(records::Lookup(c, &kind));
  EXPECT_EQ(RecordKind::PixelShader, kind);
  EXPECT_EQ(0u, static_cast<uint32_t>(RecordKind::VertexShader));
  EXPECT_EQ(1u, static_cast<uint32_t>(RecordKind::PixelShader));
  EXPECT_EQ(2u, static_cast<uint32_t>(RecordKind::VertexDeclaration));
  EXPECT_EQ(4u, static_cast<uint32_t>(RecordKind::Surface));
  records::Unregister(c);
}

}  // namespace
}  // namespace norvi::gpu::testing
