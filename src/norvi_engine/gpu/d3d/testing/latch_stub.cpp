// Test stand-in of the renderer latch: tests set the byte and the answer
// LatchActive gives when it is undecided.
#include "latch_stub.h"

namespace quelm::norvi_gpu::detail {
int8_t g_active = 1;
bool LatchActive() {
  ++norvi::gpu::testing::g_latch_decisions;
  g_active = norvi::gpu::testing::g_latch_decision ? 1 : -1;
  return norvi::gpu::testing::g_latch_decision;
}
}  // namespace quelm::norvi_gpu::detail

namespace norvi::gpu::testing {
bool g_latch_decision = true;
int g_latch_decisions = 0;
}  // namespace norvi::gpu::testing
