// The system's changes to plume's Vulkan backend: switch storage and the robustness feature chain.
#include "vulkan_ext.h"

#include <atomic>
#include <mutex>

namespace plume {
namespace {
std::atomic<bool> g_precise_barriers{false};
std::atomic<bool> g_robustness_off{false};
std::mutex g_cache_mutex;
std::string g_cache_path;
std::string g_cache_key;
uint64_t g_cache_legacy_key = 0;
}  // namespace

void SetVulkanPreciseBarriers(bool on) { g_precise_barriers.store(on, std::memory_order_relaxed); }
void SetVulkanPipelineRobustnessOff(bool on) { g_robustness_off.store(on, std::memory_order_relaxed); }

void ConfigureVulkanPipelineCache(const std::string& path, const std::string& key) {
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  g_cache_path = path;
  g_cache_key = key;
}

void ConfigureVulkanPipelineCacheLegacyKey(uint64_t key) {
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  g_cache_legacy_key = key;
}

namespace ext {

bool PreciseBarriers() { return g_precise_barriers.load(std::memory_order_relaxed); }
bool PipelineRobustnessOff() { return g_robustness_off.load(std::memory_order_relaxed); }

const std::string& PipelineCachePath() {
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  return g_cache_path;
}

void* RobustnessQuery::Chain(void* next) {
  if (!offered) return next;
  features = {};
  features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PIPELINE_ROBUSTNESS_FEATURES_EXT;
  features.pNext = next;
  return &features;
}

VkPipelineCache CreatePipelineCache(VkDevice device) {
  // The persistent cache file is switched off in this system: without a
  // configured path every pipeline is created without a cache.
  if (PipelineCachePath().empty() || device == VK_NULL_HANDLE) return VK_NULL_HANDLE;
  VkPipelineCacheCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
  VkPipelineCache cache = VK_NULL_HANDLE;
  if (vkCreatePipelineCache(device, &info, nullptr, &cache) != VK_SUCCESS) return VK_NULL_HANDLE;
  return cache;
}

}  // namespace ext
}  // namespace plume
