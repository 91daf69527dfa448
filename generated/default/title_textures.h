// Test title: three textures made at set-up through the title's Direct3D
// functions and written through their locks, tiled as the title's own data
// is, for the frame's draws to sample:
//   a 128 x 128 A8R8G8B8 checker of 16-texel squares, (255, 255, 0) where
//     (u / 16 + v / 16) is even, else (255, 0, 255);
//   a 128 x 128 DXT1 texture of solid blocks (colour 0, indices 0), 0xF800
//     (red) where (bx / 4 + by / 4) is even, else 0x001F (blue);
//   an 8 x 8 A8R8G8B8 texture, all (255, 255, 255, 255).
// Their object addresses are kept in the cells below (0 when none was
// made: the renderer is off or a creation failed).
#pragma once

#include <cstdint>

#include "default/title_addresses.h"
#include "rex/ppc/context.h"

namespace test_title {

inline constexpr uint32_t kCheckerTexture = kScenarioResult + 48;
inline constexpr uint32_t kDxt1Texture = kScenarioResult + 52;
inline constexpr uint32_t kWhiteTexture = kScenarioResult + 56;
static_assert(kWhiteTexture + 4 <= kScenarioCommandBuffer);

// Makes and writes the three textures with the device the scenario's
// set-up made (nothing without one); r1 is the caller's stack.
void CreateTitleTextures(PPCContext& ctx, uint8_t* base);

}  // namespace test_title
