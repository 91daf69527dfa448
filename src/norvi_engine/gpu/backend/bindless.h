// Bindless texture and sampler tables: set-up steps and descriptions shared with the pipeline layouts.
#pragma once

#include "gpu/backend/video_state.h"

namespace norvi::gpu {

// The set descriptions of the two tables at the sizes in force.
plume::RenderDescriptorSetDesc TextureSetDesc(const VideoState& state);
plume::RenderDescriptorSetDesc SamplerSetDesc(const VideoState& state);

// Sizes the tables from the device's limits: `bound_times` is how often one
// pipeline layout binds the texture table (the draw layout binds it four times).
void SizeBindlessTables(VideoState& state, uint32_t bound_times);

// Set-up steps (state mutex held).
bool BuildBindlessTables(VideoState& state);  // the table part of BuildUtilityLayout
bool BuildSamplers(VideoState& state);
bool BuildNullTexture(VideoState& state);

}  // namespace norvi::gpu
