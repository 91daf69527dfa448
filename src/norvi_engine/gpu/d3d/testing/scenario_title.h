#pragma once

#include <cstdint>

#include <rex/ppc/context.h>

namespace norvi::gpu::testing {
constexpr uint32_t kScenarioParams = 0x83000000;
// Results the scenario stores: create result, device, surface, texture,
// vertex buffer, waited fence, release result.
constexpr uint32_t kScenarioResult = 0x83003000;
void ScenarioSetUp(uint8_t* base);
}  // namespace norvi::gpu::testing

PPC_FUNC(sub_83F00000);  // the scenario's guest entry
