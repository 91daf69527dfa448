// Renderer tuning switches: the tuning latch, the enhancement gate and the accessors.
#include "gpu/tuning.h"

#include <algorithm>
#include <mutex>

#include "gpu/backend/render_interface.h"

extern "C" {
// A namespace-scope const has internal linkage unless declared extern first, so this declaration
// must precede the definition for other translation units to link to it.
extern const uint8_t g_quelm_store_cards;
// Zero makes Fill latch both store_cards and store_cards_verify as 0, whatever their keys say.
const uint8_t g_quelm_store_cards = 0;
}

namespace quelm {

// Both arguments are ignored, so each field or accessor that goes through GateGpu or GateCpu comes
// out false even with its key on.
__attribute__((visibility("default"))) bool EnhancementActive(EnhancementGroup, bool) { return false; }

namespace norvi_gpu {

LatchedTuning g_latched{};
std::atomic<uint8_t> g_latched_ready{0};
// 0 matches neither of the numbers tested below (14 and 18), so it switches nothing off here.
std::atomic<int32_t> g_ab_off{0};

namespace {

bool GateGpu(bool v) { return EnhancementActive(EnhancementGroup::kGpu, v); }
bool GateCpu(bool v) { return EnhancementActive(EnhancementGroup::kCpu, v); }

// Reads the keys once into a local record and copies it out whole. A key changed afterwards has no
// effect on the latched fields, unlike the accessors below, which read their keys on each call.
void Fill() {
  // On D3D12, bool_spec, output_trim and blend_skip are forced off before their keys are read.
  const bool d3d12 = norvi::gpu::detail::LatchBackend() == norvi::gpu::Backend::kD3D12;
  LatchedTuning t{};
  t.bool_spec = !d3d12 && GateGpu(quelm_gpu_bool_spec());
  t.tess_grid = GateGpu(quelm_gpu_tess_grid());
  t.depth_only = GateGpu(quelm_gpu_depth_only());
  t.output_trim = !d3d12 && GateGpu(quelm_gpu_output_trim());
  t.depth_words_view = GateGpu(quelm_gpu_depth_words_view());
  t.tess_spec = quelm_deko3d_tess_spec();
  t.alpha_spec = quelm_deko3d_alpha_spec();
  t.draw_resolves = quelm_deko3d_draw_resolves();
  t.resolve_skip = quelm_norvi_resolve_skip();
  t.depth_words_lazy = quelm_norvi_depth_words_lazy();
  t.depth_handover = quelm_deko3d_depth_handover();
  t.depth24 = quelm_deko3d_depth24();
  t.push_constants = quelm_deko3d_push_constants();
  t.kick_submit = quelm_deko3d_kick_submit();
  t.late_input = quelm_late_input();
  t.ring_cleaner = quelm_deko3d_ring_cleaner();
  t.push_constants_verify = quelm_deko3d_push_constants_verify();
  t.diag_gpu_shaders = quelm_norvi_diag_gpu_shaders();
  t.diag_trim_poison = quelm_norvi_diag_trim_poison();
  t.half_pixel_offset = quelm_norvi_half_pixel_offset();
  t.point_minmax_radius = quelm_norvi_point_minmax_radius();
  t.depth_words_stencil = quelm_norvi_depth_words_stencil();
  t.alpha_to_mask_test = quelm_norvi_alpha_to_mask_test();
  // Needs two separate keys as well as the gate: either key alone can turn it off.
  t.blend_skip = !d3d12 && quelm_norvi_blend_skip() && GateGpu(quelm_gpu_blend_skip());
  t.exact_streams = quelm_norvi_exact_streams();
  t.keep_gpu_written = quelm_norvi_keep_gpu_written();
  t.diag_poison_slots = quelm_norvi_diag_poison_slots();
  t.shared_dedupe = GateCpu(quelm_norvi_shared_dedupe());
  t.queue_notify_idle = GateCpu(quelm_norvi_queue_notify_idle());
  t.neon_swap = GateCpu(quelm_norvi_neon_swap());
  t.capture_pool = GateCpu(quelm_norvi_capture_pool());
  t.push_point_only = GateCpu(quelm_norvi_push_point_only());
  t.pipeline_memo = quelm_norvi_pipeline_memo();
  t.cpu_memos = quelm_norvi_cpu_memos();
  t.store_cards = quelm_norvi_store_cards() && g_quelm_store_cards != 0;
  // Reads the field set just above, so the order matters: verification can't be on while
  // store_cards is off.
  t.store_cards_verify = t.store_cards && quelm_norvi_store_cards_verify();
  g_latched = t;
}

}  // namespace

void LatchTuning() {
  // A once-guard: a second first latch waits instead of writing the record
  // while a reader that saw the flag reads it.
  static std::once_flag once;
  std::call_once(once, [] {
    Fill();
    // Must follow Fill: the release store pairs with the acquire load in Latched(), so a reader
    // that sees 1 also sees the finished record.
    g_latched_ready.store(1, std::memory_order_release);
  });
}

bool DeviceSwizzleOn() { return quelm_norvi_device_swizzle(); }
bool StallPresentOn() { return quelm_norvi_stall_present(); }
bool Deko3DBarrierLeanOn() { return quelm_deko3d_barrier_lean(); }
bool EarlyHoistOn() { return quelm_deko3d_early_hoist(); }
bool EarlyZOn() { return quelm_deko3d_early_z(); }
bool Gpr32On() { return quelm_deko3d_gpr32(); }
bool LightBranchOn() { return quelm_deko3d_light_branch(); }
bool SkinOnceOn() { return quelm_deko3d_skin_once(); }
bool NullPsOn() { return quelm_norvi_diag_null_ps(); }
// The verify key wins: with both keys on the mode is 2, with only the constants key 1, with
// neither 0.
int TxqMode() { return quelm_deko3d_txq_verify() ? 2 : (quelm_deko3d_txq_constants() ? 1 : 0); }
int FurShellEvery() { return quelm_norvi_fur_shells(); }
int PortraitFurShellEvery() { return quelm_norvi_portrait_fur_shells(); }
int DiagBuildDelayMs() { return quelm_norvi_diag_build_delay_ms(); }

uint64_t TextureReserveBytes() {
  // Widened to 64 bits before the multiply, since 4096 MB is already 4294967296 bytes and would
  // wrap in 32. With the memory policy off the reserve is 0, while the next two accessors return
  // the caller's default.
  return quelm_norvi_memory_policy() ? static_cast<uint64_t>(quelm_norvi_textures_reserve_mb()) * 1048576ull : 0;
}
uint64_t StreamCacheMaxBytes(uint64_t d) {
  return quelm_norvi_memory_policy() ? static_cast<uint64_t>(quelm_norvi_stream_cache_mb()) * 1048576ull : d;
}
uint64_t StreamCacheIdleFrames(uint64_t d) {
  // Seconds become frames at 30 per second: a key of 10 gives 300 frames.
  return quelm_norvi_memory_policy() ? static_cast<uint64_t>(quelm_norvi_stream_cache_idle_s()) * 30ull : d;
}
uint32_t UploadTrimResets(uint32_t d, uint32_t n) {
  if (!quelm_norvi_memory_policy()) return d;
  // The inner max prevents a division by zero when n is 0; the outer one keeps the result at least
  // 1. For example, 120 frames with n = 3 give 40, and 2 frames with n = 3 give 1 instead of 0.
  return std::max(1u, static_cast<uint32_t>(quelm_norvi_upload_trim_frames()) / std::max(1u, n));
}
bool UploadCached() { return false; }
// The A/B word is read on each call, so the answer can change in mid-run; relaxed order is enough
// because no other data depends on it.
bool EagerKicksOn() { return quelm_deko3d_eager_kicks() && g_ab_off.load(std::memory_order_relaxed) != 18; }
bool RecordWorkerAbOn() { return g_ab_off.load(std::memory_order_relaxed) != 14; }
bool LatencyTrimOn() { return GateGpu(quelm_deko3d_latency_trim()); }
bool Deko3DDepthCompressionOn() { return quelm_deko3d_depth_compression(); }
bool Deko3DZcullOn() { return quelm_deko3d_zcull(); }
bool Deko3DBarrierMergeOn() { return quelm_deko3d_barrier_merge(); }
bool Deko3DVsOutputsOn() { return quelm_deko3d_vs_outputs(); }
bool Deko3DUamPrmtOn() { return quelm_deko3d_uam_prmt(); }
// A bit mask: GVN is bit 0 and uniform branches bit 1, so both keys together give 3.
int Deko3DUamFlags() { return (quelm_deko3d_uam_gvn() ? 1 : 0) | (quelm_deko3d_uam_uniform_branches() ? 2 : 0); }
int Deko3DCompileCore() { return quelm_background_compile_core(); }
int Deko3DCompilePriority() { return quelm_deko3d_compile_priority(); }

}  // namespace norvi_gpu
}  // namespace quelm
