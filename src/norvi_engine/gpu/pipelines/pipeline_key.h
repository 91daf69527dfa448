// The 192-byte pipeline key: the only input of the pipeline cache, compared
// and hashed as bytes, and stored (with the shader entries as their table
// hashes) in the pipeline list file. Every byte not set is zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "shader_cache.h"

namespace plume {
class RenderShader;
}

namespace norvi::gpu {

struct HostVertexLayout;
struct ShaderRecord;
struct VertexDeclarationRecord;
struct Targets;

// Layout version 4; the byte offsets are part of the list file's format.
struct PipelineKey {
  uint64_t vs_entry = 0;              // 0: the VS's ShaderCacheEntry* (stored: its hash)
  uint64_t ps_entry = 0;              // 8: the PS's entry, 0 without PS (stored: hash or 0)
  uint64_t layout_hash = 0;           // 16: the declaration's layout hash
  uint32_t topology = 0;              // 24: plume topology 1..5
  uint32_t color_formats[4] = {};     // 28: plume formats of targets 0..3, 0 past the count
  uint32_t depth_format = 0;          // 44: 0 without depth target
  uint32_t target_count = 0;          // 48: 0..4
  uint32_t sample_count = 0;          // 52
  uint32_t blend_controls[4] = {};    // 56: guest blend control words of targets 0..3
  uint32_t write_mask = 0;            // 72: 4 bits per target
  uint32_t depth_control = 0;         // 76: guest depth control word, 0 without depth target
  uint32_t stencil_front = 0;         // 80: ref 0-7, read mask 8-15, write mask 16-23
  uint32_t stencil_back = 0;          // 84: the same for back faces
  uint32_t cull = 0;                  // 88: bit 0 front, bit 1 back, bit 2 clockwise front face
  uint32_t alpha_to_coverage = 0;     // 92
  uint32_t tessellated = 0;           // 96
  uint32_t rect_path = 0;             // 100
  uint32_t point_path = 0;            // 104
  uint32_t bool_mask[8] = {};         // 108
  uint32_t bool_values[8] = {};       // 140
  uint32_t blend_skip = 0;            // 172
  uint32_t output_trim = 0;           // 176
  uint32_t alpha_function = 0;        // 180: alpha test function + 1, or 0
  uint32_t features = 0;              // 184: 1 light branch, 2 32-register code, 4 skin once
  uint32_t zero = 0;                  // 188

  const ShaderCacheEntry* vs() const { return reinterpret_cast<const ShaderCacheEntry*>(vs_entry); }
  const ShaderCacheEntry* ps() const { return reinterpret_cast<const ShaderCacheEntry*>(ps_entry); }
  bool operator==(const PipelineKey& o) const { return std::memcmp(this, &o, sizeof o) == 0; }
};
static_assert(sizeof(PipelineKey) == 192);
static_assert(offsetof(PipelineKey, topology) == 24 && offsetof(PipelineKey, depth_format) == 44 &&
              offsetof(PipelineKey, blend_controls) == 56 && offsetof(PipelineKey, stencil_front) == 80 &&
              offsetof(PipelineKey, stencil_back) == 84 && offsetof(PipelineKey, cull) == 88 &&
              offsetof(PipelineKey, bool_mask) == 108 && offsetof(PipelineKey, bool_values) == 140 &&
              offsetof(PipelineKey, blend_skip) == 172 && offsetof(PipelineKey, features) == 184);
inline constexpr uint32_t kPipelineKeyVersion = 4;

// XXH3-64 of the key's bytes.
uint64_t HashPipelineKey(const PipelineKey& key);

// What a pipeline is built from besides its key.
struct PipelineInputs {
  const plume::RenderShader* vs = nullptr;
  const plume::RenderShader* ps = nullptr;  // null without pixel shader
  const HostVertexLayout* layout = nullptr;
};

// Whether a key (and the layout it is built with) stays inside what a
// pipeline can be made of: at most 4 targets of known formats, 1, 2 or 4
// samples, topology 1..5, stream slots up to 16 (the zero stream), at most
// 64 elements of known formats at locations 0..22. Keys read from a file
// are checked with it before anything is built.
bool PipelineKeyBuildable(const PipelineKey& key, const HostVertexLayout& layout);

// The key of one draw from its device image (big-endian guest words), its
// shaders, declaration and targets. `vs`, `decl` and `targets` are never
// null and the targets hold at least one surface; `booleans` are the eight
// host-order boolean words of the draw's shared constants and
// `alpha_function` the alpha-test function written beside them. Render
// thread, renderer state mutex held. Cannot fail.
PipelineKey MakeKey(const uint8_t* image, const ShaderRecord* vs, const ShaderRecord* ps,
                    const VertexDeclarationRecord* decl, const Targets& targets, uint32_t primitive, bool tessellated,
                    const uint32_t* booleans, uint32_t alpha_function);

// Whether the pixel shader entry's hash is one quelm_norvi_diag_blend_skip_exclude
// names (read once). Any thread after the first call.
bool BlendSkipExcluded(const void* pixel_shader_entry);

// Tests: forget the blend memo, the per-shader boolean masks, the exclusion
// set and the first point-list draw, so the next MakeKey starts afresh.
void ResetMakeKeyForTesting();

}  // namespace norvi::gpu
