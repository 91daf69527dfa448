// Renderer statistics report: counters, the game, render and GPU frame steps, the report lines, A/B and the resolve trace.
#include "gpu/stats/stats_report.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <mutex>
#include <string>

#include "gpu/backend/render_thread.h"
#include "gpu/backend/video_state.h"
#include "gpu/draw_capture.h"
#include "gpu/draw_timing.h"
#include "gpu/record_proxy.h"
#include "gpu/runtime_exports.h"
#include "gpu/tuning.h"
#include "vulkan_ext.h"
#include "rex/latency.h"
#include "rex/logging.h"
#include "vblank/display_sync.h"

namespace quelm::norvi_gpu {

// Gathers the renderer's counters and writes them to the log as a report about every ten seconds.
// Code all over the renderer calls the small counting functions, which touch relaxed atomics and
// take no lock. Frame events from the game, render and GPU sides add to totals under one mutex,
// and the game-frame event writes the report when its window is long enough. Writing a line
// normally takes its counters back to zero, so a report covers what happened since the last. The
// same frame events drive an A/B comparison that switches one feature on and off in turn.
Counter g_shared_reused{0}, g_shared_uploaded{0};
Counter g_exact_checks{0}, g_exact_bytes{0}, g_exact_stale{0}, g_exact_repeat{0}, g_exact_repeat_bytes{0}, g_exact_memo{0},
    g_exact_memo_bytes{0};
Counter g_kicks{0}, g_fence_queries{0}, g_late_stale{0}, g_reserve_evicted{0};
Counter g_bool_draws{0}, g_bool_generic{0}, g_bool_built{0}, g_tess_corners{0}, g_tess_vertices{0};
// Index 0 counts immediate draws, index 1 draws replayed from recorded command buffers.
Counter g_draw_sources[2] = {};
// Index 0 is for hashes, index 1 for dynamic re-uploads, with the bytes under the same index.
Counter g_tex_nocards[2] = {}, g_tex_nocards_bytes[2] = {};
Counter g_cards_clean{0}, g_cards_clean_bytes{0}, g_cards_dirty{0}, g_cards_missed{0}, g_tex_cards[4] = {}, g_tex_cards_bytes{0};
Counter g_kind_depth_only{0}, g_kind_depth_plain{0}, g_kind_nothing{0}, g_kind_partial{0}, g_depth_only_draws{0};
// Skipped resolves are colour at 0 and depth at 1. The lazy words are resolves left without their
// words at 0, words written late at 1 and stale reads at 2.
Counter g_words_viewed{0}, g_words_copied{0}, g_depth_float_sampled{0}, g_resolves_drawn{0}, g_resolves_skipped[2] = {}, g_words_lazy[3] = {};
// The slots of g_pushed differ in unit: 0 and 1 hold bytes of float and shared constants, 2 holds
// draws and 3 holds draws that failed verification. For g_kick_submit, 0 is lists submitted at a
// kick, 1 is ranges cleaned by the cleaner thread and 2 by the render thread. The last two arrays
// keep their total at 0 and the cases after it.
Counter g_pushed[4] = {}, g_ring_published{0}, g_kick_submit[3] = {}, g_fetch_misaligned[2] = {}, g_exp_adjust[3] = {};
// In g_skin_once, 0 to 3 are fur draws that wrote, read, were skinned as before or found no room,
// and 4 to 7 are the same for other draws. The totals sit at 5 in g_skin_miss and at 6 in
// g_header_differ, with the causes below them.
Counter g_skin_once[8] = {}, g_skin_miss[6] = {}, g_fur_shells[2] = {}, g_header_differ[7] = {}, g_device_swizzle[2] = {};
// The frame number of the latest swizzle bind, used to count a frame once however many binds it
// has.
std::atomic<uint32_t> g_device_swizzle_frame{0};
Counter g_handover[6] = {};
uint8_t g_trace_frame = 0;

namespace {

// One writer (the render thread): no read-modify-write needed.
inline void Bump(Counter& c, uint64_t n = 1) { c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
// An atomic add, for counters that more than one thread may raise; two threads using Bump on the
// same counter could lose counts.
inline void Add(Counter& c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }
// Reads and clears in one step, so an Add that arrives at the same moment falls into this report
// or the next and is not lost.
inline uint64_t Take(Counter& c) { return c.exchange(0, std::memory_order_relaxed); }
inline double Mb(uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }
inline double Kb(uint64_t bytes) { return static_cast<double>(bytes) / 1024.0; }
// Gives 0 when nothing was counted, so a window without GPU frames prints 0.00 instead of dividing
// by zero.
inline double Avg(double sum, uint64_t n) { return n ? sum / static_cast<double>(n) : 0.0; }

struct Totals {
  uint64_t game_frames = 0, render_frames = 0, gpu_frames = 0;
  double render_ms = 0, gpu_ms = 0, seconds = 0;
};

// Guarded by its own mutex. The window feeds the ten-second report, while halves splits the same
// events by A/B side, with 1 printed as on and 0 as off. half is the side the game frame has
// chosen, and half_seen is the side the render thread saw at its last frame.
struct Stats {
  std::mutex mutex;
  uint64_t started = 0, window_start = 0, last_frame = 0, last_switch = 0;
  Totals window, halves[2];
  uint32_t half = 0;
  uint32_t half_seen = 0;
};
Stats g_stats;

// StatsGameFrame reads the clock while it holds the statistics mutex, so the order is statistics
// first, then clock. Code that takes both the other way round could deadlock.
std::mutex g_clock_mutex;
std::function<uint64_t()> g_clock;  // guarded by g_clock_mutex

spdlog::logger* Core() { return rex::GetLoggerRaw(rex::LogCore()); }
// Blocks that ask this before taking their counters leave them untouched when the level is
// filtered out. The counts then go on growing and appear in the first report that is let through.
bool Admits(spdlog::level::level_enum level) {
  spdlog::logger* l = Core();
  return l && l->should_log(level);
}
// A report line, with this file and line as its source location like every
// other log line.
#define REPORT_LINE(level, ...) REX_LOG(::rex::LogCore(), level, __VA_ARGS__)

// Example: 1200 frames in 20 s print as 60.00 fps. A side with no time yet prints 0.00 fps.
std::string HalfText(const Totals& t) {
  return fmt::format("{:.2f} fps, render thread {:.2f} ms a frame, GPU {:.2f} ms a frame ({:.0f} s)",
                     t.seconds > 0 ? static_cast<double>(t.game_frames) / t.seconds : 0.0, Avg(t.render_ms, t.render_frames),
                     Avg(t.gpu_ms, t.gpu_frames), t.seconds);
}

// Runs on the game-frame thread with the statistics mutex held, so the render and GPU frame events
// wait until it is done. That mutex is not recursive, so nothing called from here may enter those
// functions.
void WriteReport(Stats& s, double elapsed) {
  using spdlog::level::info;
  using spdlog::level::warn;
  const Totals& w = s.window;
  {
    // A draw counts as either uploaded or reused, so their sum is printed as the number of draws.
    const uint64_t uploaded = Take(g_shared_uploaded), reused = Take(g_shared_reused);
    const uint64_t checks = Take(g_exact_checks), bytes = Take(g_exact_bytes), repeat = Take(g_exact_repeat),
                   repeat_bytes = Take(g_exact_repeat_bytes), memo = Take(g_exact_memo), memo_bytes = Take(g_exact_memo_bytes);
    const uint64_t kicks = Take(g_kicks), fences = Take(g_fence_queries), stale = Take(g_exact_stale), late = Take(g_late_stale),
                   evicted = Take(g_reserve_evicted);
    const uint64_t bd = Take(g_bool_draws), bg = Take(g_bool_generic), bb = Take(g_bool_built), tv = Take(g_tess_vertices),
                   tc = Take(g_tess_corners);
    REPORT_LINE(info,
         "[norvi] {:.1f} s: {} game frames ({:.2f} fps), render thread busy {:.2f} ms a frame ({} frames), GPU {:.2f} ms a frame ({} "
         "frames); {} draws, SharedConstants reused by {} (quelm_norvi_shared_dedupe); cached streams: {} checks of {:.1f} MB ({} of "
         "them, {:.1f} MB, of a copy already checked in the frame; {} answered by the interval memo, {:.1f} MB not read again; {} "
         "kicks, {} fence queries), {} stale caught (quelm_norvi_exact_streams), {} found stale late; {} textures released under the "
         "reserve (quelm_norvi_memory_policy); specialised bools: {} draws, {} of them on the generic pipeline while theirs was "
         "built, {} pipelines built (quelm_gpu_bool_spec); tessellation: {} grid vertices for {} corners (quelm_gpu_tess_grid)",
         elapsed, w.game_frames, elapsed > 0 ? static_cast<double>(w.game_frames) / elapsed : 0.0, Avg(w.render_ms, w.render_frames),
         w.render_frames, Avg(w.gpu_ms, w.gpu_frames), w.gpu_frames, uploaded + reused, reused, checks, Mb(bytes), repeat,
         Mb(repeat_bytes), memo, Mb(memo_bytes), kicks, fences, stale, late, evicted, bd, bg, bb, tv, tc);
  }
  {
    // The megabytes are not measured but worked out as the immediate draws times the size of one
    // device image.
    const uint64_t s0 = Take(g_draw_sources[0]), s1 = Take(g_draw_sources[1]);
    REPORT_LINE(info, "[norvi] draw sources: {} immediate (a whole device copy each, {:.1f} MB), {} replayed from recorded command buffers (device deltas)",
         s0, Mb(s0 * norvi::gpu::kDeviceImageBytes), s1);
  }
  const std::string delta = norvi::gpu::SnapshotDeltaReport();
  if (!delta.empty()) REPORT_LINE(info, "[norvi] {}", delta);
  // The latched values are read only after the ready flag has been seen, so the report does not
  // look at them too early.
  if (g_latched_ready.load(std::memory_order_acquire) && !g_latched.store_cards && Admits(info)) {
    const uint64_t h = Take(g_tex_nocards[0]), hb = Take(g_tex_nocards_bytes[0]), d = Take(g_tex_nocards[1]),
                   db = Take(g_tex_nocards_bytes[1]);
    REPORT_LINE(info, "[norvi] textures without store cards: {} hashes ({:.2f} MB read), {} dynamic re-uploads ({:.2f} MB)", h, Mb(hb), d, Mb(db));
  }
  const int32_t target = quelm_norvi_ab_target();
  if (target != 0) {
    // Both sides are cleared after printing, so the line covers the time since the last report. If
    // a side lasts longer than a report window, the other can come out empty and print zeros.
    REPORT_LINE(info, "[norvi A/B] {} (target {}): on {}; off {}", AbTargetName(target), target, HalfText(s.halves[1]), HalfText(s.halves[0]));
    s.halves[0] = Totals{};
    s.halves[1] = Totals{};
  }
  // Adding a half before the cast rounds to the nearest second: 10.4 becomes 10 and 10.6 becomes
  // 11.
  record::Report(static_cast<int>(elapsed + 0.5));
  if (Admits(info)) {
    // The kinds overlap, as one draw may be counted under several of them, so they do not add up
    // to the number of draws.
    const uint64_t a = Take(g_kind_depth_only), b = Take(g_kind_depth_plain), c = Take(g_depth_only_draws), d = Take(g_kind_nothing),
                   e = Take(g_kind_partial);
    REPORT_LINE(info,
         "[norvi] draw kinds: {} depth-only ({} of them without alpha test or alpha to coverage, with a pixel shader; {} drawn without "
         "it, quelm_gpu_depth_only), {} writing nothing, {} writing part of a target's channels",
         a, b, c, d, e);
  }
  if (Admits(info)) {
    const uint64_t v = Take(g_words_viewed), cp = Take(g_words_copied), fs = Take(g_depth_float_sampled), rd = Take(g_resolves_drawn),
                   r0 = Take(g_resolves_skipped[0]), r1 = Take(g_resolves_skipped[1]), l0 = Take(g_words_lazy[0]),
                   l1 = Take(g_words_lazy[1]), l2 = Take(g_words_lazy[2]);
    REPORT_LINE(info,
         "[norvi] depth resolve words: {} binds through the resolve's own texture (quelm_gpu_depth_words_view), {} with the copy (made "
         "only when resolved since); {} binds of a depth resolve's float target; {} colour resolves drawn (quelm_deko3d_draw_resolves); "
         "resolves of an unchanged source not done again (quelm_norvi_resolve_skip): {} colour, {} depth; depth resolves without their "
         "words (quelm_norvi_depth_words_lazy): {}, words written late {}, read stale {}",
         v, cp, fs, rd, r0, r1, l0, l1, l2);
  }
  const LatchedTuning& latched = Latched();
  if (latched.push_constants && Admits(info)) {
    const uint64_t draws = Take(g_pushed[2]), fc = Take(g_pushed[0]), sc = Take(g_pushed[1]);
    std::string verify;
    // The mismatch count is taken only when verification is on, since otherwise the line has no
    // place for it.
    if (latched.push_constants_verify) verify = fmt::format("; verify: {} draws with a register the model got wrong", Take(g_pushed[3]));
    REPORT_LINE(info, "[norvi] pushed constants (quelm_deko3d_push_constants): {} draws, {:.1f} KB of float constants and {:.1f} KB of shared constants pushed{}",
         draws, Kb(fc), Kb(sc), verify);
  }
  const std::string latency = rex::latency::Report();
  REPORT_LINE(info, "[latency] {}; {}", latency.empty() ? std::string("no frame presented") : latency, norvi::gpu::render_thread::LateInputReport());
  const std::string trim = norvi::gpu::Video::LatencyTrimReport();
  if (!trim.empty()) REPORT_LINE(info, "[latency] {}", trim);
  if (const std::string display = quelm::display_sync::Report(); !display.empty()) REPORT_LINE(info, "[display] {}", display);
  if (Admits(info)) {
    const uint64_t pub = Take(g_ring_published), k1 = Take(g_kick_submit[1]), k2 = Take(g_kick_submit[2]), k0 = Take(g_kick_submit[0]);
    REPORT_LINE(info,
         "[norvi] upload ring: {:.1f} MB cleaned (render-thread proposal 23); ranges cleaned by the cleaner thread {}, by the render "
         "thread {}; command lists submitted at a kick {} (quelm_deko3d_kick_submit)",
         Mb(pub), k1, k2, k0);
  }
  // The total is taken first and the misaligned share only when there were draws. With no
  // misaligned draw there is no warning, but the total is still cleared for the next window.
  if (const uint64_t all = Take(g_fetch_misaligned[0]); all != 0) {
    if (const uint64_t off = Take(g_fetch_misaligned[1]); off != 0) {
      REPORT_LINE(warn, "[norvi] fetch data: {} of {} draws with an offset, slot or size off 16 bytes (the aw4 loads read the wrong words there)",
           off, all);
    }
  }
  // The total gates the line, so a window without any adjusted bind stays silent.
  if (const uint64_t n = Take(g_exp_adjust[0]); n != 0) {
    const uint64_t neg = Take(g_exp_adjust[1]), pos = Take(g_exp_adjust[2]);
    REPORT_LINE(warn,
         "[norvi] exponent adjust: {} texture binds with a fetch exponent adjust ({} negative, {} positive), which Norvi does not apply "
         "(the sampled values are 2^adjust too large or small)",
         n, neg, pos);
  }
  if (quelm_deko3d_skin_once()) {
    uint64_t o[8], m[6];
    for (int i = 0; i < 8; ++i) o[i] = Take(g_skin_once[i]);
    for (int i = 0; i < 6; ++i) m[i] = Take(g_skin_miss[i]);
    // The arguments follow the sentence and not the array: the miss total m[5] comes before its
    // causes m[0] to m[4].
    REPORT_LINE(info,
         "[norvi] skin once (quelm_deko3d_skin_once): {} fur draws skinned and wrote their rows, {} read them, {} skinned as before "
         "(not the part's first draw with the same inputs: none to read), {} without room; writes that missed a same-size entry {}: "
         "vertex data {}, bone data {}, indices {}, first vertex {}, shared constants {}; other skinned draws (shadow maps, depth "
         "only): {} wrote, {} read, {} as before, {} without room",
         o[0], o[1], o[2], o[3], m[5], m[0], m[1], m[2], m[3], m[4], o[4], o[5], o[6], o[7]);
  }
  if (quelm_norvi_fur_shells() > 1 || quelm_norvi_portrait_fur_shells() > 1) {
    const uint64_t drawn = Take(g_fur_shells[0]), not_drawn = Take(g_fur_shells[1]);
    REPORT_LINE(info, "[norvi] fur shells (quelm_norvi_fur_shells {}, portrait {}, not exact): {} drawn, {} not drawn", quelm_norvi_fur_shells(),
         quelm_norvi_portrait_fur_shells(), drawn, not_drawn);
  }
  if (const uint64_t n = Take(g_header_differ[6]); n != 0) {
    uint64_t d[6];
    for (int i = 0; i < 6; ++i) d[i] = Take(g_header_differ[i]);
    // Dwords 1 and 2 share the last number, so a bind that differs in both adds 2 to it.
    REPORT_LINE(info,
         "[flash] header vs device (same data): {} binds with other fields; by dword: 0 (signs, pitch, tiling) {}, 3 (swizzle, number "
         "format, exponent) {}, 4 (mip levels) {}, 5 (mips) {}, 1/2 {}",
         n, d[0], d[3], d[4], d[5], d[1] + d[2]);
  }
  if (const uint64_t n = Take(g_device_swizzle[0]); n != 0) {
    const uint64_t frames = Take(g_device_swizzle[1]);
    REPORT_LINE(info, "[flash] device swizzle: {} binds in {} frames whose texture header's swizzle differed from the device's; sampled through the {}'s (quelm_norvi_device_swizzle)",
         n, frames, quelm_norvi_device_swizzle() ? "device" : "header");
  }
  if (Latched().depth_handover && Admits(info)) {
    uint64_t h[6];
    for (int i = 0; i < 6; ++i) h[i] = Take(g_handover[i]);
    REPORT_LINE(info,
         "[norvi] depth hand-over (quelm_deko3d_depth_handover): {} resolves not drawn, {} binds of a target's image, {} images taken "
         "at a whole clear; {} drawn after all ({} from a taken image); {} lost",
         h[0], h[1], h[2], h[3], h[4], h[5]);
  }
}

}  // namespace

// Time in nanoseconds, from the steady clock unless a test has installed its own. Only differences
// between two values mean anything.
uint64_t StatsNowNs() {
  {
    std::lock_guard<std::mutex> lock(g_clock_mutex);
    // The test clock is called with the clock mutex held, so it must not call StatsNowNs or
    // SetStatsClockForTesting itself.
    if (g_clock) return g_clock();
  }
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

void SetStatsClockForTesting(std::function<uint64_t()> clock) {
  std::lock_guard<std::mutex> lock(g_clock_mutex);
  g_clock = std::move(clock);
}

// Resets the frame totals and the A/B state, but not the event counters or an installed clock.
// With the start time at 0, the next game frame is treated as the first.
void ResetStatsForTesting() {
  std::lock_guard<std::mutex> lock(g_stats.mutex);
  g_stats.started = g_stats.window_start = g_stats.last_frame = g_stats.last_switch = 0;
  g_stats.window = Totals{};
  g_stats.halves[0] = g_stats.halves[1] = Totals{};
  g_stats.half = g_stats.half_seen = 0;
  g_ab_off.store(0, std::memory_order_relaxed);
}

// The position in the list is the target number, so a retired target keeps its place as a "none"
// entry; removing it would shift the numbers after it.
const char* AbTargetName(int32_t target) {
  static const char* const kNames[] = {"none",
                                       "quelm_norvi_precise_barriers",
                                       "render thread pin (quelm_ring_core)",
                                       "quelm_norvi_shared_dedupe",
                                       "quelm_norvi_push_point_only",
                                       "quelm_norvi_capture_pool",
                                       "quelm_norvi_exact_streams",
                                       "quelm_gpu_bool_spec",
                                       "quelm_gpu_blend_skip",
                                       "quelm_gpu_tess_grid",
                                       "none",
                                       "quelm_gpu_depth_only",
                                       "quelm_gpu_output_trim",
                                       "quelm_gpu_depth_words_view",
                                       "quelm_norvi_record_worker",
                                       "quelm_deko3d_light_branch",
                                       "quelm_deko3d_gpr32",
                                       "quelm_deko3d_skin_once",
                                       "quelm_deko3d_eager_kicks",
                                       "none (the GPU-queue late input, removed)"};
  // A new name needs this count and the upper bound in the next line raised together, or the new
  // target would still read as "none".
  static_assert(std::size(kNames) == 20);
  return target >= 1 && target <= 19 ? kNames[target] : "none";
}

// Counts a game frame, alternates the A/B side when its time is up, and writes the report once the
// window reaches ten seconds. It is the one place where a window closes, so without game frames no
// report appears.
void StatsGameFrame() {
  std::lock_guard<std::mutex> lock(g_stats.mutex);
  Stats& s = g_stats;
  const uint64_t now = StatsNowNs();
  // The first call only sets the starting times. Frames are counted as intervals: 601 calls over
  // 10 s are 600 frames, or 60 fps.
  if (s.started == 0) {
    s.started = s.window_start = s.last_frame = s.last_switch = now;
    return;
  }
  s.window.game_frames += 1;
  s.halves[s.half].game_frames += 1;
  // The interval that has just ended goes to the side that was current during it, so this has to
  // come before the switch below.
  s.halves[s.half].seconds += static_cast<double>(now - s.last_frame) / 1e9;
  s.last_frame = now;
  if (quelm_norvi_ab_target() != 0 && static_cast<double>(now - s.last_switch) / 1e9 >= static_cast<double>(quelm_norvi_ab_s())) {
    // Flips between 0 and 1. The render thread notices at its next frame and applies the change
    // there.
    s.half ^= 1u;
    s.last_switch = now;
  }
  const double elapsed = static_cast<double>(now - s.window_start) / 1e9;
  // The report comes with the first frame at or after ten seconds, so the real elapsed time is
  // passed on and used for the rates.
  if (elapsed < 10.0) return;
  WriteReport(s, elapsed);
  quelm::CodegenChecksReport(static_cast<int>(elapsed + 0.5));
  // Needs the window's render frame count, so the window may be cleared only after this call.
  morvex::norvi_timing::Report(elapsed, s.window.render_frames);
  s.window = Totals{};
  s.window_start = now;
}

// Adds a render-thread frame and applies an A/B switch made by the game frame. The state is copied
// under the lock and acted on after its release, so the switch takes effect between two render
// frames.
void StatsRenderThreadFrame(double ms) {
  uint32_t half = 0, seen = 0;
  int32_t target = 0;
  {
    std::lock_guard<std::mutex> lock(g_stats.mutex);
    Stats& s = g_stats;
    s.window.render_frames += 1;
    s.window.render_ms += ms;
    s.halves[s.half].render_frames += 1;
    s.halves[s.half].render_ms += ms;
    // The side seen last time has to be read before it is overwritten below; the difference
    // between the two is what shows a switch.
    seen = s.half_seen;
    half = s.half;
    s.half_seen = half;
    target = quelm_norvi_ab_target();
  }
  if (target == 0) {
    // A target cleared at run time switches nothing off any more.
    if (g_ab_off.load(std::memory_order_relaxed) != 0) g_ab_off.store(0, std::memory_order_relaxed);
    return;
  }
  // Nothing is applied unless the side changed since the previous render frame.
  if (half == seen) return;
  // Holds the number of the target being switched off, or 0 when none is. On side 1 the feature
  // runs, so the value is 0; on side 0 with target 9 it becomes 9.
  g_ab_off.store(half == 1 ? 0 : target, std::memory_order_relaxed);
  // Precise barriers are a setting of the render layer and so need a call of their own. The on
  // side brings back the answer from device creation, which may itself be false.
  if (target == 1) plume::SetVulkanPreciseBarriers(half == 1 && PreciseBarriersAnswer());
}

void StatsGpuFrame(double ms) {
  std::lock_guard<std::mutex> lock(g_stats.mutex);
  g_stats.window.gpu_frames += 1;
  g_stats.window.gpu_ms += ms;
  g_stats.halves[g_stats.half].gpu_frames += 1;
  g_stats.halves[g_stats.half].gpu_ms += ms;
}

// Called at the start of a frame, it marks one whole frame for tracing: the call that sets
// g_trace_frame opens the trace and the next call closes it.
void ResolveTraceFrameStart() {
  static uint64_t last_start = 0;  // render thread only
  static bool started_once = false;
  if (!quelm_norvi_diag_resolve_trace()) {
    g_trace_frame = 0;
    return;
  }
  // Returns after closing, so two frames in a row are never both traced.
  if (g_trace_frame) {
    g_trace_frame = 0;
    REPORT_LINE(spdlog::level::info, "[trace] frame end");
    return;
  }
  const uint64_t now = StatsNowNs();
  // The first trace starts at once because of started_once. Later ones wait until 30 s have passed
  // since the start of the previous one.
  if (!started_once || now - last_start >= 30ull * 1000000000ull) {
    started_once = true;
    last_start = now;
    g_trace_frame = 1;
    REPORT_LINE(spdlog::level::info, "[trace] frame start");
  }
}

void CountSharedConstants(bool reused) { Bump(reused ? g_shared_reused : g_shared_uploaded); }
void CountExactCheck(uint64_t bytes, bool stale, bool repeat) {
  Bump(g_exact_checks);
  Bump(g_exact_bytes, bytes);
  if (stale) Bump(g_exact_stale);
  // Repeated checks are counted within the totals above and not beside them: of 10 checks with 4
  // repeats, the report shows 10 and 4.
  if (repeat) {
    Bump(g_exact_repeat);
    Bump(g_exact_repeat_bytes, bytes);
  }
}
void CountExactMemoHit(uint64_t bytes) {
  Bump(g_exact_memo);
  Bump(g_exact_memo_bytes, bytes);
}
void CountKick() { Add(g_kicks); }
void CountFenceQuery() { Add(g_fence_queries); }
void CountLateStale(uint64_t n) { Add(g_late_stale, n); }
void CountReserveEviction(uint64_t n) { Add(g_reserve_evicted, n); }
// Any event other than a draw or a generic draw counts as a pipeline built, so a new event kind
// would need its own case here.
void CountBoolSpec(BoolSpecEvent e) { Bump(e == kBoolSpecDraw ? g_bool_draws : e == kBoolSpecGeneric ? g_bool_generic : g_bool_built); }
void CountTessGrid(uint64_t corners, uint64_t vertices) {
  Bump(g_tess_corners, corners);
  Bump(g_tess_vertices, vertices);
}
// A source other than 0 or 1 is ignored, which keeps the index inside the two-slot array.
void CountDrawSource(int source) {
  if (source == 0 || source == 1) Bump(g_draw_sources[source]);
}
void CountTextureNoCards(uint64_t bytes, int kind) {
  if (kind != 0 && kind != 1) return;
  Bump(g_tex_nocards[kind]);
  Bump(g_tex_nocards_bytes[kind], bytes);
}
void CountTextureCards(uint64_t bytes, int kind) {
  if (kind < 0 || kind > 3) return;
  Bump(g_tex_cards[kind]);
  Bump(g_tex_cards_bytes, bytes);
}
void CountCards(uint64_t bytes, bool proven) {
  if (proven) {
    Bump(g_cards_clean);
    Bump(g_cards_clean_bytes, bytes);
  } else {
    Bump(g_cards_dirty);
  }
}
void CountCardsMissed(uint64_t) { Bump(g_cards_missed); }
void CountDrawKind(bool depth_only, bool depth_plain, bool nothing, bool partial) {
  if (depth_only) Bump(g_kind_depth_only);
  if (depth_plain) Bump(g_kind_depth_plain);
  if (nothing) Bump(g_kind_nothing);
  if (partial) Bump(g_kind_partial);
}
void CountDepthOnly() { Add(g_depth_only_draws); }
void CountDepthWords(bool viewed) { Add(viewed ? g_words_viewed : g_words_copied); }
void CountDepthFloatSampled() { Bump(g_depth_float_sampled); }
void CountDrawnResolve() { Add(g_resolves_drawn); }
void CountSkippedResolve(bool depth) { Add(g_resolves_skipped[depth ? 1 : 0]); }
void CountLazyWords(int k) {
  if (k >= 0 && k < 3) Add(g_words_lazy[k]);
}
// The amount is in bytes for k 0 and 1 but a number of draws for k 2 and 3, as the report reads
// them.
void CountPushedConstants(uint64_t bytes, int k) {
  if (k >= 0 && k < 4) Bump(g_pushed[k], bytes);
}
void CountRingPublished(uint64_t bytes) { Bump(g_ring_published, bytes); }
void CountKickSubmit(int k) {
  if (k >= 0 && k < 3) Bump(g_kick_submit[k]);
}
// Aligned draws count as well, so that the warning can give the misaligned ones as a share of the
// total.
void CountFetchAlignment(bool aligned) {
  Add(g_fetch_misaligned[0]);
  if (!aligned) Add(g_fetch_misaligned[1]);
}
void CountExpAdjust(int adjust) {
  // An adjust of 0 would land in the positive count, so this is meant for binds that do have one.
  Add(g_exp_adjust[0]);
  Add(g_exp_adjust[adjust < 0 ? 1 : 2]);
}
// An index past 7 wraps round, so 9 counts as 1, where most of the other counting functions ignore
// an index out of range.
void CountSkinOnce(unsigned k) { Add(g_skin_once[k % 8]); }
// Bits 0 to 4 name the inputs that differed. Flags of 5 raise causes 0 and 2 and the total once,
// so the causes can add up to more than the misses.
void CountSkinMiss(unsigned flags) {
  for (int b = 0; b < 5; ++b) {
    if (flags & (1u << b)) Add(g_skin_miss[b]);
  }
  Add(g_skin_miss[5]);
}
void CountFurShell(bool drawn) { Add(g_fur_shells[drawn ? 0 : 1]); }
// Bit b stands for dword b of the header, and the total rises once per call, whatever the number
// of bits set.
void CountHeaderDescDiffer(unsigned flags) {
  Add(g_header_differ[6]);
  for (int b = 0; b < 6; ++b) {
    if (flags & (1u << b)) Add(g_header_differ[b]);
  }
}
void CountDeviceSwizzle(unsigned frame) {
  Add(g_device_swizzle[0]);
  // The exchange stores the new frame and returns the old one in a single step, so one caller
  // alone sees the change. Binds in frames 5, 5 and 6 count as three binds in two frames.
  if (g_device_swizzle_frame.exchange(frame) != frame) Add(g_device_swizzle[1]);
}
// The index picks the event in the order of the depth hand-over line; values outside 0 to 5 are
// dropped.
void CountHandOver(int k) {
  if (k >= 0 && k < 6) Bump(g_handover[k]);
}

}  // namespace quelm::norvi_gpu
