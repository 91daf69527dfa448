// Renderer tuning switches: the latched record, the A/B word, the enhancement gate and the accessors.
//
// g_latched is written once by LatchTuning (any thread; a once-guard makes
// concurrent first latches wait for one fill) and read without a lock after
// an acquire load of g_latched_ready. g_ab_off is written only by the render
// thread's statistics step and read anywhere.
#pragma once

#include <atomic>
#include <cstdint>

#include "rex/cvar.h"

#include "gpu/tuning_key_decls.inc"

extern "C" {
// The generated title code marks no store cards.
extern const uint8_t g_quelm_store_cards;
}

namespace quelm {

enum class EnhancementGroup : int32_t { kCpu = 0, kGpu = 1 };

// Whether a switch passes the gate; always false in this system.
bool EnhancementActive(EnhancementGroup group, bool value);

namespace norvi_gpu {

// Field order is fixed: the draw translation reads the fields by name.
struct LatchedTuning {
  uint8_t bool_spec;             // 0
  uint8_t tess_grid;             // 1
  uint8_t depth_only;            // 2
  uint8_t output_trim;           // 3
  uint8_t depth_words_view;      // 4
  uint8_t tess_spec;             // 5
  uint8_t alpha_spec;            // 6
  uint8_t draw_resolves;         // 7
  uint8_t resolve_skip;          // 8
  uint8_t depth_words_lazy;      // 9
  uint8_t depth_handover;        // 10
  uint8_t depth24;               // 11
  uint8_t push_constants;        // 12
  uint8_t kick_submit;           // 13
  uint8_t late_input;            // 14
  uint8_t ring_cleaner;          // 15
  uint8_t push_constants_verify; // 16
  uint8_t diag_gpu_shaders;      // 17
  uint8_t diag_trim_poison;      // 18
  uint8_t half_pixel_offset;     // 19
  uint8_t point_minmax_radius;   // 20
  uint8_t depth_words_stencil;   // 21
  uint8_t alpha_to_mask_test;    // 22
  uint8_t blend_skip;            // 23
  uint8_t exact_streams;         // 24
  uint8_t keep_gpu_written;      // 25
  uint8_t diag_poison_slots;     // 26
  uint8_t shared_dedupe;         // 27
  uint8_t queue_notify_idle;     // 28
  uint8_t neon_swap;             // 29
  uint8_t capture_pool;          // 30
  uint8_t push_point_only;       // 31
  uint8_t pipeline_memo;         // 32
  uint8_t cpu_memos;             // 33
  uint8_t store_cards;           // 34
  uint8_t store_cards_verify;    // 35
};
static_assert(sizeof(LatchedTuning) == 36, "one byte per latched switch");

extern LatchedTuning g_latched;
extern std::atomic<uint8_t> g_latched_ready;
extern std::atomic<int32_t> g_ab_off;

void LatchTuning();

// The latched record, latching first when needed.
inline const LatchedTuning& Latched() {
  if (g_latched_ready.load(std::memory_order_acquire) == 0) LatchTuning();
  return g_latched;
}

bool DeviceSwizzleOn();
bool StallPresentOn();
bool Deko3DBarrierLeanOn();
bool EarlyHoistOn();
bool EarlyZOn();
bool Gpr32On();
bool LightBranchOn();
bool SkinOnceOn();
bool NullPsOn();
int TxqMode();
int FurShellEvery();
int PortraitFurShellEvery();
int DiagBuildDelayMs();
uint64_t TextureReserveBytes();
uint64_t StreamCacheMaxBytes(uint64_t default_bytes);
uint64_t StreamCacheIdleFrames(uint64_t default_frames);
uint32_t UploadTrimResets(uint32_t default_resets, uint32_t n);
bool UploadCached();
bool EagerKicksOn();
bool RecordWorkerAbOn();
bool LatencyTrimOn();
bool Deko3DDepthCompressionOn();
bool Deko3DZcullOn();
bool Deko3DBarrierMergeOn();
bool Deko3DVsOutputsOn();
bool Deko3DUamPrmtOn();
int Deko3DUamFlags();
int Deko3DCompileCore();
int Deko3DCompilePriority();

}  // namespace norvi_gpu
}  // namespace quelm
