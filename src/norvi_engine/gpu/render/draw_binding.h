// Binding a draw's state on the open command list through memos that skip
// a call repeating what the list already has bound.
//
// Render thread, renderer state mutex held. The memos hold for one
// command list: SyncBindMemos forgets them when another list has begun.
#pragma once

#include <cstdint>

#include "gpu/d3d/host_vertex_layout.h"
#include "plume/plume_render_interface.h"

namespace norvi::gpu {

struct PipelineKey;
struct ShaderRecord;
struct Targets;
struct VideoState;

// Vertex buffer slots: 16 streams and the zero stream (kZeroStreamSlot).
inline constexpr uint32_t kVertexSlots = kZeroStreamSlot + 1;

struct BindMemos {
  uint64_t generation = ~0ull;
  bool layout_bound = false;
  const plume::RenderPipeline* pipeline = nullptr;
  bool viewport_valid = false;
  plume::RenderViewport viewport;
  plume::RenderRect scissor;
  uint32_t viewport_count = 0;
  // Constant sets 5, 6 and 7 and their dynamic offsets.
  plume::RenderDescriptorSet* sets[3] = {};
  uint32_t set_offsets[3] = {};
  bool blend_valid = false;
  float blend[4] = {};
  bool index_valid = false;
  plume::RenderIndexBufferView index;
  bool vertex_valid[kVertexSlots] = {};
  plume::RenderVertexBufferView vertex[kVertexSlots];
  plume::RenderInputSlot vertex_slot[kVertexSlots];
};
extern BindMemos g_bind;

// Forgets every memo when `generation` (the renderer's count of command
// lists begun) is not the one they were made for.
void SyncBindMemos(uint64_t generation);

// The draw layout with the bindless tables (sets 0, 1, 2 and 4) and the
// second renderer set (3), once per list; forgets the pipeline and the
// constant sets, which a layout change unbinds.
void BindLayoutAndSets(plume::RenderCommandList* list, const plume::RenderPipelineLayout* layout, plume::RenderDescriptorSet* textures,
                       plume::RenderDescriptorSet* second);
void BindPipeline(plume::RenderCommandList* list, const plume::RenderPipeline* pipeline);
// n = max(1, min(targets, 4)) equal viewports and scissors; a list keeps the
// largest count it set, so a draw with fewer targets sets that many again
// only when the values change.
void SetViewport(plume::RenderCommandList* list, const plume::RenderViewport& viewport, const plume::RenderRect& scissor, uint32_t target_count);
// The blend constant of a draw whose blend reads it (factors 12..15 in some
// target), from the image's blend colour words; false when none reads it.
bool DrawBlendConstant(const uint8_t* image, const PipelineKey& key, float out[4]);
// Records the blend constant unless the list has it set since the last
// pipeline bind; a backend that cannot set it is warned about once.
void BindBlendConstant(plume::RenderCommandList* list, const float rgba[4]);
// Set index 5, 6 or 7 at a dynamic offset.
void BindConstantSet(plume::RenderCommandList* list, uint32_t set_index, plume::RenderDescriptorSet* set, uint64_t offset);
void SetIndexBuffer(plume::RenderCommandList* list, const plume::RenderIndexBufferView& view);
// One vertex buffer at its slot, unless the slot has the same one bound.
void BindHashed(plume::RenderCommandList* list, const plume::RenderVertexBufferView& view, const plume::RenderInputSlot& slot);

// Sixteen zero bytes every unfed input reads, made once per device
// (null when it cannot be made).
plume::RenderBuffer* ZeroStreamLocked();
// Binds it at the zero-stream slot with stride 0; false without it.
bool BindZeroStream(plume::RenderCommandList* list);

// GPU-profile labels of a draw. The targets label ("draws {w}x{h} {kind}",
// the first target's host size; kinds color, color+depth, depth) is cached
// in the first target's surface per kind (the targets hold at least one
// surface, as GatherTargets makes them). The shader label adds the pixel
// shader's hash and whether colour target 0 blends, cached for the run by
// (targets label, blending, hash or 0x5A5A5A5A without a pixel shader).
uint32_t TargetsProfileLabel(const Targets& targets);
uint32_t ShaderProfileLabel(const Targets& targets, const ShaderRecord* pixel_shader, const PipelineKey& key);
// Per draw, only while a timed GPU profile is recorded: counts the draw
// under its label; split by pixel shader (the latched diag_gpu_shaders),
// also marks the shader label (BindTargets marks the targets label
// otherwise).
void ProfileDrawLocked(VideoState& state, const Targets& targets, const ShaderRecord* pixel_shader, const PipelineKey& key);

}  // namespace norvi::gpu
