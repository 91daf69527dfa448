/*
 * Rebuilds device state from recorded ops and issues their draws, clears, resolves and nested runs
 * on the render thread. A queued run brings its device block and references to the buffers it
 * reaches; Replay walks one buffer, patches each op's changed chunks and constant groups into an
 * image kept for that nesting depth, then hands the image to the matching state function. Ops must
 * be applied in recorded order, since each after the first holds only differences from the one
 * before. A nested run recurses with its parent's image as the calling state.
 */
#include "command_replay.h"

#include <cstring>

#include "device_block.h"
#include "gpu/backend/render_thread.h"
#include "gpu/draw_types.h"
#include "gpu/render/draw_translation.h"
#include "gpu/stats/stats_report.h"
#include "rex/cvar.h"
#include "util/byte_order.h"

REX_FLAG_BOOL(quelm_norvi_chain_reuse_replays, true, "Quelm/Enhancements",
              "Norvi's renderer (quelm_norvi_chain_reuse): the draws replayed from the game's recorded command buffers (about "
              "three quarters of TDX's draws in play) tell the draw which device chunks their ops changed since the replay's "
              "previous draw, so it takes that draw's pipeline key, targets, viewport, texture words and pipeline when nothing "
              "they are made from changed (zv4-nx's chain reuse is for the immediate draws only). quelm_norvi_chain_reuse_verify "
              "checks these too. Off: replayed draws make them all again",
              ::rex::cvar::FlagRegistrar::lifecycle(0))

namespace norvi::gpu {

namespace {

constexpr uint32_t kMaxDepth = 7;
// Predication select, 2 bits per tile; 0 in the image stands for none.
constexpr uint32_t kPredicationOffset = 12884;
// Device chunk n is capture chunk n + 18 of the render queue's image.
constexpr uint32_t kCaptureChunkOfDeviceChunk0 = 18;

// Render thread only.
struct ReplayState {
  // One image per depth, 0 to 7, because a nested replay reads its parent's image while filling
  // its own. Chunks and groups left from an earlier replay are overwritten by a buffer's first op,
  // which carries them all.
  uint8_t images[kMaxDepth + 1][kRecordImageBytes] = {};
  uint64_t counter = 0;
  int chain_reuse = 0;  // 0 not read yet, 1 on, -1 off
};
ReplayState& RS() {
  static ReplayState* s = new ReplayState();
  return *s;
}

uint32_t Predication(const uint8_t* image) {
  const uint32_t p = morvex::util::LoadBE32(image + kPredicationOffset);
  return p == 0 ? 0xFFFFFFFFu : p;
}

// `in` is a reference and ends just past the bytes read, so the pixel groups are found right
// behind the vertex groups. A mask with only its top two bits set copies 128 bytes to `base` in
// one run.
void ApplyGroups(uint8_t* image, const uint8_t*& in, uint32_t base, uint64_t mask) {
  ForEachGroupRun(mask, [&](uint32_t first, uint32_t count) {
    std::memcpy(image + base + 64 * first, in, 64 * count);
    in += 64 * count;
  });
}

// Groups the recording never wrote take the calling image's values.
void TakeUnwritten(uint8_t* image, const uint8_t* outer, uint32_t base, uint64_t written) {
  if (written == ~0ull) return;
  for (uint32_t g = 0; g < 64; ++g) {
    if (((written >> (63 - g)) & 1) == 0) std::memcpy(image + base + 64 * g, outer + base + 64 * g, 64);
  }
}

void Replay(const uint8_t* outer, const CapturedBuffers& map, uint32_t buffer, uint32_t depth, uint32_t predication) {
  if (depth > kMaxDepth) return;
  auto it = map.find(buffer);
  if (it == map.end() || !it->second) return;
  const HostCommandBuffer& b = *it->second;
  ReplayState& rs = RS();
  const uint64_t sequence = ++rs.counter;
  // All ones, so the first draw sees every constant group as changed.
  uint64_t changed_vs = ~0ull, changed_ps = ~0ull;
  const uint32_t saved = SetReplayPredicationLocked(predication);
  if (rs.chain_reuse == 0) rs.chain_reuse = quelm_norvi_chain_reuse_replays() ? 1 : -1;
  uint8_t* image = rs.images[depth];
  uint64_t previous_chain = 0, chunk_bits = 0;
  for (const Op& op : b.ops) {
    if (op.data_offset != kNoData && op.data_offset <= b.bytes.size()) {
      const uint8_t* in = b.bytes.data() + op.data_offset;
      // Must read in the order NewOp wrote: chunks ascending, then vertex groups, then pixel
      // groups, packed without gaps.
      for (uint32_t n = 0; n < kDeviceChunks; ++n) {
        if (((op.chunk_mask >> n) & 1) == 0) continue;
        std::memcpy(image + DeviceChunkOffset(n), in, DeviceChunkBytes(n));
        in += DeviceChunkBytes(n);
      }
      ApplyGroups(image, in, native::blk::kVsConstants, op.changed_vs);
      ApplyGroups(image, in, native::blk::kPsConstants, op.changed_ps);
    }
    // Clears, resolves and runs add their bits too, so the next draw learns of state that changed
    // between draws.
    chunk_bits |= op.chunk_mask;
    changed_vs |= op.changed_vs;
    changed_ps |= op.changed_ps;
    switch (op.kind) {
      case OpKind::Draw: {
        // A copy, so the shared op keeps its null data pointers and can be replayed again.
        DrawCall call = op.draw;
        if (op.vertex_offset != kNoData) call.up_vertices = b.bytes.data() + op.vertex_offset;
        if (op.index_offset != kNoData) call.up_indices = b.bytes.data() + op.index_offset;
        ReplayConstants constants;
        constants.outer_image = outer;
        constants.written_vs = op.written_vs;
        constants.written_ps = op.written_ps;
        constants.changed_vs = &changed_vs;
        constants.changed_ps = &changed_ps;
        constants.sequence = sequence;
        quelm::norvi_gpu::CountDrawSource(1);
        uint64_t chain = previous_chain;
        if (rs.chain_reuse > 0) {
          chain = NextChainSeq();
          g_chain_hint.sequence = chain;
          // A gap in the numbers means another draw took one in between, such as one in a nested
          // run; then all chunks count as changed.
          if (previous_chain != 0 && chain == previous_chain + 1) {
            g_chain_hint.chunks[0] = g_chain_hint.chunks[1] = 0;
            for (uint32_t n = 0; n < kDeviceChunks; ++n) {
              if (((chunk_bits >> n) & 1) == 0) continue;
              // Device chunk 46 becomes capture chunk 64, which is bit 0 of chunks[1].
              const uint32_t c = n + kCaptureChunkOfDeviceChunk0;
              g_chain_hint.chunks[c / 64] |= uint64_t{1} << (c % 64);
            }
          } else {
            g_chain_hint.chunks[0] = g_chain_hint.chunks[1] = ~0ull;
          }
          chunk_bits = 0;
        }
        DrawStateLocked(image, call, &constants);
        g_chain_hint = {};
        previous_chain = chain;
        break;
      }
      case OpKind::Clear:
        ClearStateLocked(image, op.flags, op.has_rect ? &op.rect : nullptr, op.colour, op.depth, op.stencil);
        break;
      case OpKind::Resolve:
        ResolveStateLocked(image, op.flags, op.has_rect ? &op.rect : nullptr, op.dest, op.has_dest_words ? op.dest_words : nullptr,
                           op.dest_x, op.dest_y, op.dest_level, op.dest_slice, op.has_colour ? op.colour : nullptr, op.depth,
                           op.stencil);
        break;
      case OpKind::Run: {
        // The nested replay takes this image as its calling state, so it must first be complete.
        TakeUnwritten(image, outer, native::blk::kVsConstants, op.written_vs);
        TakeUnwritten(image, outer, native::blk::kPsConstants, op.written_ps);
        // Nesting can only narrow the mask: 0xF outside and 0x3 in the image give 0x3, while 0 in
        // the image passes 0xF on.
        const uint32_t nested = Predication(image) & predication;
        Replay(image, map, op.nested, depth + 1, nested);
        break;
      }
    }
  }
  // The early returns come before the mask is set, so they have nothing to restore.
  SetReplayPredicationLocked(saved);
}

}  // namespace

void ReplayRunLocked(const ReplayRun& run, uint32_t command_buffer) {
  Replay(run.device, run.buffers, command_buffer, 0, Predication(run.device));
}

void QueueReplay(std::shared_ptr<ReplayRun> run, uint32_t command_buffer) {
  // The task owns the run, which keeps the captured buffers alive until the replay is done.
  render_thread::Queue([run = std::move(run), command_buffer] { ReplayRunLocked(*run, command_buffer); });
}

}  // namespace norvi::gpu
