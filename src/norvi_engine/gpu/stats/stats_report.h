// Renderer statistics report: the draw path's counters, the 10-second report, the in-run A/B switch and the resolve trace.
//
// Counters marked render-thread-only are bumped with a relaxed load and
// store; the others with an atomic add. The report takes each by exchange.
// The game-frame step runs on the title's thread that calls Swap, the
// render-frame step on the render thread, the GPU-frame step where a frame
// slot is waited for.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace quelm::norvi_gpu {

using Counter = std::atomic<uint64_t>;

extern Counter g_shared_reused, g_shared_uploaded;
extern Counter g_exact_checks, g_exact_bytes, g_exact_stale, g_exact_repeat, g_exact_repeat_bytes, g_exact_memo, g_exact_memo_bytes;
extern Counter g_kicks, g_fence_queries, g_late_stale, g_reserve_evicted;
extern Counter g_bool_draws, g_bool_generic, g_bool_built, g_tess_corners, g_tess_vertices;
extern Counter g_draw_sources[2];
extern Counter g_tex_nocards[2], g_tex_nocards_bytes[2];
extern Counter g_cards_clean, g_cards_clean_bytes, g_cards_dirty, g_cards_missed, g_tex_cards[4], g_tex_cards_bytes;
extern Counter g_kind_depth_only, g_kind_depth_plain, g_kind_nothing, g_kind_partial, g_depth_only_draws;
extern Counter g_words_viewed, g_words_copied, g_depth_float_sampled, g_resolves_drawn, g_resolves_skipped[2], g_words_lazy[3];
extern Counter g_pushed[4], g_ring_published, g_kick_submit[3], g_fetch_misaligned[2], g_exp_adjust[3];
extern Counter g_skin_once[8], g_skin_miss[6], g_fur_shells[2], g_header_differ[7], g_device_swizzle[2];
extern std::atomic<uint32_t> g_device_swizzle_frame;
extern Counter g_handover[6];
extern uint8_t g_trace_frame;

enum BoolSpecEvent : int { kBoolSpecDraw = 0, kBoolSpecGeneric = 1, kBoolSpecBuilt = 2 };

void CountSharedConstants(bool reused);
void CountExactCheck(uint64_t bytes, bool stale, bool repeat);
void CountExactMemoHit(uint64_t bytes);
void CountKick();
void CountFenceQuery();
void CountLateStale(uint64_t n);
void CountReserveEviction(uint64_t n);
void CountBoolSpec(BoolSpecEvent event);
void CountTessGrid(uint64_t corners, uint64_t vertices);
void CountDrawSource(int source);
void CountTextureNoCards(uint64_t bytes, int kind);
// Textures checked by store cards (kind 0..3; only reached with store cards on).
void CountTextureCards(uint64_t bytes, int kind);
// Store-card proofs of the stream cache (never reached while the title
// marks no cards).
void CountCards(uint64_t bytes, bool proven);
void CountCardsMissed(uint64_t bytes);
void CountDrawKind(bool depth_only, bool depth_plain, bool nothing, bool partial);
void CountDepthOnly();
void CountDepthWords(bool viewed);
void CountDepthFloatSampled();
void CountDrawnResolve();
void CountSkippedResolve(bool depth);
void CountLazyWords(int k);
void CountPushedConstants(uint64_t bytes, int k);
void CountRingPublished(uint64_t bytes);
void CountKickSubmit(int k);
void CountFetchAlignment(bool aligned);
void CountExpAdjust(int adjust);
void CountSkinOnce(unsigned k);
void CountSkinMiss(unsigned flags);
void CountFurShell(bool drawn);
void CountHeaderDescDiffer(unsigned flags);
void CountDeviceSwizzle(unsigned frame);
void CountHandOver(int k);

// The statistics steps.
void StatsGameFrame();
void StatsRenderThreadFrame(double ms);
void StatsGpuFrame(double ms);
void ResolveTraceFrameStart();

// The printed name of an A/B target ("none" for unknown ones).
const char* AbTargetName(int32_t target);

// Tests: the steady clock in nanoseconds (empty: the real one), and a
// fresh statistics record.
void SetStatsClockForTesting(std::function<uint64_t()> clock);
void ResetStatsForTesting();
uint64_t StatsNowNs();

}  // namespace quelm::norvi_gpu
