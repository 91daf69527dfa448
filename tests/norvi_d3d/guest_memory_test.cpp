// Guest memory: translation and spans at the ends of the views, the aliased
// physical views, address 0, and the kit's heap offsets. Expected host
// offsets are worked out by hand from the address map: virtual memory below
// 0xA0000000, the 512 MiB physical store at 0xA0000000, 0xC0000000 and
// 0xE0000000, the last view one page (0x1000) further up in host memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <rex/memory/memory.h>

#include "guest_memory.h"

namespace norvi::gpu::guest {
namespace {

constexpr uint64_t kNull = ~0ull;  // "expect a null pointer"

struct SpanCase {
  uint32_t guest;
  uint32_t length;
  uint64_t host_offset;  // from the base, or kNull
  uint32_t size;
};

void ExpectSpan(const GuestMemory& m, const SpanCase& c) {
  const GuestSpan s = m.VirtualSpan(c.guest, c.length);
  if (c.host_offset == kNull) {
    EXPECT_EQ(nullptr, s.data);
  } else {
    EXPECT_EQ(m.base() + c.host_offset, s.data);
  }
  EXPECT_EQ(c.size, s.size);
}

class WholeSpace : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { space_ = new ReservedGuestSpace(); }
  static void TearDownTestSuite() {
    delete space_;
    space_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(space_->ok()); }
  GuestMemory m() const { return space_->view(); }
  static inline ReservedGuestSpace* space_ = nullptr;
};

TEST_F(WholeSpace, VirtualSpansStopAtTheEndOfTheirView) {
  const SpanCase cases[] = {
      {0x00000000u, 16, kNull, 0},                       // no object
      {0x00000001u, 16, 0x00000001u, 16},
      {0x82000000u, 0x100, 0x82000000u, 0x100},
      {0x9FFFFFF0u, 0x100, 0x9FFFFFF0u, 0x10},             // virtual ends where the first view starts
      {0x7FFFFFFFu, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x20000001u},
      {0xA0000000u, 0x20000000u, 0xA0000000u, 0x20000000u},  // the whole store, no more
      {0xA0000000u, 0x20000001u, 0xA0000000u, 0x20000000u},
      {0xBFFFFFF8u, 0x10, 0xBFFFFFF8u, 8},                 // into the aliased 0xC0000000 view
      {0xDFFFFFFCu, 8, 0xDFFFFFFCu, 4},                     // into the shifted view
      {0xE0000000u, 4, 0xE0001000u, 4},
      {0xE0001000u, 4, 0xE0002000u, 4},
      {0xFFFFFFF0u, 0x100, 0x100000FF0ull, 0x10},           // the top of the space
      {0xFFFFFFFFu, 1, 0x100000FFFull, 1},
  };
  for (const SpanCase& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.guest << " + " << c.length);
    ExpectSpan(m(), c);
  }
}

TEST_F(WholeSpace, TranslateAnswersOnlyWholeRanges) {
  const GuestMemory mem = m();
  EXPECT_EQ(nullptr, mem.Translate(0, 4));
  EXPECT_EQ(mem.base() + 0xBFFFFFFCu, mem.Translate(0xBFFFFFFCu, 4));
  EXPECT_EQ(nullptr, mem.Translate(0xBFFFFFFCu, 8));
  EXPECT_EQ(nullptr, mem.Translate(0x9FFFFFFEu, 4));
  EXPECT_EQ(mem.base() + 0x100000FFCull, mem.Translate(0xFFFFFFFCu, 4));
  EXPECT_EQ(nullptr, mem.Translate(0xFFFFFFFEu, 4));
  // Unbacked words read 0 and take no writes.
  mem.Store32(0xFFFFFFFEu, 0x11223344u);
  EXPECT_EQ(0u, mem.Load32(0xFFFFFFFEu));
  EXPECT_EQ(0u, mem.Load32(0));
  // Words are big-endian in guest memory.
  mem.Store32(0x82000010u, 0x11223344u);
  const uint8_t* p = mem.Translate(0x82000010u, 4);
  EXPECT_EQ(0x11u, p[0]);
  EXPECT_EQ(0x44u, p[3]);
  mem.Store16(0xE0000020u, 0xA1B2u);
  EXPECT_EQ(0xA1u, mem.base()[0xE0001020u]);
  EXPECT_EQ(0xB2u, mem.base()[0xE0001021u]);
  EXPECT_EQ(0xA1B2u, mem.Load16(0xE0000020u));
}

TEST_F(WholeSpace, PhysicalSpansWrapAddressesAndStopAtTheStore) {
  const GuestMemory mem = m();
  const SpanCase cases[] = {
      // PhysicalSpan takes the low 29 bits: every view names the same byte.
      {0x00000010u, 0x20, 0xA0000010u, 0x20},
      {0xA0000010u, 0x20, 0xA0000010u, 0x20},
      {0xE0000010u, 0x20, 0xA0000010u, 0x20},
      {0x1FFFFFF0u, 0x100, 0xBFFFFFF0u, 0x10},
      {0x3FFFFFF0u, 0x100, 0xBFFFFFF0u, 0x10},
      {0x00000000u, 0x20000000u, 0xA0000000u, 0x20000000u},
  };
  for (const SpanCase& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.guest << " + " << c.length);
    const GuestSpan s = mem.PhysicalSpan(c.guest, c.length);
    EXPECT_EQ(mem.base() + c.host_offset, s.data);
    EXPECT_EQ(c.size, s.size);
  }
}

TEST_F(WholeSpace, HostPointersMapBackToTheirGuestAddress) {
  const GuestMemory mem = m();
  EXPECT_EQ(0x00001234u, mem.ToGuest(mem.base() + 0x1234));
  EXPECT_EQ(0xDFFFFFFFu, mem.ToGuest(mem.base() + 0xDFFFFFFFull));
  EXPECT_EQ(0u, mem.ToGuest(mem.base() + 0xE0000800ull));  // the page no address maps to
  EXPECT_EQ(0xE0000000u, mem.ToGuest(mem.base() + 0xE0001000ull));
  EXPECT_EQ(0xFFFFFFFFu, mem.ToGuest(mem.base() + 0x100000FFFull));
  EXPECT_EQ(0u, mem.ToGuest(mem.base() + 0x100001000ull));  // past the space
  EXPECT_EQ(0u, mem.ToGuest(mem.base() - 1));
}

TEST(GuestMemory, PhysicalAddressOfEachView) {
  struct {
    uint32_t guest, physical;
  } const cases[] = {
      {0x10000013u, 0x10000013u}, {0xA0001000u, 0x00001000u}, {0xC0000010u, 0x00000010u},
      {0xE0000000u, 0x00001000u}, {0xE0001000u, 0x00002000u}, {0xBFFFFFFFu, 0x1FFFFFFFu},
      {0xFFFFE000u, 0x1FFFF000u},
  };
  for (const auto& c : cases) EXPECT_EQ(c.physical, PhysicalAddress(c.guest)) << std::hex << c.guest;
}

TEST(GuestMemory, SmallSpaceWithItsOwnPhysicalStore) {
  uint8_t virt[0x1000] = {};
  uint8_t phys[0x100] = {};
  const GuestMemory m(virt, sizeof(virt), phys, sizeof(phys));
  ExpectSpan(m, {0x0FF8u, 16, 0x0FF8u, 8});
  ExpectSpan(m, {0x1000u, 4, kNull, 0});
  ExpectSpan(m, {0xA0000000u, 4, kNull, 0});
  EXPECT_EQ(nullptr, m.Translate(0x0FFEu, 4));
  const GuestSpan tail = m.PhysicalSpan(0xF0, 0x20);
  EXPECT_EQ(phys + 0xF0, tail.data);
  EXPECT_EQ(0x10u, tail.size);
  const GuestSpan past = m.PhysicalSpan(0x100, 4);
  EXPECT_EQ(nullptr, past.data);
  EXPECT_EQ(0u, past.size);
  // An empty view translates nothing.
  const GuestMemory none;
  EXPECT_EQ(nullptr, none.Translate(0x1000u, 4));
  EXPECT_EQ(0u, none.PhysicalSpan(0, 4).size);
  EXPECT_EQ(0u, none.ToGuest(virt));
}

// The kit's own memory: the views share one physical store, and each heap
// carries its host offset.
class KitSpace : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kit_ = new rex::memory::Memory();
    std::string error;
    ok_ = kit_->Initialize(&error);
    error_ = error;
  }
  static void TearDownTestSuite() {
    delete kit_;
    kit_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(ok_) << error_; }
  static inline rex::memory::Memory* kit_ = nullptr;
  static inline bool ok_ = false;
  static inline std::string error_;
};

TEST_F(KitSpace, HeapOffsetsPutEveryViewOnTheSameBytes) {
  const GuestMemory m = GuestMemory::FromKit(kit_);
  uint8_t* const base = kit_->virtual_membase();
  ASSERT_EQ(base, m.base());
  EXPECT_EQ(base + 0xE0002000ull, m.Translate(0xE0001000u, 4));
  EXPECT_EQ(base + 0xC0001000ull, m.Translate(0xC0001000u, 4));
  m.Store32(0xA0001000u, 0x11223344u);
  EXPECT_EQ(0x11223344u, m.Load32(0xC0001000u));
  EXPECT_EQ(0x11223344u, m.Load32(0xE0001000u));
  EXPECT_EQ(0x11223344u, morvex::util::LoadBE32(m.PhysicalSpan(0x1000u, 4).data));
  EXPECT_EQ(kit_->physical_membase() + 0x1000, m.PhysicalSpan(0xE0001000u, 4).data);
  EXPECT_EQ(nullptr, m.Translate(0, 4));
}

TEST_F(KitSpace, SpansStopAtTheEndOfTheirHeap) {
  const GuestMemory m = GuestMemory::FromKit(kit_);
  const SpanCase cases[] = {
      {0x00000000u, 4, kNull, 0},
      {0x3FFFFFF8u, 16, 0x3FFFFFF8u, 8},             // heap v00000000 ends at 0x40000000
      {0x7EFFFFFCu, 16, 0x7EFFFFFCu, 4},             // heap v40000000 ends at 0x7F000000
      {0x7F800000u, 4, 0x7F800000u, 4},              // in no heap: no offset
      {0xBFFFFFF8u, 16, 0xBFFFFFF8u, 8},
      {0xE0000000u, 4, 0xE0001000u, 4},
      {0xFFFFEFF0u, 0x100, 0xFFFFFFF0ull, 0x10},     // heap physical_e ends at 0xFFFFF000
  };
  for (const SpanCase& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.guest << " + " << c.length);
    ExpectSpan(m, c);
  }
}

TEST(GuestMemory, NoKitMemoryGivesAnEmptyView) {
  rex::memory::Memory uninitialised;
  const GuestMemory m = GuestMemory::FromKit(&uninitialised);
  EXPECT_EQ(nullptr, m.base());
  EXPECT_EQ(nullptr, m.Translate(0x82000000u, 4));
  EXPECT_EQ(nullptr, GuestMemory::FromKit(nullptr).base());
}

}  // namespace
}  // namespace norvi::gpu::guest
