// Samplers: a texture fetch constant's filtering and addressing fields as a
// slot of the bindless sampler table.
//
// Render thread, renderer state mutex held. Samplers live as long as the
// device; equal descriptions share one slot.
#pragma once

#include <cstdint>

#include "gpu/render/surfaces.h"
#include "gpu/render/texture_level_layout.h"
#include "plume/plume_render_interface.h"

namespace norvi::gpu {

// What the fetch words ask for, at the render scale the texture was made at.
plume::RenderSamplerDesc SamplerDescription(const TextureFetch& fetch, RenderScale scale, uint32_t min_anisotropy);
// The slot (2..255) of the sampler the fetch asks for; 0, the device's
// linear clamp sampler, when the table is full or the creation fails.
uint32_t SamplerSlotLocked(const TextureFetch& fetch, RenderScale scale);
// Drops every sampler (device teardown).
void DropSamplersLocked();

}  // namespace norvi::gpu
