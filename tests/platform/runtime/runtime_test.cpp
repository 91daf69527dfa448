// The runtime: image set-up, the indirect-call table, image load, the main
// guest thread, guest interrupts and module registration.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <fstream>
#include <thread>

#include "rex/memory/memory.h"
#include "rex/runtime.h"
#include "rex/runtime/function_dispatcher.h"
#include "rex/runtime/image_file.h"
#include "rex/runtime/thread_state.h"
#include "rex/system/global_lock.h"
#include "rex/system/kernel_state.h"

namespace {

// Drives a whole Runtime with host functions standing at guest addresses. Setup maps the image,
// fills the indirect-call table and calls the image's registration hook; LoadXexImage then brings
// in the file's sections, and LaunchModule starts the main thread, in that order. The guest
// functions report through globals and guest memory, which the tests read once the work has
// finished.
constexpr uint32_t kBase = 0x82000000;
constexpr uint32_t kMain = 0x82000100;
constexpr uint32_t kIsr = 0x82000200;
constexpr uint32_t kMarker = 0x82008000;

// Guest functions are plain function pointers and cannot capture anything, so they leave their
// results here. The flags are atomic because guest threads write them while the test thread reads.
std::atomic<bool> g_main_ran{false};
std::atomic<uint64_t> g_isr_arg{0};
std::atomic<bool> g_isr_locked{false};
rex::system::KernelState* g_registered_with = nullptr;

// The low bit of the marker says whether r1 was set, so 0xC0FFEE01 means the thread had a stack.
// The marker is written before the flag, so whoever sees the flag also sees the marker.
void TestMain(PPCContext& ctx, uint8_t* base) {
  rex::ppc::StoreU32(base, kMarker, 0xC0FFEE00u | (ctx.r1.u32 != 0 ? 1 : 0));
  g_main_ran.store(true);
}
void TestIsr(PPCContext& ctx, uint8_t* base) {
  g_isr_arg.store(ctx.r3.u64);
  // The interrupt runs inside the process-wide interrupt-disable region:
  // another thread cannot enter it meanwhile.
  std::thread([] {
    // The helper is joined before the interrupt returns, so it tries the lock while the interrupt
    // is still running. If it does get the lock it must give it back at once, or the region would
    // stay locked.
    const bool got = rex::system::GlobalCriticalRegion::mutex().try_lock();
    if (got) rex::system::GlobalCriticalRegion::mutex().unlock();
    g_isr_locked.store(!got);
  }).join();
}

const rex::PPCFuncMapping kMappings[] = {{kMain, TestMain}, {kIsr, TestIsr}, {0, nullptr}};

// Describes 0x1000 bytes of code in an image of 0x10000. The registration hook captures nothing,
// so it passes the kernel state out through a global.
rex::PPCImageInfo TestImage() {
  return rex::PPCImageInfo{kBase, 0x1000, kBase, 0x10000, kMappings, 0,
                           [](rex::system::KernelState* ks) {
                             g_registered_with = ks;
                             ks->RegisterRecompiledModule("m.xex", "media/module/m.xex", "morvex_m");
                           }};
}

// The stream is a temporary that closes at the end of its statement, so the file is complete
// before its path is returned.
std::filesystem::path WriteImage(const rex::runtime::Image& img, const char* name) {
  const auto p = std::filesystem::path(::testing::TempDir()) / name;
  const auto bytes = rex::runtime::WriteImageFile(img);
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return p;
}

TEST(Runtime, SetupRegistersModulesAndFillsTheIndirectTable) {
  rex::Runtime rt({}, {});
  std::string error;
  ASSERT_TRUE(rt.Setup(TestImage(), &error)) << error;
  EXPECT_EQ(&rt, rex::GetRuntime());
  EXPECT_EQ(rt.kernel_state(), rex::system::kernel_state());
  EXPECT_EQ(rt.kernel_state(), g_registered_with);
  auto mods = rt.kernel_state()->recompiled_modules();
  ASSERT_EQ(1u, mods.size());
  EXPECT_EQ("morvex_m", mods[0].library);
  EXPECT_EQ(&TestMain, rex::runtime::ResolveIndirectFunction(kMain));
  EXPECT_EQ(&TestIsr, rex::runtime::ResolveIndirectFunction(kIsr));
  // The slot lives in guest memory right after the image.
  PPCFunc* slot = nullptr;
  // A slot holds a host function pointer of 8 bytes, not a guest address. It is copied out, so the
  // read makes no demand on alignment.
  std::memcpy(&slot, rt.memory()->virtual_membase() + rex::IndirectTableSlot(TestImage(), kMain), 8);
  EXPECT_EQ(&TestMain, slot);
  // Three ways to miss: an aligned address without a function, an address that is no multiple of
  // 4, and one outside the image. Each must give null and not a neighbouring slot.
  EXPECT_EQ(nullptr, rex::runtime::ResolveIndirectFunction(kMain + 4));
  EXPECT_EQ(nullptr, rex::runtime::ResolveIndirectFunction(kMain + 2));
  EXPECT_EQ(nullptr, rex::runtime::ResolveIndirectFunction(0x90000000));
  EXPECT_FALSE(rt.Setup(TestImage(), &error));
}

TEST(Runtime, LoadsTheImageAndRunsItsMainThread) {
  // The flag outlives a single run of this test, so it is cleared before the wait below relies on
  // it.
  g_main_ran.store(false);
  rex::Runtime rt({}, {});
  std::string error;
  ASSERT_TRUE(rt.Setup(TestImage(), &error)) << error;
  rex::runtime::Image img;
  img.image_base = kBase;
  img.image_size = 0x10000;
  img.entry_point = kMain;
  // The section lies beyond the 0x1000 bytes of code, so finding 0xAB there shows that the loader
  // copied it into the data part of the image.
  img.sections.push_back({0x82004000, {0xAB, 0xCD}});
  ASSERT_TRUE(rt.LoadXexImage(WriteImage(img, "rt_image.xex"), &error)) << error;
  EXPECT_EQ(0xAB, *rt.memory()->TranslateVirtual(0x82004000));
  // The flag is set while the guest thread is still running, so the loop also waits for the thread
  // to end before the runtime goes out of scope.
  ASSERT_TRUE(rt.LaunchModule(&error)) << error;
  while (!g_main_ran.load() || rt.kernel_state()->HasRunningThreads()) std::this_thread::yield();
  // The main thread had a stack.
  EXPECT_EQ(0xC0FFEE01u, rex::ppc::LoadU32(rt.memory()->virtual_membase(), kMarker));
}

TEST(Runtime, RefusesAnImageOfAnotherRange) {
  rex::Runtime rt({}, {});
  std::string error;
  ASSERT_TRUE(rt.Setup(TestImage(), &error)) << error;
  rex::runtime::Image img;
  img.image_base = kBase;
  // Base and entry point fit, but the set-up image has 0x10000 bytes; a different size alone is
  // enough for a refusal.
  img.image_size = 0x20000;
  img.entry_point = kMain;
  EXPECT_FALSE(rt.LoadXexImage(WriteImage(img, "rt_other.xex"), &error));
  EXPECT_NE(std::string::npos, error.find("does not match")) << error;
  EXPECT_FALSE(rt.LoadXexImage("/nonexistent/default.xex", &error));
  EXPECT_FALSE(rt.LaunchModule(&error));  // nothing loaded
}

TEST(Runtime, InterruptRunsTheGuestFunctionUnderTheGlobalLock) {
  rex::Runtime rt({}, {});
  std::string error;
  ASSERT_TRUE(rt.Setup(TestImage(), &error)) << error;
  g_isr_arg.store(0);
  // From a host thread without a guest state: a temporary one is made.
  bool ran = false;
  std::thread t([&] {
    // The last argument reaches the guest function in r3. The temporary guest state must be gone
    // when the call returns, hence the null check on the next line.
    ran = rex::runtime::FunctionDispatcher::ExecuteInterrupt(0, kIsr, 0x1234);
    EXPECT_EQ(nullptr, rex::runtime::ThreadState::Get());
  });
  t.join();
  EXPECT_TRUE(ran);
  EXPECT_EQ(0x1234u, g_isr_arg.load());
  EXPECT_TRUE(g_isr_locked.load());
  // There is no function at kIsr + 4, so the call reports false instead of jumping anywhere.
  EXPECT_FALSE(rex::runtime::FunctionDispatcher::ExecuteInterrupt(0, kIsr + 4, 0));
}

TEST(Runtime, GuestThreadStateHasItsOwnStack) {
  rex::Runtime rt({}, {});
  std::string error;
  ASSERT_TRUE(rt.Setup(TestImage(), &error)) << error;
  uint32_t first = 0, second = 0;
  std::thread([&] {
    // Constructing a ThreadState makes it the current one of its host thread, which is why each
    // block runs on a thread of its own.
    rex::runtime::ThreadState a(rt.memory(), 1, 0x10000);
    first = a.context()->r1.u32;
    EXPECT_EQ(&a, rex::runtime::ThreadState::Get());
  }).join();
  std::thread([&] {
    // b and c are alive together, so their stacks must differ. a is already destroyed and its
    // stack may be reused, so first and second are not compared with each other.
    rex::runtime::ThreadState b(rt.memory(), 2, 0x10000);
    rex::runtime::ThreadState c(rt.memory(), 3, 0x10000);
    second = c.context()->r1.u32;
    EXPECT_NE(b.context()->r1.u32, c.context()->r1.u32);
  }).join();
  EXPECT_NE(0u, first);
  EXPECT_NE(0u, second);
  // r1 starts 0x100 below the top of a 64 KiB-aligned stack.
  EXPECT_EQ(0u, (first + 0x100) % 0x10000);
}

}  // namespace
