// Stand-in for plume's Vulkan backend entry points and native-handle access.
//
// The backend loads Vulkan through volk: when the loader table has no
// instance entry point yet it runs volk's default library search; a caller
// that loaded a library of its own first (volkInitializeCustom) keeps it.
#pragma once

#include <volk.h>

#include <memory>

#include "plume/plume_render_interface.h"

namespace plume {

// Null when no Vulkan library or instance could be had (the reason goes to
// standard error).
std::unique_ptr<RenderInterface> CreateVulkanInterface();

// Native handles; VK_NULL_HANDLE for null objects, objects of another
// backend, or objects whose Vulkan creation failed.
VkDevice VulkanNativeDevice(const RenderDevice* device);
VkPhysicalDevice VulkanNativePhysicalDevice(const RenderDevice* device);
VkInstance VulkanNativeInstance(const RenderDevice* device);
VkCommandBuffer VulkanNativeCommandBuffer(const RenderCommandList* list);
VkImage VulkanNativeImage(const RenderTexture* texture);
VkPipeline VulkanNativePipeline(const RenderPipeline* pipeline);
VkBuffer VulkanNativeBuffer(const RenderBuffer* buffer);

// Tests: devices made from now on report no geometry shaders (so the
// tessellation paths run where both exist).
void SetVulkanGeometryShadersHidden(bool hidden);

// Whether the device was made with the pipeline robustness feature on.
bool VulkanPipelineRobustnessAvailable(const RenderDevice* device);

}  // namespace plume
