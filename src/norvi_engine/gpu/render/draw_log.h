// The draw log: a while after the first draw, one line for each draw of
// the next two texture frames ([drawlog]), armed once per run.
//
// Render thread, renderer state mutex held.
#pragma once

#include <cstdint>

#include "gpu/d3d/draw_call.h"

namespace norvi::gpu {

struct Geometry;
struct PipelineKey;
struct ShaderRecord;
struct SharedConstants;
struct Targets;

// `quelm_norvi_diag_draw_log_s` is latched at the first call (0 or less:
// never logs). The first call starts the wait on the renderer's statistics
// clock; the first draw once that many seconds have passed arms the log for
// the texture frame after its own. Draws of that frame and the next are
// logged, numbered from 0 in each frame. `vs` is never null; `ps` is null
// without pixel shader; the targets hold at least one surface.
void DrawLog(const DrawCall& call, const Geometry& geometry, const ShaderRecord* vs, const ShaderRecord* ps, const Targets& targets,
             const PipelineKey& key, const SharedConstants& shared, uint32_t export_count);

// Whether draws call DrawLog at all: with quelm_norvi_lean_diagnostics off
// or a draw-log time set; decided at the first call.
bool DrawLogGateOpen();

}  // namespace norvi::gpu
