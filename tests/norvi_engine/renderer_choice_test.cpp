// Renderer latch and the two module exports, reached from a module library by name as the mode modules do.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "gpu/renderer_choice.h"
#include "rex/cvar.h"

REX_DECLARE_FLAG_STRING(morvex_renderer);

struct PPCContext {
  uint32_t r3 = 0;
};

namespace {
norvi::gpu::GuestFunction g_seen[2] = {};
void OuterFree(PPCContext&, uint8_t*) {}
void InnerFree(PPCContext&, uint8_t*) {}
}  // namespace

// Two adapters of this build (slots 19 and 21): they record the free
// routine in force; slot 19 nests a call of slot 21.
extern "C" __attribute__((visibility("default"))) void morvex_norvi_entry_D3DResource_Destroy(PPCContext& ctx, uint8_t* base) {
  g_seen[0] = norvi::gpu::g_core_xmemfree;
  MorvexNorviCallWithFree(21, ctx, base, &InnerFree);
  ctx.r3 = norvi::gpu::g_core_xmemfree == &OuterFree ? 1 : 0;
}
extern "C" __attribute__((visibility("default"))) void morvex_norvi_entry_D3DResource_Release(PPCContext&, uint8_t*) {
  g_seen[1] = norvi::gpu::g_core_xmemfree;
}

namespace {

using CallFn = int (*)(uint32_t slot, PPCContext* ctx, norvi::gpu::GuestFunction free_routine);

TEST(RendererChoice, ModuleFindsTheExportsAndRunsSlotsWithItsFreeRoutine) {
  // Nothing has read the latch yet: the module's first call decides it.
  morvex_renderer() = "norvi";
  void* module = dlopen(NORVI_TEST_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, module) << dlerror();
  auto count = reinterpret_cast<int (*)()>(dlsym(module, "TestModuleEntryCount"));
  auto call = reinterpret_cast<CallFn>(dlsym(module, "TestModuleCall"));
  ASSERT_NE(nullptr, count);
  ASSERT_NE(nullptr, call);
  // This program holds only two of the 45 entries, so the module gets no
  // table (it would run its own code); the full table is another test's.
  EXPECT_EQ(0, count());
  EXPECT_EQ(1, quelm::norvi_gpu::detail::g_active.load());
  PPCContext ctx;
  EXPECT_EQ(1, call(19, &ctx, &OuterFree));
  EXPECT_EQ(&OuterFree, g_seen[0]);
  EXPECT_EQ(&InnerFree, g_seen[1]);
  EXPECT_EQ(1u, ctx.r3);  // the outer routine was back after the nested call
  EXPECT_EQ(nullptr, norvi::gpu::g_core_xmemfree);
  EXPECT_EQ(nullptr, MorvexNorviEntries(nullptr));
  // The choice is made: a fallback is refused.
  quelm::norvi_gpu::FallBackToDefault("test");
  EXPECT_EQ(1, quelm::norvi_gpu::detail::g_active.load());
  EXPECT_EQ("", quelm::norvi_gpu::FallbackReason());
}

}  // namespace
