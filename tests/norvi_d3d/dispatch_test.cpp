/*
 * Tests the path from a guest call to host code in two stages. HostToGuest takes arguments from
 * the guest's registers and stack, calls a host function and puts its result in r3; the probes
 * store what they receive in g_seen for comparison. The sub_ dispatchers then choose by g_active
 * between the hook and the title's own body: -1 runs the body, 0 asks for a decision first. The
 * last tests find functions by name with dlsym, so they depend on the executable exporting its
 * symbols.
 */
#include <dlfcn.h>

#include <cstring>
#include <fstream>
#include <string>

#include "hook_adapter.h"
#include "hook_fixture.h"
#include "test_title.h"

ENTRY(Direct3D_CreateDevice)
ENTRY(D3DDevice_Swap)

namespace norvi::gpu::testing {

// Tests compare these counters with absolute values, so they must start from zero. The latch state
// and the decision it will be given are not touched here; a test that changes them sets both
// itself.
void HookTest::g_title_reset() {
  g_title_calls = 0;
  g_latch_decisions = 0;
}
PPCFunc* HookTest::morvex_norvi_entry_Direct3D_CreateDevice_ptr() {
  return &morvex_norvi_entry_Direct3D_CreateDevice;
}

namespace {

using hooks::HostToGuest;
using hooks::MappedPtr;

// Probes recording what the adapter handed over.
struct Seen {
  // Integers are stored in parameter order with the floating-point ones left out, so the parameter
  // after a double takes the next free index. Probes that assign the whole struct also clear what
  // an earlier call left.
  uint32_t a[12];
  double d;
  float f;
  MappedPtr p;
} g_seen;

// The double is the fifth parameter: its value comes from f1, yet it still uses up r7, so e is
// read from r8 and f from r9.
void FourIntsDoubleTwoInts(uint32_t a, uint32_t b, uint32_t c, uint32_t d, double x, uint32_t e,
                           uint32_t f) {
  g_seen = {{a, b, c, d, e, f}, x, 0, {}};
}
// Eight integers fill r3 to r10, which leaves the ninth for the stack.
uint32_t NineInts(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f, uint32_t g,
                  uint32_t h, uint32_t i) {
  g_seen = {{a, b, c, d, e, f, g, h, i}, 0, 0, {}};
  return a + i;
}
// With r3 to r10 full, the double holds the first stack position although its value travels in f1.
// The integers after it therefore start at the second position.
void DoubleAmongStack(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f,
                      uint32_t g, uint32_t h, double x, uint32_t i, uint32_t j) {
  g_seen = {{a, b, c, d, e, f, g, h, i, j}, x, 0, {}};
}
void Mapped(uint32_t, MappedPtr p) { g_seen.p = p; }
void FloatArg(uint32_t, float x) { g_seen.f = x; }
void NoArgs() { g_seen.f = 1.0f; }

class AdapterTest : public HookTest {};

TEST_F(AdapterTest, DoubleUsesUpItsPosition) {
  // 0xAA is a decoy in r7: an adapter that did not skip the double's position would deliver it as
  // a[4].
  Call(&HostToGuest<&FourIntsDoubleTwoInts>, {1, 2, 3, 4, 0xAA, 6, 7}, {}, {2.5});
  EXPECT_EQ(2.5, g_seen.d);
  EXPECT_EQ(6u, g_seen.a[4]);  // r8, not r7
  EXPECT_EQ(7u, g_seen.a[5]);  // r9
}

TEST_F(AdapterTest, NinthIntegerComesFromTheStackAndResultGoesToR3) {
  const uint32_t r = Call(&HostToGuest<&NineInts>, {1, 2, 3, 4, 5, 6, 7, 8}, {900});
  EXPECT_EQ(900u, g_seen.a[8]);
  EXPECT_EQ(901u, r);
  EXPECT_EQ(901u, last_r3);  // zero-extended
  const uint32_t sp = static_cast<uint32_t>(kit::Gpr(kit.context(), 1));
  // Stack parameters take eight bytes each and a 32-bit value sits in the upper-addressed half, so
  // the first is read at r1 + 0x54 and the next ones at 0x5C and 0x64.
  EXPECT_EQ(900u, R(sp + 0x54));
}

TEST_F(AdapterTest, StackParametersAfterADouble) {
  // The leading 0 on the stack fills the double's own slot.
  Call(&HostToGuest<&DoubleAmongStack>, {1, 2, 3, 4, 5, 6, 7, 8}, {0, 91, 92}, {1.0});
  EXPECT_EQ(91u, g_seen.a[8]);  // r1 + 0x5C
  EXPECT_EQ(92u, g_seen.a[9]);  // r1 + 0x64
}

// Addresses from 0xE0000000 up lie 0x1000 further on in the host mapping, so 0xE0001000 becomes
// base + 0xE0002000, while 0x82000000 gets no such shift. Guest 0 must become a null host pointer,
// not the base, so that host code can test for it.
TEST_F(AdapterTest, MappedPointerTranslation) {
  Call(&HostToGuest<&Mapped>, {0, 0xE0001000u});
  EXPECT_EQ(kit.base() + 0xE0002000ull, g_seen.p.host);
  Call(&HostToGuest<&Mapped>, {0, 0});
  EXPECT_EQ(nullptr, g_seen.p.host);
  Call(&HostToGuest<&Mapped>, {0, 0x82000000u});
  EXPECT_EQ(kit.base() + 0x82000000ull, g_seen.p.host);
}

TEST_F(AdapterTest, FloatIsNarrowedAndNoResultLeavesR3) {
  Call(&HostToGuest<&FloatArg>, {7}, {}, {0.1});
  EXPECT_EQ(static_cast<float>(0.1), g_seen.f);
  const uint64_t before = 0x1122334455667788ull;
  // A function without a result must leave all 64 bits of r3 as they were, hence a start value
  // with both halves filled.
  Call(&HostToGuest<&NoArgs>, {}, {}, {}, before);
  EXPECT_EQ(1.0f, g_seen.f);
  EXPECT_EQ(before, last_r3);
}

TEST_F(HookTest, ActiveLatchRunsTheHookNotTheTitle) {
  const uint32_t dev = CreateDevice();
  ASSERT_NE(0u, dev);
  const native::Device d = native::DeviceAt(dev);
  const uint32_t fence = d.W(native::blk::kFenceCounter);
  Call(&sub_820A5408, {dev, 0x1000});
  EXPECT_EQ(0, g_title_calls);
  // Swap closes the frame with a kick, and the fence counter moves by 2 per kick.
  EXPECT_EQ(fence + 2, d.W(native::blk::kFenceCounter));
  ASSERT_EQ(1u, queue.frames.size());
}

TEST_F(HookTest, OffLatchRunsTheTitleBody) {
  quelm::norvi_gpu::detail::g_active = -1;
  Call(&sub_820A5408, {0, 0x1000});
  EXPECT_EQ(1, g_title_calls);
  EXPECT_EQ(0x820A5408u, g_last_title_address);
  EXPECT_TRUE(queue.frames.empty());
  // Entries run the hook whatever the latch says.
  Call(&morvex_norvi_entry_D3DDevice_Swap, {0, 0x1000});
  EXPECT_EQ(1u, queue.frames.size());
  EXPECT_EQ(1, g_title_calls);
}

TEST_F(HookTest, UndecidedLatchIsDecidedByTheFirstCall) {
  quelm::norvi_gpu::detail::g_active = 0;
  g_latch_decision = false;
  Call(&sub_820A5408, {0, 0x1000});
  EXPECT_EQ(1, g_latch_decisions);
  EXPECT_EQ(1, g_title_calls);  // that very call ran the title's body
  Call(&sub_820A5408, {0, 0x1000});
  EXPECT_EQ(1, g_latch_decisions);
  // Back to undecided, so the other answer can be tried in the same test. The title count stays at
  // 2, from the first two calls, and the third queues the single frame.
  quelm::norvi_gpu::detail::g_active = 0;
  g_latch_decision = true;
  Call(&sub_820A5408, {0, 0x1000});
  EXPECT_EQ(2, g_title_calls);
  EXPECT_EQ(1u, queue.frames.size());
}

// This dispatcher's hook has no work to do while active; it only keeps the title's body from
// running.
TEST_F(HookTest, SurfaceClipDoesNothingWhileActive) {
  Call(&sub_82096B28, {});
  EXPECT_EQ(0, g_title_calls);
  quelm::norvi_gpu::detail::g_active = -1;
  Call(&sub_82096B28, {});
  EXPECT_EQ(1, g_title_calls);
}

// Every replaced function the title lists, at the hook table's addresses and
// at those of its dispatch list.
struct TitleFunction {
  uint32_t address;
  const char* name;
};
// Both list macros expand to the same row, so the include yields one flat table: a row with hex
// 820A5408 gives 0x820A5408u and the function's name as text.
constexpr TitleFunction kTitleFunctions[] = {
#define TITLE_D3D_FUNCTION(hex, name) {0x##hex##u, #name},
#define TITLE_D3D_DISPATCH(hex, name) {0x##hex##u, #name},
#include "default/d3d_functions.inc"
#undef TITLE_D3D_DISPATCH
#undef TITLE_D3D_FUNCTION
};

TEST_F(HookTest, EveryDispatcherReachesItsHookWhenActive) {
  // With device 0 or null arguments each hook returns early; what matters
  // is that none of the title's bodies runs.
  EXPECT_EQ(70u, std::size(kTitleFunctions));
  for (const auto& h : kTitleFunctions) {
    char name[32];
    std::snprintf(name, sizeof(name), "sub_%08X", h.address);
    // The dispatcher's symbol is built from the table's address, so a wrong address in the list
    // shows up here as a failed lookup.
    auto* fn = reinterpret_cast<PPCFunc*>(dlsym(RTLD_DEFAULT, name));
    ASSERT_NE(nullptr, fn) << name;
    // These two are looked up but not called: Swap queues a present even for device 0, so the
    // early return described above does not cover it. Both are exercised by other tests.
    if (std::strcmp(h.name, "D3DDevice_Swap") == 0 || std::strcmp(h.name, "Direct3D_CreateDevice") == 0)
      continue;
    Call(fn, {});
    EXPECT_EQ(0, g_title_calls) << h.name;
  }
}

TEST(HookExports, EntriesAreExportedByName) {
  static const char* kNames[] = {
      "morvex_norvi_entry_D3DDevice_Swap", "morvex_norvi_entry_Direct3D_CreateDevice",
      "morvex_norvi_entry_D3DDevice_DrawVerticesUP", "morvex_norvi_entry_D3D_Lock3DSurface_Thunk",
      "morvex_norvi_entry_D3D_Get2DSurfaceDesc_Thunk", "morvex_norvi_entry_D3D_Get3DSurfaceDesc_Thunk",
      "morvex_norvi_entry_D3DDevice_SetRenderState_ZEnable",
      "morvex_norvi_entry_D3DDevice_GetSamplerState_PointBorderEnable",
      "morvex_norvi_entry_D3DDevice_SetTexture_Inline",
      "morvex_norvi_entry_D3DDevice_SetRenderTarget_Thunk"};
  // Misses are collected and not stopped at, so one run names every entry that is absent.
  int missing = 0;
  for (const char* n : kNames) {
    if (dlsym(RTLD_DEFAULT, n) == nullptr) {
      ++missing;
      ADD_FAILURE() << "not exported: " << n;
    }
  }
  EXPECT_EQ(0, missing);
}

}  // namespace
}  // namespace norvi::gpu::testing
