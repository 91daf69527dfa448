// GPU profile and memory report.
#include "gpu/backend/gpu_profile.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "gpu/backend/render_interface.h"
#include "gpu/backend/video_state.h"
#include "gpu/render/draw_translation.h"
#include "gpu/d3d/command_recording.h"
#include "gpu/render/surfaces.h"
#include "gpu/render/textures.h"
#include "gpu/tuning.h"
#include "rex/cvar.h"
#include "rex/logging.h"

// Measures how long the GPU spends on each kind of work, and separately logs how much memory the
// renderer holds. Timestamps cut each command list into stretches: BeginList writes the first,
// Mark one at a change of label, EndList the last. After the slot's fence has been waited for,
// Collect adds each stretch to the label it began with, logs averages at the set interval and
// readies the slot for its next frame. Label numbers index the totals and draw counts. The profile
// relies on the renderer state mutex, while the memory report keeps its clock and text under its
// own.
REX_FLAG_DOUBLE(norvi_gpu_profile, 0.0, "Trindelvox/Debug",
                "Every this many seconds, log the GPU's time per frame by kind of work (draws per target, resolves, mip levels, present). 0 = off.")
REX_FLAG_DOUBLE(norvi_memory_report, 30.0, "Trindelvox/Debug",
                "Seconds between memory reports in the log (process, GPU and the renderer's pools); 0 turns them off.")

namespace norvi::gpu {
namespace gpu_profile {

// Follows the timed flag of the slot being recorded, refreshed at each BeginList.
bool g_recording_timed = false;

namespace {
constexpr uint32_t kQueries = 2048;

struct Slot {
  std::unique_ptr<plume::RenderQueryPool> pool;
  // Set by the frame's first list and cleared by Collect, so lists opened later in the frame
  // continue the same run of queries.
  bool begun = false;
  bool timed = false;
  uint32_t count = 0;
  // Number of the current list within the frame; it keeps the gap between two lists from being
  // counted as work.
  uint32_t list = 0;
  uint32_t last = 0;
  // labels[i] names the work that starts at query i, and lists[i] the list it was written in.
  uint32_t labels[kQueries] = {};
  uint32_t lists[kQueries] = {};
};

// All under the renderer state mutex.
struct Profile {
  // A label's id is its index here, so the two reserved names must match the ids map below. The
  // first new label gets 2.
  std::vector<std::string> names{"(list end)", "other"};
  std::unordered_map<std::string, uint32_t> ids{{"(list end)", 0}, {"other", 1}};
  Slot slots[2];
  std::vector<uint64_t> totals;
  std::vector<uint64_t> draws;
  uint64_t frames = 0;
  std::chrono::steady_clock::time_point last_report = std::chrono::steady_clock::now();
  uint32_t frame_starts = 0;
  std::string last_text;
};

Profile& P() {
  // Never freed, so it stays valid while other statics are destroyed at exit.
  static Profile* p = new Profile();
  return *p;
}
}  // namespace

uint32_t Label(std::string_view text) {
  Profile& p = P();
  auto it = p.ids.find(std::string(text));
  if (it != p.ids.end()) return it->second;
  const uint32_t id = static_cast<uint32_t>(p.names.size());
  p.names.emplace_back(text);
  p.ids.emplace(std::string(text), id);
  return id;
}

// The view points into the names vector: use it before another Label call can make that vector
// grow.
std::string_view Name(uint32_t id) {
  Profile& p = P();
  return id < p.names.size() ? std::string_view(p.names[id]) : std::string_view("?");
}

void BeginList(VideoState& s) {
  Profile& p = P();
  Slot& sl = p.slots[s.slot];
  // Whether to time is decided once per frame of the slot, so a changed setting takes effect with
  // the slot's next frame.
  if (!sl.begun) {
    sl.begun = true;
    sl.count = 0;
    sl.list = 0;
    if (norvi_gpu_profile() > 0) {
      sl.timed = s.device->getCapabilities().timestampQuery;
      if (sl.timed && quelm_norvi_diag_gpu_shaders()) {
        const uint32_t v = p.frame_starts++;
        // With shader diagnostics on, one frame in four is timed: 0, 4, 8 and so on.
        sl.timed = v % 4 == 0;
      }
    } else {
      sl.timed = false;
    }
    if (sl.timed) {
      if (!sl.pool) sl.pool = s.device->createQueryPool(kQueries);
      if (!sl.pool) {
        sl.timed = false;
      } else {
        s.list->resetQueryPool(sl.pool.get(), 0, kQueries);
      }
    }
  }
  g_recording_timed = sl.timed;
  // Leaves room for this start and its end. At a count of 2045 the start takes query 2045 and
  // EndList can still take 2046.
  if (!sl.timed || sl.count + 2 > kQueries - 1) return;
  s.list->writeTimestamp(sl.pool.get(), sl.count);
  // Work before the first Mark is booked under label 1, "other".
  sl.labels[sl.count] = 1;
  sl.lists[sl.count] = sl.list;
  sl.count += 1;
  sl.last = 1;
}

void Mark(VideoState& s, uint32_t label) {
  Slot& sl = P().slots[s.slot];
  // A repeated label needs no new timestamp, as the stretch simply goes on. Near the end of the
  // pool marks are dropped, and the time stays with the label before.
  if (!sl.timed || !s.list_open || label == sl.last || sl.count > kQueries - 3) return;
  s.list->writeTimestamp(sl.pool.get(), sl.count);
  sl.labels[sl.count] = label;
  sl.lists[sl.count] = sl.list;
  sl.count += 1;
  sl.last = label;
}

void CountDraw(VideoState& s, uint32_t label) {
  Profile& p = P();
  if (!p.slots[s.slot].timed) return;
  // Grown on demand, because labels can be added at any time.
  if (p.draws.size() < label + 1) p.draws.resize(label + 1, 0);
  p.draws[label] += 1;
}

void EndList(VideoState& s, bool final) {
  Slot& sl = P().slots[s.slot];
  if (!sl.timed || !s.list_open) return;
  if (sl.count >= kQueries) {
    // With no query left for an end, the new list number still keeps the last stretch from being
    // joined to the next list.
    sl.list += 1;
  } else {
    s.list->writeTimestamp(sl.pool.get(), sl.count);
    // Label 0 closes the stretch before it and starts none of its own.
    sl.labels[sl.count] = 0;
    sl.lists[sl.count] = sl.list;
    sl.count += 1;
    sl.last = 0;
    sl.list += 1;
  }
  // Collect reads the whole pool, so where partial results are not supported the unused queries
  // are given a value in the frame's last list.
  if (final && detail::LatchBackend() == Backend::kVulkan && !sl.pool->supportsPartialResults()) {
    for (uint32_t q = sl.count; q < kQueries; ++q) s.list->writeTimestamp(sl.pool.get(), q);
  }
}

void Collect(VideoState&, uint32_t slot) {
  Profile& p = P();
  Slot& sl = p.slots[slot];
  const bool ok = sl.timed && sl.count >= 2;
  // Cleared even for an untimed frame, so that the next BeginList decides afresh.
  sl.begun = false;
  sl.timed = false;
  if (!ok) return;
  sl.pool->queryResults();
  const uint64_t* t = sl.pool->getResults();
  if (p.totals.size() < p.names.size()) p.totals.resize(p.names.size(), 0);
  for (uint32_t i = 0; i + 1 < sl.count; ++i) {
    // Labels 1, 5, 0 at 100, 300 and 900 ns in one list give 200 ns to label 1 and 600 ns to label
    // 5.
    if (sl.labels[i] != 0 && sl.lists[i] == sl.lists[i + 1] && t[i] < t[i + 1]) p.totals[sl.labels[i]] += t[i + 1] - t[i];
  }
  p.frames += 1;
  const auto now = std::chrono::steady_clock::now();
  const double since = std::chrono::duration<double>(now - p.last_report).count();
  // Until the interval has passed the totals keep growing. Only timed frames are counted, so the
  // averages are per timed frame.
  if (since < norvi_gpu_profile() || p.frames == 0) return;
  p.last_report = now;
  std::vector<std::pair<uint64_t, uint32_t>> pairs;
  uint64_t sum = 0;
  for (uint32_t id = 0; id < p.totals.size(); ++id) {
    sum += p.totals[id];
    if (p.totals[id]) pairs.emplace_back(p.totals[id], id);
  }
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second > b.second; });
  const size_t limit = quelm_norvi_diag_gpu_shaders() ? 60 : 24;
  std::string text;
  const double frames = static_cast<double>(p.frames);
  for (size_t i = 0; i < pairs.size() && i < limit; ++i) {
    // Nanoseconds to milliseconds per frame: 48,000,000 ns over 10 frames prints as 4.800 ms.
    text += fmt::format("\n  {:7.3f} ms  {}", pairs[i].first / (frames * 1e6), Name(pairs[i].second));
    const uint32_t id = pairs[i].second;
    if (id < p.draws.size() && p.draws[id]) text += fmt::format("  ({:.1f} draws a frame)", p.draws[id] / frames);
  }
  p.last_text = fmt::format("GPU profile: {:.3f} ms per frame over {} frames{}", sum / (frames * 1e6), p.frames, text);
  REX_INFO(rex::LogGpu(), "{}", p.last_text);
  // Values restart at zero, but the sizes stay, so existing label ids remain valid indexes.
  std::fill(p.totals.begin(), p.totals.end(), 0);
  std::fill(p.draws.begin(), p.draws.end(), 0);
  p.frames = 0;
}

std::string LastReport() { return P().last_text; }

}  // namespace gpu_profile

namespace {
std::mutex g_memory_mutex;
bool g_memory_started = false;
std::chrono::steady_clock::time_point g_memory_last;
std::string g_memory_text;
double MB(uint64_t b) { return static_cast<double>(b) / 1048576.0; }
}  // namespace

void MaybeReportMemory() {
  const auto now = std::chrono::steady_clock::now();
  {
    // Released before the state mutex is taken. The end of this function locks the state mutex
    // first and this one second, so holding it across would reverse the order and risk a deadlock.
    std::lock_guard<std::mutex> lock(g_memory_mutex);
    // The first call only starts the clock; the first report comes one interval later.
    if (!g_memory_started) {
      g_memory_started = true;
      g_memory_last = now;
    }
    const double interval = norvi_memory_report();
    if (interval <= 0) return;
    if (std::chrono::duration<double>(now - g_memory_last).count() < interval) return;
    // Moved on before the ready check below, so a call made too early uses up its interval without
    // a report.
    g_memory_last = now;
  }
  const CommandBufferUsage cb = CommandBufferMemoryUsage();
  VideoState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.ready.load(std::memory_order_acquire)) return;
  const GpuMemory gm = QueryGpuMemory(s.device.get());
  uint64_t rt_count = 0, rt_bytes = 0;
  SurfaceMemoryLocked(rt_count, rt_bytes);
  const TextureMemory tex = TextureMemoryLocked();
  const MemoryCounts4 sc = StreamCacheMemoryLocked();
  const MemoryCounts4 pl = PipelineCountsLocked();
  uint64_t memexport = 0, readback = 0;
  for (int i = 0; i < 2; ++i) {
    // Sums the buffers of both frame slots, at their allocated sizes rather than what is in use.
    memexport += s.memexport_buffer_size[i] + s.memexport_scratch_size[i] + s.exported_streams_size[i] + s.fetch_data_size[i];
    readback += s.memexport_readback_size[i];
  }
  const double factor = ScaleFactor(ResolutionScale());
  // The process figures are not measured here.
  std::string l1 = fmt::format("Memory: process {:.0f} MB private, {:.0f} MB resident; GPU {} (local {:.0f}/{:.0f} MB, shared {:.0f}/{:.0f} MB)",
                               0.0, 0.0, gm.valid ? "used/budget" : "n/a", MB(gm.local_used), MB(gm.local_budget), MB(gm.shared_used),
                               MB(gm.shared_budget));
  std::string l2 = fmt::format(
      "Memory: GPU: {} render targets {:.0f} MB (x{:.3g} scale), {} textures {:.0f} MB (of which {} resolve targets {:.0f} MB), memexport {:.0f} MB",
      rt_count, MB(rt_bytes), factor, tex.textures, MB(tex.bytes), tex.targets, MB(tex.target_bytes), MB(memexport));
  std::string l3 = fmt::format(
      "Memory: host: upload rings {:.0f} MB, stream cache {:.0f} MB in a {:.0f} MB pool ({} streams, {} index ranges), memexport readback {:.0f} MB, "
      "command buffers {:.0f} MB in {} ({} live) + {:.0f} MB in {} spare, shader cache {:.0f} MB, pipelines {} built + {} prebuilt unused (of {} "
      "listed, {} waiting for their shaders)",
      MB(s.uploads[0].Bytes() + s.uploads[1].Bytes()), MB(sc.b), MB(sc.a), sc.c, sc.d, MB(readback), MB(cb.bytes), cb.count, cb.live,
      MB(cb.spare_bytes), cb.spare_count, MB(ShaderCacheHostBytes()), pl.a, pl.b, pl.d, pl.c);
  REX_INFO(rex::LogGpu(), "{}", l1);
  REX_INFO(rex::LogGpu(), "{}", l2);
  REX_INFO(rex::LogGpu(), "{}", l3);
  std::lock_guard<std::mutex> text_lock(g_memory_mutex);
  g_memory_text = l1 + "\n" + l2 + "\n" + l3;
}

std::string LastMemoryReport() {
  // Returns a copy made under the lock; it is empty until the first report.
  std::lock_guard<std::mutex> lock(g_memory_mutex);
  return g_memory_text;
}

}  // namespace norvi::gpu
