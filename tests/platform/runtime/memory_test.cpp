// Guest memory: heaps, the shared physical views and address translation.
#include <gtest/gtest.h>

#include <cstring>

#include "rex/memory/memory.h"
#include "rex/ppc/context.h"

namespace {

// Checks the guest address space on a newly initialised Memory per test. The first tests cover the
// map itself: which heap owns an address, how the three physical views alias one store, and how
// guest and host addresses convert both ways. The later ones take blocks from single heaps and
// check placement, rounding, release and refusal.
class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(memory_.Initialize(&error)) << error;
  }
  rex::memory::Memory memory_;
};

// One probe address and what its heap must report; host_offset is the extra distance between the
// guest address and its place in the host range.
struct HeapCase {
  uint32_t address;
  const char* heap;
  uint32_t page_size;
  uint32_t host_offset;
};

TEST_F(MemoryTest, LookupHeapFindsTheHeapOfEachRange) {
  // The probes sit on range edges where a wrong bound would show: 0x3FFFFFFF and 0x40000000 are
  // neighbours in different heaps, and 0xFFFFEFFF is the last address of the last heap.
  const HeapCase cases[] = {
      {0x00010000, "v00000000", 0x1000, 0},    {0x3FFFFFFF, "v00000000", 0x1000, 0},
      {0x40000000, "v40000000", 0x10000, 0},   {0x82000000, "v80000000", 0x1000, 0},
      {0x90000000, "v90000000", 0x1000, 0},    {0xA0000000, "physical_a", 0x10000, 0},
      {0xBFFFFFFF, "physical_a", 0x10000, 0},  {0xC0000000, "physical_c", 0x1000000, 0},
      {0xE0000000, "physical_e", 0x1000, 0x1000}, {0xFFFFEFFF, "physical_e", 0x1000, 0x1000},
  };
  for (const HeapCase& c : cases) {
    rex::memory::BaseHeap* h = memory_.LookupHeap(c.address);
    ASSERT_NE(nullptr, h) << std::hex << c.address;
    EXPECT_EQ(c.heap, h->name()) << std::hex << c.address;
    EXPECT_EQ(c.page_size, h->page_size());
    EXPECT_EQ(c.host_offset, h->host_address_offset());
  }
  EXPECT_EQ(nullptr, memory_.LookupHeap(0x7F000000));  // the gap above 0x7F000000
  EXPECT_EQ(nullptr, memory_.LookupHeap(0xFFFFF000));
}

TEST_F(MemoryTest, PhysicalViewsShareOneStore) {
  // The three addresses differ only in their view and share the offset 0x00123450, so a write
  // through one must be readable through the others.
  uint8_t* a = memory_.TranslateVirtual(0xA0123450);
  uint8_t* c = memory_.TranslateVirtual(0xC0123450);
  uint8_t* e = memory_.TranslateVirtual(0xE0123450);
  const uint32_t value = 0x11223344;
  std::memcpy(a, &value, 4);
  uint32_t through_c = 0, through_e = 0;
  std::memcpy(&through_c, c, 4);
  std::memcpy(&through_e, e, 4);
  EXPECT_EQ(value, through_c);
  EXPECT_EQ(value, through_e);
  EXPECT_EQ(memory_.TranslatePhysical(0x00123450), a);
  // The 0xE... view sits 0x1000 further into the host range.
  EXPECT_EQ(memory_.virtual_membase() + 0xE0123450ull + 0x1000, e);
  // HostPtr does its own translation from the bare base, so it has to apply the same 0x1000 shift
  // as Memory.
  EXPECT_EQ(rex::ppc::HostPtr(memory_.virtual_membase(), 0xE0123450), e);
}

TEST_F(MemoryTest, HostToGuestRoundTrips) {
  // 0xDFFFFFFC and 0xE0000000 lie on both sides of the point where the shift begins. Without
  // undoing it, 0xE0000000 would come back as 0xE0001000.
  for (uint32_t g : {0x00010000u, 0x82000000u, 0xA0000000u, 0xDFFFFFFCu, 0xE0000000u, 0xFFFFEFFCu}) {
    EXPECT_EQ(g, memory_.HostToGuestVirtual(memory_.TranslateVirtual(g))) << std::hex << g;
  }
  int outside = 0;
  EXPECT_EQ(0u, memory_.HostToGuestVirtual(&outside));
  EXPECT_EQ(nullptr, memory_.TranslateVirtual(0));
}

TEST_F(MemoryTest, AllocHonoursAlignmentDirectionAndRelease) {
  rex::memory::BaseHeap* h = memory_.LookupHeapByType(true, 0x10000);
  ASSERT_NE(nullptr, h);
  uint32_t low = 0, high = 0, again = 0;
  // 100 bytes take a whole 64 KiB page. Bottom-up that is the first page of the heap, top-down the
  // last one: 0xC0000000 - 0x10000 = 0xBFFF0000.
  ASSERT_TRUE(h->Alloc(100, 0x10000, false, &low));
  ASSERT_TRUE(h->Alloc(100, 0x10000, true, &high));
  EXPECT_EQ(0xA0000000u, low);
  EXPECT_EQ(0xBFFF0000u, high);
  EXPECT_EQ(0x10000u, h->BlockSize(low));
  EXPECT_TRUE(h->Release(low));
  EXPECT_FALSE(h->Release(low));
  ASSERT_TRUE(h->Alloc(1, 0x40000, false, &again));
  EXPECT_EQ(0u, again % 0x40000);
  EXPECT_FALSE(h->Alloc(0, 0, false, &again));
  EXPECT_FALSE(h->Alloc(0x30000000u, 0, false, &again));  // larger than the heap
}

TEST_F(MemoryTest, AllocFixedRefusesOverlapAndForeignRanges) {
  rex::memory::BaseHeap* h = memory_.LookupHeap(0x82000000);
  ASSERT_NE(nullptr, h);
  // This takes the pages at 0x82000000 and 0x82001000. The next request hits the second of them
  // and fails, while 0x82002000 is the first free page after the block.
  EXPECT_TRUE(h->AllocFixed(0x82000000, 0x2000));
  EXPECT_FALSE(h->AllocFixed(0x82001000, 0x1000));
  EXPECT_TRUE(h->AllocFixed(0x82002000, 0x1000));
  EXPECT_FALSE(h->AllocFixed(0x70000000, 0x1000));
  // 0x8FFFF000 + 0x2000 = 0x90001000, which would reach into the heap at 0x90000000.
  EXPECT_FALSE(h->AllocFixed(0x8FFFF000, 0x2000));  // runs past the heap
}

TEST_F(MemoryTest, GuestAddressZeroIsNeverHandedOut) {
  rex::memory::BaseHeap* h = memory_.LookupHeap(0x1000);
  uint32_t a = 0;
  ASSERT_TRUE(h->Alloc(0x1000, 0x1000, false, &a));
  // The search runs upwards from the start of the heap, yet the first 64 KiB must stay out of
  // reach, because address 0 stands for null.
  EXPECT_GE(a, 0x10000u);
}

}  // namespace
