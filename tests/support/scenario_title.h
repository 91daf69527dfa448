// The test title's Direct3D scenario for the hook tests: the title's own
// scenario (generated/default/d3d_scenario.h) run whole by one guest
// function, and the title image's fixed data written into a test memory.
#pragma once

#include <cstdint>

#include <rex/ppc/context.h>

#include "default/d3d_scenario.h"
#include "default/title_addresses.h"

namespace norvi::gpu::testing {
constexpr uint32_t kScenarioParams = test_title::kScenarioParams;
// Results the scenario stores: create result, device, surface, texture,
// vertex buffer, waited fence, release result.
constexpr uint32_t kScenarioResult = test_title::kScenarioResult;
// Writes the title image's fixed-address data (device pointer cell, format
// table, caps and viewport records, state tables, presentation
// parameters) into the memory at `base`.
void ScenarioSetUp(uint8_t* base);
}  // namespace norvi::gpu::testing

PPC_FUNC(sub_83F00000);  // the scenario's guest entry: set-up, one frame, release
