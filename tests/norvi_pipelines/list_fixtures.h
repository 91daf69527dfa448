// Keys and layouts for the pipeline list tests, over the test shader table
// (rows 0x10, 0x20, 0x30, 0x40 set by TableRows()).
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "host_vertex_layout.h"
#include "pipeline_key.h"
#include "plume/plume_render_interface.h"

namespace norvi::gpu::testing {

inline void TableRows() {
  const uint64_t hashes[4] = {0x10, 0x20, 0x30, 0x40};
  for (int i = 0; i < 4; ++i) {
    g_shaderCacheEntries[i] = ShaderCacheEntry{};
    g_shaderCacheEntries[i].hash = hashes[i];
  }
}
inline const ShaderCacheEntry* Row(int i) { return &g_shaderCacheEntries[i]; }

// Names the layout's elements point at (kept for the whole run).
inline const char* Name(size_t i) {
  static const char* names[] = {"POSITION", "TEXCOORD", "COLOR", "", "A_NAME_OF_THIRTY_TWO_CHARACTERS_"};
  return names[i % 5];
}

inline PipelineKey PlainKey(const ShaderCacheEntry* vs, const ShaderCacheEntry* ps) {
  PipelineKey k;
  k.vs_entry = reinterpret_cast<uint64_t>(vs);
  k.ps_entry = reinterpret_cast<uint64_t>(ps);
  k.layout_hash = 0x1234;
  k.topology = 4;
  k.color_formats[0] = static_cast<uint32_t>(plume::RenderFormat::R8G8B8A8_UNORM);
  k.target_count = 1;
  k.sample_count = 1;
  k.write_mask = 0xF;
  return k;
}

inline HostVertexLayout OneStreamLayout() {
  HostVertexLayout l;
  l.streams[0].used = 1;
  l.streams[0].stride = 24;
  l.stream_mask = 1;
  l.inputs.push_back({"POSITION", 0, 0, plume::RenderFormat::R32G32B32_FLOAT, 0, 0});
  l.inputs.push_back({"TEXCOORD", 0, 8, plume::RenderFormat::R32G32B32_FLOAT, 0, 12});
  l.inputs.push_back({"COLOR", 0, 12, plume::RenderFormat::R32G32B32A32_FLOAT, kZeroStreamSlot, 0});
  return l;
}

}  // namespace norvi::gpu::testing
