// Draw capture over all 74 chunks (the narrow set off): the whole block is rebuilt.
#include "capture_harness.h"

namespace norvi::gpu::testing {
namespace {

class WholeCapture : public CaptureHarness {
 protected:
  static void SetUpTestSuite() {
    quelm_norvi_snapshot_deltas_narrow() = false;
    quelm_norvi_snapshot_deltas_verify() = true;
  }
};

#define CAPTURE_SUITE WholeCapture
#include "draw_capture_cases.inc"

}  // namespace
}  // namespace norvi::gpu::testing
