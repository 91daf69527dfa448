// Loading the title's mode modules through the kernel: the registered guest
// path, the library beside the test, the function table and the module
// references the shader dump relies on.
#include <gtest/gtest.h>

#include <atomic>

#include "rex/memory/memory.h"
#include "rex/runtime.h"
#include "rex/runtime/function_dispatcher.h"
#include "rex/system/kernel_state.h"

namespace {

using rex::system::object_ref;
using rex::system::UserModule;

// Loads mode libraries through KernelState and watches the process-wide function table. The
// fixture registers guest paths with library names; LoadUserModule turns a path into a module and
// puts its functions into the table, and unloading takes them out. Both modes use the same guest
// base, so only one can be present at a time. The last test checks the reference counting that the
// module handles rest on.
constexpr uint32_t kBase = 0x82000000;
constexpr uint32_t kModeBase = 0x88000000;
constexpr uint32_t kModeCode = 0x88070000;   // first function of vesk_normal and mirt_normal
constexpr uint32_t kVeskClear = 0x8807D508;  // vesk_normal's bridged D3DDevice_Clear
constexpr uint32_t kTrace = 0x00010000;      // the test modes' call trace

void Nothing(PPCContext&, uint8_t*) {}
// The title's own image has a single function; the entry with address 0 ends the list.
const rex::PPCFuncMapping kMappings[] = {{kBase, Nothing}, {0, nullptr}};

class ModuleLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(rt_.Setup(rex::PPCImageInfo{kBase, 0x1000, kBase, 0x1000, kMappings, 0, nullptr}, &error))
        << error;
    ks_ = rt_.kernel_state();
    ks_->RegisterRecompiledModule("vesk_normal.xex", "media/module/vesk_normal.xex", "morvex_vesk_normal");
    ks_->RegisterRecompiledModule("mirt_normal.xex", "media/module/mirt_normal.xex", "morvex_mirt_normal");
    // This path is registered but its library does not exist, so a load gets past the path lookup
    // and fails at the library.
    ks_->RegisterRecompiledModule("gone.xex", "media/module/gone.xex", "morvex_no_such_library");
  }
  // The function table is not owned by rt_, so a mode left in it would still resolve in the next
  // test, and the null checks on kModeCode would fail.
  void TearDown() override { rex::runtime::GetFunctionTable().RemoveImage(kModeBase); }

  rex::Runtime rt_{{}, {}};
  rex::system::KernelState* ks_ = nullptr;
};

TEST_F(ModuleLoad, AGuestPathLoadsTheModesLibraryAndItsFunctions) {
  EXPECT_EQ(nullptr, rex::runtime::ResolveIndirectFunction(kModeCode));
  // The device prefix, the backslashes and the capital M all differ from the registered spelling,
  // and the lookup has to see through them.
  object_ref<UserModule> m = ks_->LoadUserModule("game:\\media\\Module\\vesk_normal.xex", false);
  ASSERT_TRUE(m);
  EXPECT_EQ("vesk_normal.xex", m->name());
  EXPECT_EQ(kModeBase, m->guest_image_base());
  EXPECT_EQ(0x910000u, m->guest_image_size());
  EXPECT_NE(nullptr, rex::runtime::ResolveIndirectFunction(kModeCode));
  // The same path again is the module already loaded.
  EXPECT_EQ(m.get(), ks_->LoadUserModule("media/module/vesk_normal.xex", false).get());
  EXPECT_EQ(m.get(), ks_->GetModuleByHandle(m->handle()).get());
}

TEST_F(ModuleLoad, TheBridgedCallRunsTheModesOwnCodeWithoutTheRenderer) {
  ASSERT_TRUE(ks_->LoadUserModule("media/module/vesk_normal.xex", false));
  uint8_t* base = rt_.memory()->virtual_membase();
  // The trace is a counter followed by one word per call. With a counter of 2 the next entry goes
  // to kTrace + 4 + 4 * 2 = 0x0001000C, so the old count tells where to look.
  const uint32_t before = rex::ppc::LoadU32(base, kTrace);
  PPCFunc* clear = rex::runtime::ResolveIndirectFunction(kVeskClear);
  ASSERT_NE(nullptr, clear);
  PPCContext ctx{};
  clear(ctx, base);
  EXPECT_EQ(before + 1, rex::ppc::LoadU32(base, kTrace));
  EXPECT_EQ(kVeskClear, rex::ppc::LoadU32(base, kTrace + 4 + 4 * before));
}

TEST_F(ModuleLoad, TheNextModeReplacesThePreviousOnesRange) {
  object_ref<UserModule> vesk = ks_->LoadUserModule("media/module/vesk_normal.xex", false);
  ASSERT_TRUE(vesk);
  // Taken before the second load, because afterwards the same guest address resolves to the other
  // mode's function.
  PPCFunc* vesk_first = rex::runtime::ResolveIndirectFunction(kModeCode);
  // vesk still holds its module here, so the replacement must not depend on the earlier module
  // being released first.
  object_ref<UserModule> mirt = ks_->LoadUserModule("media/module/mirt_normal.xex", false);
  ASSERT_TRUE(mirt);
  EXPECT_NE(vesk.get(), mirt.get());
  EXPECT_EQ(0x7B0000u, mirt->guest_image_size());
  PPCFunc* mirt_first = rex::runtime::ResolveIndirectFunction(kModeCode);
  EXPECT_NE(nullptr, mirt_first);
  EXPECT_NE(vesk_first, mirt_first);
  // Only one image at the shared base is left in the table.
  EXPECT_EQ(1u, rex::runtime::GetFunctionTable().RemoveImage(kModeBase));
}

TEST_F(ModuleLoad, UnloadTakesTheFunctionsOutOfTheTable) {
  object_ref<UserModule> m = ks_->LoadUserModule("media/module/vesk_normal.xex", false);
  ASSERT_TRUE(m);
  // m keeps the object alive through the unload, so its handle can still be read below, but the
  // kernel no longer finds a module under it.
  ks_->UnloadUserModule(m, false);
  EXPECT_EQ(nullptr, rex::runtime::ResolveIndirectFunction(kModeCode));
  EXPECT_FALSE(ks_->GetModuleByHandle(m->handle()));
  // Loading it again works after the unload.
  EXPECT_TRUE(ks_->LoadUserModule("media/module/vesk_normal.xex", false));
  EXPECT_NE(nullptr, rex::runtime::ResolveIndirectFunction(kModeCode));
}

TEST_F(ModuleLoad, UnregisteredPathsAndMissingLibrariesLoadNothing) {
  EXPECT_FALSE(ks_->LoadUserModule("media/module/other.xex", false));
  EXPECT_FALSE(ks_->LoadUserModule("media/module/gone.xex", false));
  // Neither failed load may leave functions behind at the shared base.
  EXPECT_EQ(nullptr, rex::runtime::ResolveIndirectFunction(kModeCode));
}

TEST_F(ModuleLoad, TheExecutableModuleIsTheLoadedImage) {
  // Setup alone does not create an executable module; it exists only after SetExecutableModule.
  EXPECT_FALSE(ks_->GetExecutableModule());
  ks_->SetExecutableModule("default.xex", "/x/default.xex", kBase, 0x1000);
  object_ref<UserModule> exe = ks_->GetExecutableModule();
  ASSERT_TRUE(exe);
  EXPECT_EQ(kBase, exe->guest_image_base());
  EXPECT_EQ(0x1000u, exe->guest_image_size());
}

// Counts deletions in a variable outside the object, so the count can still be read once the
// object is gone.
struct Counted : rex::system::XObject {
  explicit Counted(std::atomic<int>* gone) : gone_(gone) {}
  ~Counted() override { gone_->fetch_add(1); }
  std::atomic<int>* gone_;
};

TEST(ObjectRef, TheLastReleaseDeletesTheObject) {
  std::atomic<int> gone{0};
  {
    // a takes over the reference that comes with the new object and b adds a second. b.release()
    // hands its reference to raw without dropping it, so clearing a leaves one and raw->Release()
    // must end it by hand.
    object_ref<Counted> a(new Counted(&gone));
    object_ref<Counted> b = a;
    Counted* raw = b.release();
    EXPECT_EQ(0, gone.load());
    a = {};
    EXPECT_EQ(0, gone.load());  // the released reference still holds it
    raw->Release();
    EXPECT_EQ(1, gone.load());
  }
  // Both references were empty when the scope closed, so the object must not be deleted a second
  // time.
  EXPECT_EQ(1, gone.load());
}

}  // namespace
