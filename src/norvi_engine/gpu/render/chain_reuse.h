// Delta-chain reuse: a draw of a chain takes a piece of per-draw state from
// the draw just before it when none of the device image chunks it is made
// from changed. Each kind has its own record, filled by every draw while
// reuse is on; with verification the state is computed anyway, a
// difference is logged and the computed value wins.
//
// Render thread, renderer state mutex held.
#pragma once

#include <cstdint>

#include "gpu/draw_types.h"
#include "gpu/render/draw_constants.h"

namespace norvi::gpu {

// The keys quelm_norvi_chain_reuse and quelm_norvi_chain_reuse_verify as
// latched by the caller.
struct ReuseSwitches {
  bool on = false;
  bool verify = false;
};

// Chunk c of the image changed since the previous draw of the chain.
inline bool ChunkChanged(const ChainHint& hint, uint32_t c) { return (hint.chunks[c >> 6] >> (c & 63) & 1) != 0; }
// The common test: reuse on, a chain draw, and the record was filled by the
// draw just before this one.
inline bool FollowsRecord(const ReuseSwitches& sw, const ChainHint& hint, uint64_t record_sequence) {
  return sw.on && hint.sequence != 0 && hint.sequence == record_sequence + 1;
}

// The viewport of the draw: the previous chain draw's when chunks 35, 36,
// 37, 39 and 73, the targets, the tiles (by their serial) and the replay
// predication are unchanged, else computed.
ViewportResult ChainViewport(const uint8_t* image, const ViewportTargets& targets, const ChainHint& hint, const ReuseSwitches& sw);

}  // namespace norvi::gpu
