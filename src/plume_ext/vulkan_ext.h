// The system's changes to plume's Vulkan backend: pipeline robustness, barrier and pipeline-cache switches.
//
// A library of its own that plume links; the backend reads the switches at
// device creation and pipeline creation, the renderer sets them. Only the
// robustness extension is in force; the other switches stay off unless
// someone sets them.
#pragma once

#include <volk.h>

#include <cstdint>
#include <string>

namespace plume {

// Any thread; read when the next device or pipeline is made.
void SetVulkanPreciseBarriers(bool on);
void SetVulkanPipelineRobustnessOff(bool on);
void ConfigureVulkanPipelineCache(const std::string& path, const std::string& key);
void ConfigureVulkanPipelineCacheLegacyKey(uint64_t key);

}  // namespace plume

namespace plume::ext {

inline constexpr const char* kPipelineRobustnessExtension = "VK_EXT_pipeline_robustness";

bool PreciseBarriers();
bool PipelineRobustnessOff();
const std::string& PipelineCachePath();

// Feature record chained into the physical-device query when the extension
// is offered; Enabled() answers whether the GPU reported the feature.
struct RobustnessQuery {
  VkPhysicalDevicePipelineRobustnessFeaturesEXT features{};
  bool offered = false;
  // Chains the record in front of `next` when offered; answers the new head.
  void* Chain(void* next);
  bool Enabled() const { return offered && features.pipelineRobustness == VK_TRUE; }
};

// With an empty cache path (always here) no cache is made: VK_NULL_HANDLE.
VkPipelineCache CreatePipelineCache(VkDevice device);

}  // namespace plume::ext
