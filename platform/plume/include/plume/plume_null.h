// Stand-in for a plume backend without a GPU: records calls and fails creations on request, for tests.
//
// Every object records what was done to it into the shared NullState; a
// creation of kind K fails when the Kth creation counter reaches the number
// set in `fail_at`. Buffers have real host memory, so mapped writes can be
// read back. Timestamps advance by 1000 ns per write.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plume/plume_render_interface.h"

namespace plume::null {

enum class Kind : uint32_t {
  kInterface, kDevice, kQueue, kCommandList, kFence, kSemaphore, kBuffer, kBufferMap, kTexture, kTextureView,
  kSampler, kShader, kGraphicsPipeline, kComputePipeline, kPipelineLayout, kDescriptorSet, kFramebuffer,
  kQueryPool, kSwapChain, kCount
};

struct NullState {
  std::mutex mutex;
  // 1-based creation number that fails, per kind; 0 never.
  std::array<uint32_t, static_cast<size_t>(Kind::kCount)> fail_at{};
  std::array<uint32_t, static_cast<size_t>(Kind::kCount)> created{};
  std::array<int32_t, static_cast<size_t>(Kind::kCount)> live{};
  RenderDeviceCapabilities caps;
  std::string device_name = "null device";
  uint32_t swap_width = 640, swap_height = 360;
  // Command stream of every list, in recording order ("begin", "barrier", "copy", "draw", ...).
  std::vector<std::string> ops;
  uint64_t submits = 0;
  uint64_t timestamp = 0;
  // Last texture view written per (set id, descriptor index).
  std::map<std::pair<uint32_t, uint32_t>, const RenderTextureView*> texture_writes;
  uint32_t next_set_id = 1;
  // Formats getFormatSupport says cannot blend (every format renders and samples).
  std::vector<RenderFormat> no_blend;
  // Graphics pipeline descriptions in creation order, with their input and
  // specialisation pointers cleared (the caller's arrays are gone).
  std::vector<RenderGraphicsPipelineDesc> graphics_pipelines;
  // Set when a device or interface went while objects it made were alive.
  bool parent_died_first = false;

  NullState() {
    caps.geometryShader = false;
    caps.tessellation = true;
    caps.timestampQuery = true;
    caps.descriptorIndexing = true;
    caps.maxPerStageSampledImages = 1u << 20;
    caps.maxPerStageSamplers = 1u << 20;
    caps.maxPerStageStorageBuffers = 64;
    caps.maxBoundDescriptorSets = 8;
  }
  // Counts a creation of `kind`; false when it is the one to fail.
  bool Create(Kind kind);
  void Destroyed(Kind kind);
  void Op(std::string op);
};

// A render interface over the state (shared, so tests keep reading it).
std::unique_ptr<RenderInterface> CreateNullInterface(std::shared_ptr<NullState> state);

// The id of a null descriptor set (for NullState::texture_writes), 0 for others.
uint32_t SetId(const RenderDescriptorSet* set);

}  // namespace plume::null
