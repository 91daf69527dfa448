// Stand-in for plume's Vulkan backend: object classes shared by its source files.
#pragma once

#include <volk.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "plume/plume_vulkan.h"

namespace plume::vk {

#define PLUME_VK_FAIL(call, res) std::fprintf(stderr, "plume: %s failed (VkResult %d)\n", call, static_cast<int>(res))

class VulkanDevice;

// plume's values to Vulkan's (plume numbers them its own way).
VkFormat ToVk(RenderFormat format);
// Bit n set when the shader module has an Input variable at location n.
uint64_t ShaderInputLocations(const RenderShader* shader);
// Set by SetVulkanGeometryShadersHidden; read at device creation.
extern std::atomic<bool> g_hide_geometry_shaders;
VkBlendFactor ToVk(RenderBlend blend);
VkBlendOp ToVk(RenderBlendOperation op);
VkCompareOp ToVk(RenderComparisonFunction function);
VkStencilOp ToVk(RenderStencilOp op);
VkPrimitiveTopology ToVk(RenderPrimitiveTopology topology);
bool IsDepthFormat(RenderFormat format);
bool HasStencil(RenderFormat format);

// The stand-in for the memory allocator: one dedicated allocation per
// resource, with per-heap usage counted for the budget figures.
class MemoryAllocator {
 public:
  void Init(VkPhysicalDevice physical, VkDevice device, bool budget_extension);
  // Picks a memory type with all of `required` (and `preferred` when one has
  // it); VK_NULL_HANDLE on failure.
  VkDeviceMemory Allocate(const VkMemoryRequirements& req, VkMemoryPropertyFlags required, VkMemoryPropertyFlags preferred,
                          bool device_address, uint32_t* heap_out, VkMemoryPropertyFlags* flags_out);
  void Free(VkDeviceMemory memory, VkDeviceSize size, uint32_t heap);
  RenderMemoryBudget Budget() const;

 private:
  VkPhysicalDevice physical_ = VK_NULL_HANDLE;
  VkDevice device_ = VK_NULL_HANDLE;
  bool budget_extension_ = false;
  VkPhysicalDeviceMemoryProperties props_{};
  std::atomic<uint64_t> usage_[VK_MAX_MEMORY_HEAPS] = {};
};

// A descriptor set version: one VkDescriptorSet and the submission serial
// that last used it (UINT64_MAX while a list being recorded binds it).
struct SetVersion {
  VkDescriptorSet set = VK_NULL_HANDLE;
  uint64_t last_use = 0;
};

class VulkanDescriptorSet;

class VulkanDevice final : public RenderDevice {
 public:
  VulkanDevice(VkInstance instance, VkPhysicalDevice physical, bool budget_ext, bool robustness_ext, bool swapchain_ext);
  ~VulkanDevice() override;
  bool valid() const { return device != VK_NULL_HANDLE; }

  std::unique_ptr<RenderCommandQueue> createCommandQueue(RenderCommandListType type) override;
  std::unique_ptr<RenderBuffer> createBuffer(const RenderBufferDesc& desc) override;
  std::unique_ptr<RenderTexture> createTexture(const RenderTextureDesc& desc) override;
  std::unique_ptr<RenderSampler> createSampler(const RenderSamplerDesc& desc) override;
  std::unique_ptr<RenderShader> createShader(const void* data, uint64_t size, const char* entryPoint, RenderShaderFormat format) override;
  std::unique_ptr<RenderPipeline> createGraphicsPipeline(const RenderGraphicsPipelineDesc& desc) override;
  std::unique_ptr<RenderPipeline> createComputePipeline(const RenderComputePipelineDesc& desc) override;
  std::unique_ptr<RenderPipelineLayout> createPipelineLayout(const RenderPipelineLayoutDesc& desc) override;
  std::unique_ptr<RenderDescriptorSet> createDescriptorSet(const RenderDescriptorSetDesc& desc) override;
  std::unique_ptr<RenderFramebuffer> createFramebuffer(const RenderFramebufferDesc& desc) override;
  std::unique_ptr<RenderCommandFence> createCommandFence() override;
  std::unique_ptr<RenderCommandSemaphore> createCommandSemaphore() override;
  std::unique_ptr<RenderQueryPool> createQueryPool(uint32_t queryCount) override;
  const RenderDeviceCapabilities& getCapabilities() const override { return caps; }
  const RenderDeviceDescription& getDescription() const override { return description; }
  RenderMemoryBudget getMemoryBudget() const override { return allocator.Budget(); }
  RenderFormatSupport getFormatSupport(RenderFormat format) const override;

  // Set layout of a description; the caller owns it. A folded set's
  // bindings are all partially bound (update-after-bind where the device
  // has it), none of variable size.
  VkDescriptorSetLayout CreateSetLayout(const RenderDescriptorSetDesc& desc, bool folded = false) const;

  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  uint32_t queue_family = 0;
  VkPipelineCache pipeline_cache = VK_NULL_HANDLE;
  bool robustness_available = false;
  bool update_after_bind = false;
  bool swapchain_extension = false;
  RenderDeviceCapabilities caps;
  uint32_t max_vertex_bindings = 16;
  uint32_t max_vertex_attributes = 16;
  RenderDeviceDescription description;
  mutable MemoryAllocator allocator;

  // Submission serials: assigned at each execute, completed when a fence
  // wait for that submission returns.
  std::mutex serial_mutex;
  uint64_t submitted_serial = 0;
  uint64_t completed_serial = 0;
  // Counts writes that moved a descriptor set to another version, so that a
  // recording list re-binds only when one did (render thread).
  std::atomic<uint64_t> set_moves{0};
};

class VulkanFence final : public RenderCommandFence {
 public:
  explicit VulkanFence(VulkanDevice* device) : device_(device) {
    VkFenceCreateInfo info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    VkResult res = vkCreateFence(device->device, &info, nullptr, &fence);
    if (res != VK_SUCCESS) {
      PLUME_VK_FAIL("vkCreateFence", res);
      fence = VK_NULL_HANDLE;
    }
  }
  ~VulkanFence() override {
    if (fence != VK_NULL_HANDLE) vkDestroyFence(device_->device, fence, nullptr);
  }
  VkFence fence = VK_NULL_HANDLE;
  uint64_t serial = 0;  // the submission that signals it; 0 when none pending

   VulkanDevice* device_;
};


// Texture with whole-image layout tracking (plume's barriers name only the
// new layout).
class VulkanTexture final : public RenderTexture {
 public:
  VulkanTexture(VulkanDevice* device, const RenderTextureDesc& desc);
  VulkanTexture(VulkanDevice* device, VkImage borrowed, const RenderTextureDesc& desc);
  ~VulkanTexture() override;
  const RenderTextureDesc& getDesc() const override { return desc; }
  std::unique_ptr<RenderTextureView> createTextureView(const RenderTextureViewDesc& desc) override;
  void setName(const std::string& name) override;
  VkImageAspectFlags Aspect() const;

  VulkanDevice* device;
  RenderTextureDesc desc;
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkDeviceSize memory_size = 0;
  uint32_t heap = 0;
  bool owned = true;
  mutable VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
};

class VulkanTextureView final : public RenderTextureView {
 public:
  // Attachment views of depth-stencil images hold both aspects.
  VulkanTextureView(VulkanTexture* texture, const RenderTextureViewDesc& desc, bool attachment = false);
  ~VulkanTextureView() override;
  VulkanTexture* texture;
  VkImageView view = VK_NULL_HANDLE;
};

class VulkanDescriptorSet final : public RenderDescriptorSet {
 public:
  // `folded`: the set a pipeline layout made of its leading sets (see
  // VulkanPipelineLayout); its members are the sets bound in their place.
  VulkanDescriptorSet(VulkanDevice* device, const RenderDescriptorSetDesc& desc, bool folded = false);
  ~VulkanDescriptorSet() override;
  void setBuffer(uint32_t descriptorIndex, const RenderBuffer* buffer, uint64_t bufferSize, uint64_t offset) override;
  void setTexture(uint32_t descriptorIndex, const RenderTexture* texture, RenderTextureLayout layout, const RenderTextureView* view) override;
  void setSampler(uint32_t descriptorIndex, const RenderSampler* sampler) override;
  bool valid() const { return !versions.empty() && versions[0].set != VK_NULL_HANDLE; }
  // The set to bind now; applies writes queued while the current version
  // was in use by the GPU. Marks the version as used by a recording list.
  SetVersion* Bind();

  struct Slot {
    uint32_t binding;
    uint32_t element;
    VkDescriptorType type;
  };
  struct Write {
    Slot slot;
    VkDescriptorImageInfo image{};
    VkDescriptorBufferInfo buffer{};
  };

  VulkanDevice* device;
  VkDescriptorSetLayout layout = VK_NULL_HANDLE;
  // One pool with update-after-bind; without it pools of kSetVersionsPerPool
  // versions are added as writes during recording need them.
  std::vector<VkDescriptorPool> pools;
  uint32_t variable_count = 0;
  bool variable_layout = false;  // the last binding has a variable count
  uint32_t dynamic_count = 0;      // dynamic constant buffers: offsets a bind takes
  bool update_after_bind = false;
  std::vector<uint32_t> range_starts;
  std::vector<RenderDescriptorRange> ranges;
  // Version 0 is the only one with update-after-bind; without it a write to
  // a version a list may still read goes to a fresh copy, and the lists that
  // bound the old one bind the new one before their next draw or dispatch.
  // A deque: lists keep pointers to versions.
  std::deque<SetVersion> versions;
  size_t current = 0;
  std::vector<Write> shadow;  // every write ever made, by flat index
  std::vector<uint8_t> written;

  // Folding. A set bound in place of a folded member copies its writes into
  // the folded set (`mirrors`: where to); the folded set knows each
  // member's place and the set that fills it now. Both sides forget each
  // other when either goes.
  struct Member {
    uint32_t flat_base = 0, flat_count = 0, binding_base = 0;
    VulkanDescriptorSet* source = nullptr;
  };
  struct Mirror {
    VulkanDescriptorSet* target;
    uint32_t member;
  };
  std::vector<Member> members;
  std::vector<Mirror> mirrors;
  // Makes `source` the set that fills `member`, copying what it holds.
  void Attach(uint32_t member, VulkanDescriptorSet* source);
  // The set while it lives, null once destroyed: a list that bound it keeps
  // this to know whether it may look at the set again.
  std::shared_ptr<VulkanDescriptorSet*> alive;

 private:
  void Detach(uint32_t member);
  void Record(uint32_t index, const Write& w);
  void MirrorWrite(uint32_t member, uint32_t index, const Write& w);
  bool Lookup(uint32_t index, Slot* slot) const;
  void Apply(const Write& w);
  bool AddVersion();
  void WriteOne(VkDescriptorSet set, const Write& w) const;
  bool InUse(const SetVersion& v) const;
};

// A pipeline layout. A device that binds fewer sets than the layout has
// gets its leading sets folded into one: as many as it takes, as long as
// they hold only images and samplers. The folded set is set 0 of the
// Vulkan layout, member s's bindings moved up by binding_base[s]; the sets
// after them move down to follow it. Shaders are patched to match when a
// pipeline is made with the layout, and a set bound at a folded index
// fills its member of the folded set.
class VulkanPipelineLayout final : public RenderPipelineLayout {
 public:
  VulkanPipelineLayout(VulkanDevice* device, const RenderPipelineLayoutDesc& desc);
  ~VulkanPipelineLayout() override;
  // The Vulkan set index of the layout's set `index`.
  uint32_t VulkanSet(uint32_t index) const { return fold_count == 0 ? index : index < fold_count ? 0 : index - fold_count + 1; }

  VkPipelineLayout layout = VK_NULL_HANDLE;
  std::vector<VkDescriptorSetLayout> set_layouts;
  std::vector<VkPushConstantRange> push_ranges;
  uint32_t fold_count = 0;  // leading sets folded into one (0: none)
  std::vector<uint32_t> binding_base;
  std::unique_ptr<VulkanDescriptorSet> folded;

 private:
  VulkanDevice* device_;
};

// The SPIR-V of `words` with its descriptor sets and bindings moved as the
// layout folds them (a copy of the words when the layout folds nothing).
std::vector<uint32_t> FoldShaderSets(const std::vector<uint32_t>& words, const VulkanPipelineLayout& layout);
// A vertex shader's SPIR-V that also writes PointSize 1 (as it is when it
// writes PointSize itself or has no entry point to add it to): points
// drawn without an expansion stage are single pixels.
std::vector<uint32_t> WithPointSizeOne(const std::vector<uint32_t>& words);
// A shader's SPIR-V words (null for another backend's shader).
const std::vector<uint32_t>* ShaderWords(const RenderShader* shader);

}  // namespace plume::vk
