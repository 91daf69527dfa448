// Draw timing and the rectangle-list fallback switch.
#include "gpu/draw_timing.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "rex/cvar.h"
#include "rex/logging.h"

// Both flags are read once, by RectFallbackPlain and On, so a value set after the first query has
// no effect in that run.
REX_FLAG_STRING(norvi_rect_fallback, "tess", "Morvex/Norvi",
                "Without geometry shaders: rectangle lists by 'tess' (tessellation) or 'plain' (one triangle each, a wrong picture; for timing only)",
                ::rex::cvar::FlagRegistrar::lifecycle(0))
REX_FLAG_BOOL(norvi_draw_timing, false, "Morvex/Norvi",
              "Dev: time Norvi's per-draw work, binds, draw commands and submits (a 10 s log line)",
              ::rex::cvar::FlagRegistrar::lifecycle(0))

namespace morvex::norvi_timing {
namespace {
// Report exchanges each total with zero, so an event is counted in exactly one report, but the
// totals are not taken as one snapshot.
std::atomic<uint64_t> g_draws{0}, g_rects{0}, g_tess{0}, g_binds{0};
// Both arrays are indexed by the value of Part; a new enumerator needs longer arrays, a higher
// bound in Add and another term in Report.
std::atomic<uint64_t> g_time[4] = {};
std::atomic<uint64_t> g_count[4] = {};
}  // namespace

// Only differences between two readings mean anything, since the steady clock's epoch is
// arbitrary; it never runs backwards, so the unsigned subtraction in Scope cannot wrap.
uint64_t SteadyNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

bool RectFallbackPlain() {
  // Any value other than exactly "plain", a misspelling included, counts as tessellation.
  static const bool plain = norvi_rect_fallback() == "plain";
  return plain;
}

bool On() {
  static const bool on = norvi_draw_timing();
  return on;
}

// Does not ask On() itself; Scope has done so already. Relaxed order is enough because no other
// data is published through these counters.
void Add(Part part, uint64_t ns) {
  const auto i = static_cast<uint32_t>(part);
  if (i >= 4) return;
  g_time[i].fetch_add(ns, std::memory_order_relaxed);
  g_count[i].fetch_add(1, std::memory_order_relaxed);
}

void CountDraw(bool rect_list, bool tessellated) {
  if (!On()) return;
  g_draws.fetch_add(1, std::memory_order_relaxed);
  if (rect_list) {
    g_rects.fetch_add(1, std::memory_order_relaxed);
    // Counted inside the rectangle-list branch because the log line gives tessellated draws as a
    // part of the rectangle lists.
    if (tessellated) g_tess.fetch_add(1, std::memory_order_relaxed);
  }
}

void CountBind() {
  if (On()) g_binds.fetch_add(1, std::memory_order_relaxed);
}

void Report(double seconds, uint64_t render_frames) {
  if (!On()) return;
  // With no frames the divisor is 1, so the line shows plain totals instead of infinities.
  const double frames = render_frames ? static_cast<double>(render_frames) : 1.0;
  uint64_t t[4], c[4];
  for (int i = 0; i < 4; ++i) {
    t[i] = g_time[i].exchange(0, std::memory_order_relaxed);
    c[i] = g_count[i].exchange(0, std::memory_order_relaxed);
  }
  const double draws = static_cast<double>(g_draws.exchange(0));
  const double rects = static_cast<double>(g_rects.exchange(0));
  const double tess = static_cast<double>(g_tess.exchange(0));
  const double binds = static_cast<double>(g_binds.exchange(0));
  // Nanoseconds become milliseconds per frame: 30,000,000 ns over 10 frames prints as 3.00 ms.
  REX_INFO(rex::LogCore(),
           "[norvi] draw timing ({:.1f} s, rect fallback {}): per render frame {:.2f} ms in draws ({:.0f} draws, {:.0f} rectangle lists, "
           "{:.0f} of them tessellated), {:.2f} ms pipeline binds ({:.0f} binds), {:.2f} ms draw commands, {:.2f} ms submits ({:.1f} submits)",
           seconds, RectFallbackPlain() ? "plain" : "tess", t[0] / 1e6 / frames, draws / frames, rects / frames, tess / frames,
           t[1] / 1e6 / frames, binds / frames, t[2] / 1e6 / frames, t[3] / 1e6 / frames, c[3] / frames);
}

// The answer is kept in on_ so that the destructor adds time only when a start was taken; with
// timing off, neither end reads the clock.
Scope::Scope(Part part) : part_(static_cast<uint32_t>(part)), on_(On()) {
  if (on_) start_ = SteadyNs();
}
Scope::~Scope() {
  if (on_) Add(static_cast<Part>(part_), SteadyNs() - start_);
}

}  // namespace morvex::norvi_timing
