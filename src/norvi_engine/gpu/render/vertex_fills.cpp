// Deferred vertex conversions and copies, and the stream cache's sightings at each flush.
#include "gpu/render/vertex_fills.h"

#include <cstring>
#include <vector>

#include "gpu/render/draw_translation.h"
#include "gpu/render/vertex_conversion.h"
#include "gpu/runtime_exports.h"
#include "gpu/stats/stats_report.h"
#include "gpu/tuning.h"

namespace norvi::gpu {

namespace {
// Draws queue conversions and plain copies here, and one flush runs them in queue order,
// conversions first. The two queues and two serials are shared without a lock of their own, so
// callers hold the renderer's mutex. While converting, the flush also hashes the source of
// eligible streams and may keep the output in the stream cache.
std::vector<PendingStreamFill> g_fills;
std::vector<PendingCopy> g_copies;
uint64_t g_flush_serial = 0;
uint64_t g_fetch_copy_serial = 0;
}  // namespace

void QueueStreamFillLocked(PendingStreamFill fill) { g_fills.push_back(std::move(fill)); }
void QueueCopyLocked(const PendingCopy& copy) { g_copies.push_back(copy); }
uint64_t FlushSerialLocked() { return g_flush_serial; }
uint64_t FetchCopySerialLocked() { return g_fetch_copy_serial; }

void FlushVertexFills(StreamCache& cache) {
  cache.AdvanceInterval();
  quelm::norvi_gpu::CountKick();
  for (const PendingStreamFill& f : g_fills) {
    ConvertVertices(f.stream, f.source, f.stride, f.count, f.endian, f.destination);
    if (!f.may_copy) continue;
    CachedStream* e = cache.FindStream(f.key);
    // The entry is looked up afresh because, since queuing, it may have gone, turned volatile or
    // gained a copy from an earlier fill.
    if (e == nullptr || e->is_volatile || !e->copy.empty()) continue;
    const uint64_t hash = quelm::norvi_gpu::PmullHash(f.source, uint64_t{f.stride} * f.count, 0);
    const uint32_t bytes = f.stream.stride * f.count;
    if (!cache.NoteSighting(*e, hash, g_flush_serial, bytes)) continue;
    const PoolSpan copy = cache.MakeCopy(*e, bytes);
    if (copy.empty()) continue;
    // The same bytes the fill just wrote.
    std::memcpy(copy.host, f.destination, bytes);
    e->last_verify = cache.frame();
    e->cards_interval = kNever;
  }
  g_fills.clear();
  // Ends the memos of this flush, so a later draw of the same stream converts the guest bytes
  // anew.
  g_flush_serial += 1;
  for (const PendingCopy& c : g_copies) std::memcpy(c.destination, c.source, c.length);
  g_copies.clear();
  g_fetch_copy_serial += 1;
}

}  // namespace norvi::gpu
