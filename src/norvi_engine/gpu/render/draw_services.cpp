// Small services around draws: chain sequence numbers, the recording's finish, tiles and replay predication.
#include "gpu/render/draw_services.h"

#include <atomic>
#include <vector>

#include "rex/cvar.h"

// The draw translation's keys.
REX_FLAG_BOOL(quelm_norvi_diag_no_stream_convert, false, "Quelm/Norvi",
              "Diagnostic: exported streams reach their draws through the CPU (no stream_convert_cs)")
REX_FLAG_STRING(quelm_norvi_diag_stream_dump_vs, "", "Quelm/Norvi",
                "Diagnostic: log the vertex streams of draws with this vertex shader (hex hash): guest and converted words of the first "
                "vertices ([streamdump], first 16 binds)")
REX_FLAG_INT32(quelm_norvi_diag_draw_log_s, 0, "Quelm/Norvi",
               "Diagnostic: this many seconds after the first draw, log every draw of the next two frames ([drawlog]: shaders, counts, "
               "target, state; 0 = off)")
REX_FLAG_STRING(quelm_norvi_diag_blend_skip_exclude, "", "Quelm/Norvi",
                "Diagnostic: pixel shader hashes (hex, comma separated) quelm_gpu_blend_skip leaves alone")
REX_FLAG_BOOL(quelm_norvi_inline_line_compare, true, "Quelm/Enhancements",
              "Norvi's renderer on deko3d: the pushed shared constants' 64-byte lines are compared with what the GPU holds by inline loads "
              "instead of a memcmp call per line (21 a draw). Off: memcmp")
REX_FLAG_BOOL(quelm_norvi_stream_mask, true, "Quelm/Enhancements",
              "Norvi's renderer: a draw's vertex streams are walked by the layout's mask of used streams instead of a check of all 16")
REX_FLAG_BOOL(quelm_norvi_texture_defaults_copy, true, "Quelm/Enhancements",
              "Norvi's renderer: a draw's default texture and sampler words are one copy of a block made once")
REX_FLAG_BOOL(quelm_norvi_fetch_slots_skip, true, "Quelm/Enhancements",
              "Norvi's renderer on deko3d: a draw without vertex fetches skips the compare of the shared constants' fetch slots when the "
              "last push had none either (both zero)")
REX_FLAG_BOOL(quelm_norvi_fetch_data_unread, true, "Quelm/Enhancements",
              "Norvi's renderer on deko3d: a draw whose shaders fetch nothing by address gets fetch data address and size 0 (they never "
              "read them) instead of a new allocation's, and no fetch binding")
REX_FLAG_BOOL(quelm_norvi_shared_partial_clear, true, "Quelm/Enhancements",
              "Norvi's renderer: a draw's shared constants are zeroed from the booleans on (848 of 1,360 bytes); the texture and sampler "
              "words before them are all written by FillTextures. Off: all zeroed")
REX_FLAG_BOOL(quelm_norvi_lean_diagnostics, true, "Quelm/Enhancements",
              "Norvi's renderer: the per-draw counts only the 10 s log lines read (the draw kinds, the fetch alignment census) are kept "
              "only while those lines are logged (log_level info or lower), and the draw and stream dumps' checks are made once instead "
              "of a call per draw")

namespace norvi::gpu {

namespace {
// Starts at 1, so the first number handed out is 2 and 0 stays "no chain".
std::atomic<uint64_t> g_chain_seq_counter{1};
// A copy of the rectangles last given to SetTilesLocked; empty before the first call and after a
// call with null or a count of 0.
std::vector<ClearRect> g_tiles;
// Starts at 0 and also moves when the new tiles equal the old ones, so an equal serial proves that
// no set came in between.
uint64_t g_tiles_serial = 0;
// Starts with all 32 bits set and is replaced as a whole, not merged bit by bit.
uint32_t g_replay_predication = 0xFFFFFFFFu;
}  // namespace

// fetch_add returns the value from before the addition, so the + 1 gives each caller the value it
// left in the counter. Relaxed order is enough: the atomic addition alone keeps numbers apart
// between threads, and no other data is published through it.
uint64_t NextChainSeq() { return g_chain_seq_counter.fetch_add(1, std::memory_order_relaxed) + 1; }

namespace detail {
void FinishRecordingLocked(VideoState&) {
  FlushVertexFillsLocked();
  FlushTextureFillsLocked();
}
}  // namespace detail

// The rectangles are copied, so the caller's array need not outlive the call.
void SetTilesLocked(const ClearRect* rects, uint32_t count) {
  // A null list counts as empty whatever the count says, which leaves assign the valid empty range
  // from null to null.
  if (rects == nullptr) count = 0;
  g_tiles.assign(rects, rects + count);
  g_tiles_serial += 1;
}
// Gives the live list, not a copy: the next SetTilesLocked may reallocate it, so pointers and
// iterators into it must not be kept across that call.
const std::vector<ClearRect>& TilesLocked() { return g_tiles; }
uint64_t TilesSerialLocked() { return g_tiles_serial; }

// Hands back the mask it replaces, so a caller can set one for a while and then restore the old
// one with a second call.
uint32_t SetReplayPredicationLocked(uint32_t mask) {
  const uint32_t previous = g_replay_predication;
  g_replay_predication = mask;
  return previous;
}
uint32_t ReplayPredicationLocked() { return g_replay_predication; }

}  // namespace norvi::gpu
