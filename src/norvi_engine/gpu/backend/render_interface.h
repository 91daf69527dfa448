// Render interface and device creation: Vulkan loading, the backend latch and small backend operations.
//
// CreateRenderInterface runs once, on the thread that starts the renderer,
// before any other renderer thread exists. The rest may run on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "plume/plume_vulkan.h"

namespace norvi::gpu {

enum class Backend : uint8_t { kD3D12 = 0, kVulkan = 1, kDeko3d = 2 };

namespace detail {
// 0 while not latched, else the backend's value plus one.
extern std::atomic<uint8_t> g_backend_plus1;
Backend LatchBackend();

// The places the Vulkan library is looked for, in order (MoltenVK on Apple
// platforms, the system loader elsewhere).
std::vector<std::filesystem::path> VulkanLibraryCandidates();
// Tries each candidate; on success initialises the loader table. True when
// a library with vkGetInstanceProcAddr was loaded.
bool LoadVulkanLibrary(const std::vector<std::filesystem::path>& candidates);

// Tests replace interface creation (a null backend, a failing one). An empty
// function restores the Vulkan path.
using InterfaceFactory = std::function<std::unique_ptr<plume::RenderInterface>()>;
void SetInterfaceFactoryForTesting(InterfaceFactory factory);
}  // namespace detail

const char* BackendName(Backend backend);
plume::RenderShaderFormat HostShaderFormat();
uint32_t AddressableBufferFlags();
uint32_t StorageBufferFlags();
bool TextureCreated(const plume::RenderTexture* texture);
// The same for a texture of `device`'s backend: other backends than Vulkan
// answer a failed creation with null.
bool TextureMade(plume::RenderDevice* device, const plume::RenderTexture* texture);
bool GraphicsPipelineCreated(const plume::RenderPipeline* pipeline);
// The same for a pipeline of `device`'s backend, as TextureMade.
bool GraphicsPipelineMade(plume::RenderDevice* device, const plume::RenderPipeline* pipeline);
bool ReportDeviceLost(plume::RenderDevice* device);

struct GpuMemory {
  bool valid = false;
  uint64_t local_used = 0;
  uint64_t local_budget = 0;
  uint64_t shared_used = 0;
  uint64_t shared_budget = 0;
};
GpuMemory QueryGpuMemory(plume::RenderDevice* device);

bool SetBlendConstant(plume::RenderCommandList* list, float r, float g, float b, float a);

// A built-in shader's compiled forms; a null pointer or size 0 is missing.
struct HostShaderBlob {
  const void* spirv = nullptr;
  uint64_t spirv_size = 0;
  const void* dxil = nullptr;
  uint64_t dxil_size = 0;
  const void* deko3d = nullptr;
  uint64_t deko3d_size = 0;
};

std::unique_ptr<plume::RenderShader> CreateHostShader(plume::RenderDevice* device, const HostShaderBlob& blob, const char* name);

// Loads Vulkan when needed, creates plume's interface and installs the
// pipeline-creation wrapper. Null on failure (logged).
std::unique_ptr<plume::RenderInterface> CreateRenderInterface(plume::RenderWindow window);

namespace detail {
// Puts the wrapper into the loader table's graphics-pipeline entry (once per
// process); the entry it replaces is saved and called by the wrapper.
void InstallPipelineWrapper();
// The wrapper itself: adds the blend-constants dynamic state to pipelines
// whose blending reads the constant colour, then calls the saved entry.
VKAPI_ATTR VkResult VKAPI_CALL CreateGraphicsPipelines(VkDevice device, VkPipelineCache cache, uint32_t count,
                                                       const VkGraphicsPipelineCreateInfo* infos,
                                                       const VkAllocationCallbacks* allocator, VkPipeline* pipelines);
// Tests call the wrapper over an entry of their own.
void SetSavedPipelineEntryForTesting(PFN_vkCreateGraphicsPipelines entry);
}  // namespace detail

}  // namespace norvi::gpu
