// The test title's scenario for the hook tests: the title's own set-up,
// frame and release functions (generated/default/d3d_scenario.cpp) in one
// guest function, over the title image's fixed data.
#include "scenario_title.h"

#include <cstring>

#include <rex/ppc/context.h>

#include "default/title_data.h"
#include "test_title.h"

namespace norvi::gpu::testing {

void ScenarioSetUp(uint8_t* base) {
  for (const test_title::DataSection& d : test_title::FixedData()) {
    std::memcpy(rex::ppc::HostPtr(base, d.address), d.bytes.data(), d.bytes.size());
  }
}

}  // namespace norvi::gpu::testing

PPC_FUNC_IMPL(__imp__sub_83F00000) {
  sub_82110000(ctx, base);
  sub_82110400(ctx, base);
  sub_82110800(ctx, base);
}
PPC_WEAK_FUNC(sub_83F00000) { __imp__sub_83F00000(ctx, base); }
