// The draw log's arming and its line per draw.
#include "gpu/render/draw_log.h"

#include <cstring>

#include "gpu/d3d/shader_records.h"
#include "gpu/pipelines/pipeline_key.h"
#include "gpu/render/draw_constants.h"
#include "gpu/render/draw_targets.h"
#include "gpu/render/geometry.h"
#include "gpu/render/textures.h"
#include "gpu/stats/stats_report.h"
#include "rex/cvar.h"
#include "rex/logging.h"

// Writes one log line per draw for two consecutive frames, once per run, after a configured delay.
// The first DrawLog call starts the clock, and a later one that finds the delay elapsed arms the
// log for the next two frames. All progress sits in one function-static Arming, so calls must not
// overlap. DrawLogGateOpen condenses the two flags into one fixed answer.
REX_DECLARE_FLAG_INT32(quelm_norvi_diag_draw_log_s);
REX_DECLARE_FLAG_BOOL(quelm_norvi_lean_diagnostics);

namespace norvi::gpu {

namespace {

// Shared constants byte holding the vertex fetch data's size.
constexpr uint32_t kSharedFetchBytes = 972;

struct Arming {
  int32_t seconds = 0;
  bool started = false;
  uint64_t start_ns = 0;
  bool armed = false;
  uint64_t first_frame = 0;  // the first of the two frames logged
  uint64_t frame = ~0ull;    // the frame the draw counter counts
  uint32_t draws = 0;
};

}  // namespace

void DrawLog(const DrawCall& call, const Geometry& geometry, const ShaderRecord* vs, const ShaderRecord* ps, const Targets& targets,
             const PipelineKey& key, const SharedConstants& shared, uint32_t export_count) {
  // The flag is read on the first call only; later changes have no effect.
  static Arming a{quelm_norvi_diag_draw_log_s()};
  if (a.seconds <= 0) return;
  const uint64_t frame = g_texture_frame.load(std::memory_order_relaxed);
  if (!a.armed) {
    const uint64_t now = quelm::norvi_gpu::StatsNowNs();
    if (!a.started) {
      a.started = true;
      a.start_ns = now;
    }
    if (now - a.start_ns < static_cast<uint64_t>(a.seconds) * 1000000000ull) return;
    a.armed = true;
    // Starting at the next frame skips the one already under way: armed during frame 500, the log
    // covers 501 and 502. Since armed stays set, the window never reopens.
    a.first_frame = frame + 1;
  }
  if (frame < a.first_frame || frame > a.first_frame + 1) return;
  if (frame != a.frame) {
    a.frame = frame;
    a.draws = 0;
  }
  const uint32_t draw = a.draws++;
  const HostSurface* c0 = targets.count > 0 ? targets.colour[0] : nullptr;
  uint32_t fetch_bytes;
  // Already in host byte order. When the draw reuses earlier fetch copies, this counts from the
  // chunk's start: origin 4096 plus 272 own bytes gives 4368.
  std::memcpy(&fetch_bytes, shared.bytes + kSharedFetchBytes, 4);
  // vs must not be null; a missing ps logs as 0, and absent targets as format -1.
  REX_INFO(rex::LogGpu(),
           "[drawlog] frame {} draw {}: vs {:016X} ps {:016X} prim {} count {} -> {} {} inst {}{} target {}x{} fmt {} x{} depth {} dc {:08X} "
           "blend {:08X} mask {:X} a2c {} vfetch {} bytes, exports {}",
           frame, draw, vs->host.hash, ps ? ps->host.hash : 0, call.primitive, call.count, geometry.indexed ? "indices" : "vertices",
           geometry.indexed ? geometry.index_count : geometry.vertex_count, geometry.patch_count, geometry.tessellated ? " tess" : "",
           c0 ? c0->width : 0, c0 ? c0->height : 0, c0 ? static_cast<int64_t>(c0->host_format) : -1, targets.count,
           targets.depth ? static_cast<int64_t>(targets.depth->host_format) : -1, key.depth_control, key.blend_controls[0], key.write_mask,
           key.alpha_to_coverage, fetch_bytes, export_count);
}

// Open also with a zero delay while lean diagnostics are off; DrawLog then returns at its own
// check.
bool DrawLogGateOpen() {
  static const bool open = !quelm_norvi_lean_diagnostics() || quelm_norvi_diag_draw_log_s() > 0;
  return open;
}

}  // namespace norvi::gpu
