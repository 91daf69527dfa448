/*
 * Hashes pipeline keys as raw bytes and tests whether a key and its vertex layout stay within what
 * a pipeline can be made of. DecodeRecord runs the test on a record from the list file before it
 * fills a job.
 */
#include "pipeline_key.h"

#include <xxhash.h>

#include "host_vertex_layout.h"
#include "plume/plume_render_interface.h"

namespace norvi::gpu {

namespace {

constexpr uint32_t kMaxElements = 64;
constexpr uint32_t kMaxLocation = 22;

bool KnownFormat(uint32_t format) { return plume::RenderFormatSize(static_cast<plume::RenderFormat>(format)) != 0; }

}  // namespace

uint64_t HashPipelineKey(const PipelineKey& key) { return XXH3_64bits(&key, sizeof key); }

bool PipelineKeyBuildable(const PipelineKey& key, const HostVertexLayout& layout) {
  if (key.target_count > 4) return false;
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t f = key.color_formats[i];
    // With target_count 2, formats 0 and 1 must be known and 2 and 3 must be 0; a leftover there
    // would make a second key for the same targets.
    if (i < key.target_count ? !KnownFormat(f) : f != 0) return false;
  }
  if (key.depth_format != 0 && !KnownFormat(key.depth_format)) return false;
  if (key.sample_count != 1 && key.sample_count != 2 && key.sample_count != 4) return false;
  if (key.topology < 1 || key.topology > 5) return false;
  if (layout.inputs.size() > kMaxElements) return false;
  for (const auto& in : layout.inputs) {
    if (in.slotIndex > kZeroStreamSlot || in.location > kMaxLocation) return false;
    if (!KnownFormat(static_cast<uint32_t>(in.format))) return false;
  }
  return true;
}

}  // namespace norvi::gpu
