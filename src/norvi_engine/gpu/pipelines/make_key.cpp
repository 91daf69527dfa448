// The pipeline key of one draw, read from its device image.
#include <rex/cvar.h>
#include <rex/logging.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "gpu/backend/video_state.h"
#include "gpu/d3d/shader_records.h"
#include "gpu/render/draw_targets.h"
#include "gpu/stats/stats_report.h"
#include "gpu/tuning.h"
#include "pipeline_key.h"
#include "pipelines.h"
#include "spirv_library.h"
#include "util/byte_order.h"

// Builds the key that selects a draw's pipeline. MakeKey reads blend, depth, stencil and cull
// state from the big-endian device image and joins it with the shaders, vertex layout and render
// targets. Tuning switches and one A/B number decide which optional parts are filled in.
// Blend-skip and output-trim results are remembered for the last set of inputs and boolean masks
// per shader, both in g_key, which has no lock of its own.
REX_DECLARE_FLAG_STRING(quelm_norvi_diag_blend_skip_exclude);

namespace norvi::gpu {

namespace {

using morvex::util::LoadBE16;
using morvex::util::LoadBE32;

// Device image byte offsets (big-endian).
constexpr uint32_t kImageWriteMask = 10462;     // u16, 4 bits per target
constexpr uint32_t kImageStencilBack = 10492;   // ref 0-7, read mask 8-15, write mask 16-23
constexpr uint32_t kImageStencilFront = 10496;
constexpr uint32_t kImageDepthControl = 10548;
// Target 0's word does not adjoin the other three, so the offsets cannot be computed from the
// index.
constexpr uint32_t kImageBlendControl[4] = {10552, 10584, 10588, 10592};
constexpr uint32_t kImageColorControl = 10556;  // bit 4 alpha to coverage
constexpr uint32_t kImageCullByte = 10571;      // bits 0-2

constexpr uint32_t kGuestPointList = 1;
constexpr uint32_t kGuestRectangleList = 8;

// Guest primitive type 1..12 -> plume topology (1 point list, 2 line list,
// 3 line strip, 4 triangle list, 5 triangle strip); fans, rectangles and
// quads have been turned into triangle lists, loops into strips.
constexpr uint32_t kTopology[13] = {4, 1, 2, 3, 4, 4, 5, 4, 4, 4, 4, 4, 3};

// Vertex shaders of the skinned draws that may take the skin-once path (sorted).
constexpr uint64_t kSkinOnceVs[] = {0x12399EE21A0440AEull, 0x146DA1F10B7D746Eull, 0x7F73E48B8EA43715ull,
                                    0xB814D7237E615990ull};

// What BlendSkipMode and OutputTrimMask read of the key.
struct BlendFields {
  // Whatever BlendSkipMode or OutputTrimMask reads of the key must be copied here; otherwise a
  // change in it would go unnoticed and the remembered result would be stale.
  uint32_t has_ps = 0;
  uint32_t target_count = 0;
  uint32_t write_mask = 0;
  uint32_t alpha_to_coverage = 0;
  uint32_t depth_control = 0;
  uint32_t color_formats[4] = {};
  uint32_t depth_format = 0;
  uint32_t blend_controls[4] = {};
  // A byte compare is valid because the members are all 32-bit integers with no padding between
  // them.
  bool operator==(const BlendFields& o) const { return std::memcmp(this, &o, sizeof o) == 0; }
};

// Render thread, state mutex.
struct KeyState {
  bool point_logged = false;
  // Needed because a real draw could match the zeroed memo_fields before anything was computed.
  bool memo_valid = false;
  BlendFields memo_fields;
  uint32_t memo_skip = 0;
  uint32_t memo_trim = 0;
  std::unordered_map<const ShaderCacheEntry*, std::array<uint32_t, 8>> bool_masks;
};
KeyState g_key;

std::once_flag g_exclude_once;
std::unordered_set<uint64_t> g_exclude;

// Parses comma-separated hexadecimal hashes and skips empty pieces: "1A,,2b" adds 0x1A and 0x2B.
// At the last piece end equals the size, so start passes it and the loop stops.
void BuildExclusions() {
  const std::string& text = quelm_norvi_diag_blend_skip_exclude();
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string piece = text.substr(start, end - start);
    if (!piece.empty()) g_exclude.insert(std::strtoull(piece.c_str(), nullptr, 16));
    start = end + 1;
  }
}

// The entry's mask, computed on its first use.
const std::array<uint32_t, 8>& BoolMask(const ShaderCacheEntry* entry) {
  // A new element starts as zeros, which is also the answer for a null entry. References into the
  // map survive later insertions.
  auto [it, fresh] = g_key.bool_masks.try_emplace(entry);
  if (fresh && entry != nullptr) ShaderBoolSpecMask(*entry, it->second.data());
  return it->second;
}

uint32_t SurfaceFormat(const HostSurface* s) { return s != nullptr ? s->host_format : 0; }

}  // namespace

bool BlendSkipExcluded(const void* pixel_shader_entry) {
  if (pixel_shader_entry == nullptr) return false;
  std::call_once(g_exclude_once, BuildExclusions);
  uint64_t hash;
  // Reads the hash as the first eight bytes of the entry, so it has to stay the entry's first
  // member.
  std::memcpy(&hash, pixel_shader_entry, sizeof hash);
  return g_exclude.count(hash) != 0;
}

// vs and decl must not be null; ps may be, for draws without a pixel shader. The fields that
// BlendSkipMode and OutputTrimMask depend on have to be filled before the memo step near the end.
PipelineKey MakeKey(const uint8_t* image, const ShaderRecord* vs, const ShaderRecord* ps,
                    const VertexDeclarationRecord* decl, const Targets& targets, uint32_t primitive, bool tessellated,
                    const uint32_t* booleans, uint32_t alpha_function) {
  PipelineKey key;
  const auto& t = quelm::norvi_gpu::Latched();
  // Read once so that one draw sees a single value. 7, 8 and 12 each suppress an optional part,
  // while 15, 16 and 17 each select a feature bit.
  const int32_t ab_off = quelm::norvi_gpu::g_ab_off.load(std::memory_order_relaxed);
  const ShaderCacheEntry* vs_entry = vs->host.entry;
  const ShaderCacheEntry* ps_entry = ps != nullptr ? ps->host.entry : nullptr;

  if (t.bool_spec && ab_off != 7) {
    const std::array<uint32_t, 8> vm = BoolMask(vs_entry);
    const std::array<uint32_t, 8> pm = ps_entry != nullptr ? BoolMask(ps_entry) : std::array<uint32_t, 8>{};
    bool any = false;
    for (int k = 0; k < 8; ++k) {
      key.bool_mask[k] = vm[k] | pm[k];
      // Booleans that neither shader specialises on are masked out, so they cannot split
      // pipelines: mask 5 with booleans 6 stores 4.
      key.bool_values[k] = key.bool_mask[k] & booleans[k];
      any |= key.bool_mask[k] != 0;
    }
    if (any) quelm::norvi_gpu::CountBoolSpec(quelm::norvi_gpu::kBoolSpecDraw);
  }

  // The entries' addresses serve as identity, so these two fields mean nothing outside the current
  // run.
  key.vs_entry = reinterpret_cast<uint64_t>(vs_entry);
  key.ps_entry = reinterpret_cast<uint64_t>(ps_entry);
  key.layout_hash = decl->layout_hash;
  // Types outside the table fall back to a triangle list.
  key.topology = primitive < 13 ? kTopology[primitive] : 4;
  key.target_count = std::min<uint32_t>(targets.count, 4);
  for (uint32_t i = 0; i < key.target_count; ++i) key.color_formats[i] = SurfaceFormat(targets.colour[i]);
  key.depth_format = SurfaceFormat(targets.depth);
  // The first colour target decides the sample count; depth does so only when there are no colour
  // targets.
  const HostSurface* first = key.target_count > 0 ? targets.colour[0] : targets.depth;
  key.sample_count = first != nullptr ? first->samples : 1;

  for (int i = 0; i < 4; ++i) key.blend_controls[i] = LoadBE32(image + kImageBlendControl[i]);
  key.write_mask = LoadBE16(image + kImageWriteMask);
  // Without a depth target these fields keep their defaults, so draws that differ only in depth or
  // stencil state share a key.
  if (targets.depth != nullptr) {
    key.depth_control = LoadBE32(image + kImageDepthControl);
    key.stencil_front = LoadBE32(image + kImageStencilFront) & 0xFFFFFF;
    key.stencil_back = LoadBE32(image + kImageStencilBack) & 0xFFFFFF;
  }
  key.cull = image[kImageCullByte] & 7;
  key.alpha_to_coverage = LoadBE32(image + kImageColorControl) >> 4 & 1;

  const VideoState& s = State();
  if (primitive == kGuestPointList) {
    const bool gs = s.point_sprite_gs != nullptr;
    const bool tess = s.point_sprite_hs != nullptr && s.point_sprite_ds != nullptr;
    // The tessellation route needs both of its stages; with neither route available the path is 0.
    key.point_path = gs || tess ? 1 : 0;
    if (!g_key.point_logged) {
      g_key.point_logged = true;
      REX_INFO(rex::LogGpu(), "First point-sprite draw: {}",
               gs ? "geometry shader" : tess ? "tessellation (point_sprite_hs/ds)" : "single-pixel points");
    }
  }
  if (primitive == kGuestRectangleList) {
    const bool gs = s.rectangle_list_gs != nullptr;
    const bool tess = s.rectangle_list_hs != nullptr && s.rectangle_list_ds != nullptr;
    key.rect_path = gs || tess ? 1 : 0;
    // Clears the two low cull bits and keeps bit 2, so 6 becomes 4.
    key.cull &= ~3u;
  }
  if (tessellated) {
    key.tessellated = 1;
    key.cull &= ~3u;
  }

  BlendFields fields;
  fields.has_ps = ps_entry != nullptr ? 1 : 0;
  fields.target_count = key.target_count;
  fields.write_mask = key.write_mask;
  fields.alpha_to_coverage = key.alpha_to_coverage;
  fields.depth_control = key.depth_control;
  std::memcpy(fields.color_formats, key.color_formats, sizeof fields.color_formats);
  fields.depth_format = key.depth_format;
  std::memcpy(fields.blend_controls, key.blend_controls, sizeof fields.blend_controls);
  // Consecutive draws often share these fields, so the two results are recomputed only on a
  // change. They are kept even while the switches below are off, so turning one on finds them
  // current.
  if (!g_key.memo_valid || !(g_key.memo_fields == fields)) {
    g_key.memo_fields = fields;
    g_key.memo_skip = BlendSkipMode(key);
    g_key.memo_trim = OutputTrimMask(key);
    g_key.memo_valid = true;
  }
  if (t.blend_skip && ab_off != 8 && !BlendSkipExcluded(ps_entry)) key.blend_skip = g_key.memo_skip;
  if (t.output_trim && ab_off != 12) key.output_trim = g_key.memo_trim;

  if (ps_entry != nullptr) {
    // Stored plus one, so function 0 becomes 1 and function 7 becomes 8.
    if (t.alpha_spec) key.alpha_function = alpha_function + 1;
    if (ab_off == 16 && quelm::norvi_gpu::Gpr32On()) {
      key.features |= 2;
    } else if (ab_off == 15 && quelm::norvi_gpu::LightBranchOn()) {
      key.features |= 1;
    }
  }
  // The binary search needs kSkinOnceVs in ascending order; a hash added out of order could be
  // missed.
  if (vs_entry != nullptr && ab_off == 17 && quelm::norvi_gpu::SkinOnceOn() &&
      std::binary_search(std::begin(kSkinOnceVs), std::end(kSkinOnceVs), vs_entry->hash)) {
    key.features |= 4;
  }
  return key;
}

void ResetMakeKeyForTesting() {
  g_key = KeyState{};
  // Uses up the once flag, so a later BlendSkipExcluded cannot parse the flag text again and add
  // to the list rebuilt here.
  std::call_once(g_exclude_once, [] {});
  g_exclude.clear();
  BuildExclusions();
}

}  // namespace norvi::gpu
