/*
 * Checks the vblank timing and the raising of the guest interrupt. The pacer tests pass in their
 * own time points, so they neither sleep nor depend on the machine's speed. The later tests
 * replace the services with ones that count interrupts, then call Vblank directly or let the real
 * thread call it. Vblank state is shared by the whole process, so SetUp resets it and TearDown
 * removes the services.
 */
#include "vblank.h"

#include <thread>

#include "hook_fixture.h"

namespace norvi::gpu::testing {
namespace {

namespace vb = morvex::norvi_vblank;
using Clock = vb::VblankPacer::Clock;
using std::chrono::milliseconds;

TEST(VblankPacer, CatchUpAndDrop) {
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  struct Case {
    milliseconds stall;
    // A period at 60 Hz is about 16.67 ms, so 17 ms gives one vblank and 100 ms catches up with
    // six. After 300 ms, about 18 periods, the backlog is dropped and only one is raised.
    int want;
  } cases[] = {{milliseconds(0), 0}, {milliseconds(17), 1}, {milliseconds(100), 6}, {milliseconds(300), 1}};
  for (const Case& c : cases) {
    vb::VblankPacer pacer(60.0, true, t0);
    int raised = 0;
    pacer.Step(t0 + c.stall, [&] { ++raised; });
    EXPECT_EQ(c.want, raised) << c.stall.count() << " ms";
  }
}

TEST(VblankPacer, SleepsAndRates) {
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  vb::VblankPacer pacer(60.0, true, t0);
  EXPECT_EQ(16666666, pacer.period().count());
  EXPECT_EQ(std::chrono::microseconds(16666), pacer.Step(t0, [] {}));
  // Only about 66 us remain until the next vblank, but the returned sleep does not go below 200
  // us.
  EXPECT_EQ(std::chrono::microseconds(200), pacer.Step(t0 + std::chrono::microseconds(16600), [] {}));
  vb::VblankPacer slow(0.0, true, t0);  // a rate of 0 counts as 1 Hz
  EXPECT_EQ(1000000000, slow.period().count());
  // The full second to wait is cut to 50 ms.
  EXPECT_EQ(std::chrono::microseconds(50000), slow.Step(t0, [] {}));
  vb::VblankPacer coarse(60.0, false, t0);
  EXPECT_EQ(std::chrono::microseconds(1000), coarse.Step(t0, [] {}));
  EXPECT_EQ(1.0, vb::VblankPacer::SafeRate(std::numeric_limits<double>::quiet_NaN()));
}

int g_interrupts = 0;
uint32_t g_interrupt_arg = 0;

class VblankTest : public HookTest {
 protected:
  void SetUp() override {
    HookTest::SetUp();
    vb::ResetForTesting();
    g_interrupts = 0;
    vb::VblankServices s;
    // 500 Hz makes a period of 2 ms, which keeps the thread test short.
    s.refresh_rate = [] { return 500.0f; };
    s.execute_interrupt = [](uint32_t address, uint32_t arg) {
      EXPECT_EQ(vb::kVblankHandler, address);
      g_interrupt_arg = arg;
      ++g_interrupts;
    };
    vb::SetServices(s);
    // The device is found in two steps: this cell holds 0x82100000, and the word there holds the
    // device. Zeroing that word is how a test takes the device away.
    W(native::kDevicePointerCell, 0x82100000);
    dev = CreateDevice();
    for (uint32_t i = 0; i < vb::kVblankHandlerBytes; ++i) mem().Store8(vb::kVblankHandler + i, uint8_t(i * 7));
    // Hashed after the fill, so that the made-up handler bytes count as the expected ones.
    vb::kVblankHandlerHash = vb::Fnv1a64(mem().Translate(vb::kVblankHandler, 1), vb::kVblankHandlerBytes);
  }
  void TearDown() override { vb::SetServices({}); }
  uint32_t dev = 0;
};

TEST_F(VblankTest, RaisesWithTheDeviceWhenTheHandlerMatches) {
  const uint64_t before = vb::Count();
  vb::Vblank();
  EXPECT_EQ(1, g_interrupts);
  EXPECT_EQ(dev, g_interrupt_arg);
  EXPECT_EQ(before + 1, vb::Count());
  W(0x82100000, 0);  // no device: skipped silently
  vb::Vblank();
  EXPECT_EQ(1, g_interrupts);
}

TEST_F(VblankTest, AChangedHandlerByteStopsEveryVblank) {
  // The fill left 275 * 7 mod 256 = 0x85 here, so 0xEE changes the hash.
  mem().Store8(vb::kVblankHandler + 275, 0xEE);
  vb::Vblank();
  vb::Vblank();
  EXPECT_EQ(0, g_interrupts);
}

TEST_F(VblankTest, ThreadStartsAndStops) {
  vb::Stop();  // without Start: nothing
  vb::Keys().display_sync = false;
  vb::Start();
  vb::Start();  // once
  // Waits for three interrupts, but for about a second at least before giving up.
  for (int i = 0; i < 200 && g_interrupts < 3; ++i) std::this_thread::sleep_for(milliseconds(5));
  vb::Stop();
  const int seen = g_interrupts;
  EXPECT_GE(seen, 3);
  // Ten periods at 500 Hz: a thread still running after Stop would move the count.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(seen, g_interrupts);
  // The keys outlive the test, so the setting is put back for later ones.
  vb::Keys().display_sync = true;
}

}  // namespace
}  // namespace norvi::gpu::testing
