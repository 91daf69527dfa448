// Test stand-ins of the renderer choice unit: the latch (tests set the
// byte and the answer LatchActive gives when it is undecided) and the
// per-thread free routine.
#include "latch_stub.h"
#include "resources.h"

namespace norvi::gpu {
thread_local kit::GuestFunction g_core_xmemfree = nullptr;
}  // namespace norvi::gpu

namespace quelm::norvi_gpu::detail {
std::atomic<int8_t> g_active{1};
bool LatchActive() {
  ++norvi::gpu::testing::g_latch_decisions;
  g_active.store(norvi::gpu::testing::g_latch_decision ? 1 : -1);
  return norvi::gpu::testing::g_latch_decision;
}
}  // namespace quelm::norvi_gpu::detail

namespace norvi::gpu::testing {
bool g_latch_decision = true;
int g_latch_decisions = 0;
}  // namespace norvi::gpu::testing
