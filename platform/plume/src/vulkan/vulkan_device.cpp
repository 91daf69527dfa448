// Stand-in for plume's Vulkan backend: interface, device, memory, buffers, textures, samplers, sets and layouts.
#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <string>

#include "vulkan_ext.h"
#include "vulkan_internal.h"

namespace plume {

// Bytes per texel for the plain formats and bytes per 4 x 4 block for the BC ones, so a caller has
// to count blocks for those: a 256 x 256 BC1 image is 64 x 64 blocks of 8 bytes, 32768 in all.
// UNKNOWN and values outside the enum give 0, so check the result before dividing by it.
uint32_t RenderFormatSize(RenderFormat format) {
  switch (format) {
    case RenderFormat::R8_UINT:
    case RenderFormat::R8_UNORM:
    case RenderFormat::R8_SNORM:
      return 1;
    case RenderFormat::R8G8_UNORM:
    case RenderFormat::R8G8_SNORM:
    case RenderFormat::R16_FLOAT:
    case RenderFormat::R16_UNORM:
    case RenderFormat::R16_UINT:
    case RenderFormat::R16_SNORM:
      return 2;
    case RenderFormat::R8G8B8A8_UNORM:
    case RenderFormat::R8G8B8A8_SNORM:
    case RenderFormat::B8G8R8A8_UNORM:
    case RenderFormat::R16G16_FLOAT:
    case RenderFormat::R16G16_UNORM:
    case RenderFormat::R16G16_SNORM:
    case RenderFormat::R32_FLOAT:
    case RenderFormat::R32_UINT:
    case RenderFormat::D32_FLOAT:
    case RenderFormat::D24_UNORM_S8_UINT:
      return 4;
    case RenderFormat::R16G16B16A16_FLOAT:
    case RenderFormat::R16G16B16A16_UNORM:
    case RenderFormat::R16G16B16A16_SNORM:
    case RenderFormat::R32G32_FLOAT:
    // Four bytes of depth, one of stencil and three of padding, unlike D24_UNORM_S8_UINT, which
    // packs both into four.
    case RenderFormat::D32_FLOAT_S8_UINT:
      return 8;
    case RenderFormat::R32G32B32_FLOAT:
      return 12;
    case RenderFormat::R32G32B32A32_FLOAT:
      return 16;
    // Per 4 x 4 block.
    case RenderFormat::BC1_UNORM:
    case RenderFormat::BC4_UNORM:
      return 8;
    case RenderFormat::BC2_UNORM:
    case RenderFormat::BC3_UNORM:
    case RenderFormat::BC5_UNORM:
      return 16;
    case RenderFormat::UNKNOWN:
      return 0;
  }
  return 0;
}

namespace vk {

// The switch has no default, so a compiler can warn when a new RenderFormat has no case here.
// UNKNOWN and stray values give VK_FORMAT_UNDEFINED, which getFormatSupport and the VulkanTexture
// constructor both test for and turn into a refusal.
VkFormat ToVk(RenderFormat format) {
  switch (format) {
    case RenderFormat::R32G32B32A32_FLOAT: return VK_FORMAT_R32G32B32A32_SFLOAT;
    case RenderFormat::R8_UINT: return VK_FORMAT_R8_UINT;
    case RenderFormat::R32G32B32_FLOAT: return VK_FORMAT_R32G32B32_SFLOAT;
    case RenderFormat::D32_FLOAT: return VK_FORMAT_D32_SFLOAT;
    case RenderFormat::R16G16B16A16_FLOAT: return VK_FORMAT_R16G16B16A16_SFLOAT;
    case RenderFormat::R16G16B16A16_UNORM: return VK_FORMAT_R16G16B16A16_UNORM;
    case RenderFormat::R16G16B16A16_SNORM: return VK_FORMAT_R16G16B16A16_SNORM;
    case RenderFormat::R32G32_FLOAT: return VK_FORMAT_R32G32_SFLOAT;
    case RenderFormat::R8G8B8A8_UNORM: return VK_FORMAT_R8G8B8A8_UNORM;
    case RenderFormat::R8G8B8A8_SNORM: return VK_FORMAT_R8G8B8A8_SNORM;
    case RenderFormat::B8G8R8A8_UNORM: return VK_FORMAT_B8G8R8A8_UNORM;
    case RenderFormat::R16G16_FLOAT: return VK_FORMAT_R16G16_SFLOAT;
    case RenderFormat::R16G16_UNORM: return VK_FORMAT_R16G16_UNORM;
    case RenderFormat::R16G16_SNORM: return VK_FORMAT_R16G16_SNORM;
    case RenderFormat::D32_FLOAT_S8_UINT: return VK_FORMAT_D32_SFLOAT_S8_UINT;
    case RenderFormat::R32_FLOAT: return VK_FORMAT_R32_SFLOAT;
    case RenderFormat::R32_UINT: return VK_FORMAT_R32_UINT;
    case RenderFormat::R8G8_UNORM: return VK_FORMAT_R8G8_UNORM;
    case RenderFormat::R8G8_SNORM: return VK_FORMAT_R8G8_SNORM;
    case RenderFormat::R16_FLOAT: return VK_FORMAT_R16_SFLOAT;
    case RenderFormat::R16_UNORM: return VK_FORMAT_R16_UNORM;
    case RenderFormat::R16_UINT: return VK_FORMAT_R16_UINT;
    case RenderFormat::R16_SNORM: return VK_FORMAT_R16_SNORM;
    case RenderFormat::R8_UNORM: return VK_FORMAT_R8_UNORM;
    case RenderFormat::R8_SNORM: return VK_FORMAT_R8_SNORM;
    // BC1 keeps its one-bit alpha.
    case RenderFormat::BC1_UNORM: return VK_FORMAT_BC1_RGBA_UNORM_BLOCK;
    case RenderFormat::BC2_UNORM: return VK_FORMAT_BC2_UNORM_BLOCK;
    case RenderFormat::BC3_UNORM: return VK_FORMAT_BC3_UNORM_BLOCK;
    case RenderFormat::BC4_UNORM: return VK_FORMAT_BC4_UNORM_BLOCK;
    case RenderFormat::BC5_UNORM: return VK_FORMAT_BC5_UNORM_BLOCK;
    case RenderFormat::D24_UNORM_S8_UINT: return VK_FORMAT_D24_UNORM_S8_UINT;
    case RenderFormat::UNKNOWN: return VK_FORMAT_UNDEFINED;
  }
  return VK_FORMAT_UNDEFINED;
}

// BLEND_FACTOR and BLEND_ALPHA map to Vulkan's constant color and constant alpha, the values set
// as blend constants and not read from either image. A value outside the enum falls back to ONE.
VkBlendFactor ToVk(RenderBlend blend) {
  switch (blend) {
    case RenderBlend::ZERO: return VK_BLEND_FACTOR_ZERO;
    case RenderBlend::ONE: return VK_BLEND_FACTOR_ONE;
    case RenderBlend::SRC_COLOR: return VK_BLEND_FACTOR_SRC_COLOR;
    case RenderBlend::INV_SRC_COLOR: return VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR;
    case RenderBlend::SRC_ALPHA: return VK_BLEND_FACTOR_SRC_ALPHA;
    case RenderBlend::INV_SRC_ALPHA: return VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    case RenderBlend::DEST_ALPHA: return VK_BLEND_FACTOR_DST_ALPHA;
    case RenderBlend::INV_DEST_ALPHA: return VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA;
    case RenderBlend::DEST_COLOR: return VK_BLEND_FACTOR_DST_COLOR;
    case RenderBlend::INV_DEST_COLOR: return VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR;
    case RenderBlend::SRC_ALPHA_SAT: return VK_BLEND_FACTOR_SRC_ALPHA_SATURATE;
    case RenderBlend::BLEND_FACTOR: return VK_BLEND_FACTOR_CONSTANT_COLOR;
    case RenderBlend::INV_BLEND_FACTOR: return VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR;
    case RenderBlend::BLEND_ALPHA: return VK_BLEND_FACTOR_CONSTANT_ALPHA;
    case RenderBlend::INV_BLEND_ALPHA: return VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA;
  }
  return VK_BLEND_FACTOR_ONE;
}

VkBlendOp ToVk(RenderBlendOperation op) {
  switch (op) {
    case RenderBlendOperation::ADD: return VK_BLEND_OP_ADD;
    case RenderBlendOperation::SUBTRACT: return VK_BLEND_OP_SUBTRACT;
    case RenderBlendOperation::REV_SUBTRACT: return VK_BLEND_OP_REVERSE_SUBTRACT;
    case RenderBlendOperation::MIN: return VK_BLEND_OP_MIN;
    case RenderBlendOperation::MAX: return VK_BLEND_OP_MAX;
  }
  return VK_BLEND_OP_ADD;
}

// Used for sampler comparison in this backend. A value outside the enum falls back to NEVER, under
// which every comparison fails.
VkCompareOp ToVk(RenderComparisonFunction function) {
  switch (function) {
    case RenderComparisonFunction::NEVER: return VK_COMPARE_OP_NEVER;
    case RenderComparisonFunction::LESS: return VK_COMPARE_OP_LESS;
    case RenderComparisonFunction::EQUAL: return VK_COMPARE_OP_EQUAL;
    case RenderComparisonFunction::LESS_EQUAL: return VK_COMPARE_OP_LESS_OR_EQUAL;
    case RenderComparisonFunction::GREATER: return VK_COMPARE_OP_GREATER;
    case RenderComparisonFunction::NOT_EQUAL: return VK_COMPARE_OP_NOT_EQUAL;
    case RenderComparisonFunction::GREATER_EQUAL: return VK_COMPARE_OP_GREATER_OR_EQUAL;
    case RenderComparisonFunction::ALWAYS: return VK_COMPARE_OP_ALWAYS;
  }
  return VK_COMPARE_OP_NEVER;
}

VkStencilOp ToVk(RenderStencilOp op) {
  switch (op) {
    case RenderStencilOp::KEEP: return VK_STENCIL_OP_KEEP;
    case RenderStencilOp::ZERO: return VK_STENCIL_OP_ZERO;
    case RenderStencilOp::REPLACE: return VK_STENCIL_OP_REPLACE;
    case RenderStencilOp::INCREMENT_AND_CLAMP: return VK_STENCIL_OP_INCREMENT_AND_CLAMP;
    case RenderStencilOp::DECREMENT_AND_CLAMP: return VK_STENCIL_OP_DECREMENT_AND_CLAMP;
    case RenderStencilOp::INVERT: return VK_STENCIL_OP_INVERT;
    case RenderStencilOp::INCREMENT_AND_WRAP: return VK_STENCIL_OP_INCREMENT_AND_WRAP;
    case RenderStencilOp::DECREMENT_AND_WRAP: return VK_STENCIL_OP_DECREMENT_AND_WRAP;
  }
  return VK_STENCIL_OP_KEEP;
}

// UNKNOWN leaves the switch and ends up as a triangle list, the same fallback as a value outside
// the enum, so a description that sets no topology still yields a usable one.
VkPrimitiveTopology ToVk(RenderPrimitiveTopology topology) {
  switch (topology) {
    case RenderPrimitiveTopology::POINT_LIST: return VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
    case RenderPrimitiveTopology::LINE_LIST: return VK_PRIMITIVE_TOPOLOGY_LINE_LIST;
    case RenderPrimitiveTopology::LINE_STRIP: return VK_PRIMITIVE_TOPOLOGY_LINE_STRIP;
    case RenderPrimitiveTopology::TRIANGLE_LIST: return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    case RenderPrimitiveTopology::TRIANGLE_STRIP: return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    case RenderPrimitiveTopology::PATCH_LIST: return VK_PRIMITIVE_TOPOLOGY_PATCH_LIST;
    case RenderPrimitiveTopology::UNKNOWN: break;
  }
  return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
}

// Decides whether an image is treated as depth or as color when views and aspect masks are built.
// A new depth format has to be added here, and in HasStencil too if it carries stencil; otherwise
// its views would ask for the color aspect, which Vulkan does not accept for such an image.
bool IsDepthFormat(RenderFormat f) {
  return f == RenderFormat::D32_FLOAT || f == RenderFormat::D24_UNORM_S8_UINT || f == RenderFormat::D32_FLOAT_S8_UINT;
}
bool HasStencil(RenderFormat f) { return f == RenderFormat::D24_UNORM_S8_UINT || f == RenderFormat::D32_FLOAT_S8_UINT; }

// ---------------------------------------------------------------- memory

void MemoryAllocator::Init(VkPhysicalDevice physical, VkDevice device, bool budget_extension) {
  physical_ = physical;
  device_ = device;
  budget_extension_ = budget_extension;
  vkGetPhysicalDeviceMemoryProperties(physical, &props_);
}

// Picks a memory type, makes one dedicated vkAllocateMemory call and adds the size to the heap's
// running total. On failure it returns VK_NULL_HANDLE and leaves heap_out and flags_out untouched.
// The caller has to keep the size and the heap index, because Free needs both to take the same
// amount off again.
VkDeviceMemory MemoryAllocator::Allocate(const VkMemoryRequirements& req, VkMemoryPropertyFlags required,
                                         VkMemoryPropertyFlags preferred, bool device_address, uint32_t* heap_out,
                                         VkMemoryPropertyFlags* flags_out) {
  int chosen = -1;
  // The first pass asks for the required and the preferred properties together, the second for the
  // required ones alone. An upload buffer with HOST_CACHED first looks for visible and cached
  // memory, then settles for any visible type. The lowest matching index wins, which suits
  // Vulkan's rule that types with the same properties are listed faster first.
  for (int pass = 0; pass < 2 && chosen < 0; ++pass) {
    VkMemoryPropertyFlags want = pass == 0 ? (required | preferred) : required;
    for (uint32_t i = 0; i < props_.memoryTypeCount; ++i) {
      // memoryTypeBits has bit i set when the resource may live in type i. With bits 0b0110 only
      // types 1 and 2 are looked at, whatever properties type 0 has.
      if ((req.memoryTypeBits & (1u << i)) && (props_.memoryTypes[i].propertyFlags & want) == want) {
        chosen = static_cast<int>(i);
        break;
      }
    }
  }
  if (chosen < 0) {
    std::fprintf(stderr, "plume: no memory type for a %llu-byte allocation\n", static_cast<unsigned long long>(req.size));
    return VK_NULL_HANDLE;
  }
  // Chained in below only for device-addressable buffers: Vulkan demands the device address flag
  // on memory bound to a buffer created with that usage.
  VkMemoryAllocateFlagsInfo flags{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO};
  flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
  VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  info.pNext = device_address ? &flags : nullptr;
  info.allocationSize = req.size;
  info.memoryTypeIndex = static_cast<uint32_t>(chosen);
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkResult res = vkAllocateMemory(device_, &info, nullptr, &memory);
  if (res != VK_SUCCESS) {
    PLUME_VK_FAIL("vkAllocateMemory", res);
    return VK_NULL_HANDLE;
  }
  uint32_t heap = props_.memoryTypes[chosen].heapIndex;
  // The total is a plain counter that guards no other data, so relaxed order is enough even when
  // several threads allocate at once. It counts only successful allocations, which is why the
  // failure path above returns before reaching it.
  usage_[heap].fetch_add(req.size, std::memory_order_relaxed);
  *heap_out = heap;
  if (flags_out) *flags_out = props_.memoryTypes[chosen].propertyFlags;
  return memory;
}

// Accepts VK_NULL_HANDLE and then leaves the total alone, so destructors can call it after a
// failed allocation. The size and heap must be those of the matching Allocate; other values would
// skew the usage that Budget reports.
void MemoryAllocator::Free(VkDeviceMemory memory, VkDeviceSize size, uint32_t heap) {
  if (memory == VK_NULL_HANDLE) return;
  vkFreeMemory(device_, memory, nullptr);
  usage_[heap].fetch_sub(size, std::memory_order_relaxed);
}

// Pairs two sources: usage is what this allocator has handed out, while budget is the driver's
// current figure for the heap. Memory that the driver or other code takes from a heap is therefore
// not in usage. The driver is asked afresh on each call, as the budget can move at run time.
RenderMemoryBudget MemoryAllocator::Budget() const {
  RenderMemoryBudget out;
  // Without the budget extension there are no real budget figures.
  if (!budget_extension_ || physical_ == VK_NULL_HANDLE) return out;
  VkPhysicalDeviceMemoryBudgetPropertiesEXT budget{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT};
  VkPhysicalDeviceMemoryProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2};
  props.pNext = &budget;
  vkGetPhysicalDeviceMemoryProperties2(physical_, &props);
  out.valid = true;
  out.heapCount = props.memoryProperties.memoryHeapCount;
  // Vulkan allows at most 16 memory heaps, and the loop stops there as well, so the arrays are not
  // indexed past that.
  for (uint32_t i = 0; i < out.heapCount && i < 16; ++i) {
    out.usage[i] = usage_[i].load(std::memory_order_relaxed);
    out.budget[i] = budget.heapBudget[i];
    out.deviceLocal[i] = (props.memoryProperties.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) != 0;
  }
  return out;
}

// ---------------------------------------------------------------- buffer

class VulkanBuffer final : public RenderBuffer {
 public:
  // Creates the buffer, finds memory that suits the heap type and binds the two. If either the
  // buffer or its memory cannot be had, the public handle is left null and createBuffer turns that
  // into a null pointer, so callers do not get a half-built buffer.
  VulkanBuffer(VulkanDevice* device, const RenderBufferDesc& desc) : device_(device), desc_(desc) {
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = desc.size;
    // Both transfer usages are set for every buffer, so any of them can be the source or the
    // target of a copy without the caller asking for it.
    info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    if (desc.flags & RenderBufferFlag::VERTEX) info.usage |= VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
    if (desc.flags & RenderBufferFlag::INDEX) info.usage |= VK_BUFFER_USAGE_INDEX_BUFFER_BIT;
    if (desc.flags & RenderBufferFlag::CONSTANT) info.usage |= VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
    if (desc.flags & (RenderBufferFlag::STORAGE | RenderBufferFlag::UNORDERED_ACCESS)) info.usage |= VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    // Remembered apart from the request, because the flag may be set on a device without the
    // feature. The buffer is then made without an address and getDeviceAddress returns 0.
    device_address_ = (desc.flags & RenderBufferFlag::DEVICE_ADDRESSABLE) && device->caps.bufferDeviceAddress;
    if (device_address_) info.usage |= VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkResult res = vkCreateBuffer(device->device, &info, nullptr, &buffer);
    if (res != VK_SUCCESS) {
      PLUME_VK_FAIL("vkCreateBuffer", res);
      buffer = VK_NULL_HANDLE;
      return;
    }
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(device->device, buffer, &req);
    VkMemoryPropertyFlags required = 0, preferred = 0;
    switch (desc.heapType) {
      case RenderHeapType::UPLOAD:
        // With HOST_CACHED the memory need not be coherent, so writes reach the GPU only after the
        // flush in unmap. Without it coherence is required and unmap has nothing to flush.
        required = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
        required |= (desc.flags & RenderBufferFlag::HOST_CACHED) ? 0 : VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        preferred = (desc.flags & RenderBufferFlag::HOST_CACHED) ? VK_MEMORY_PROPERTY_HOST_CACHED_BIT : 0;
        break;
      case RenderHeapType::READBACK:
        // Coherent memory lets the CPU read GPU results without invalidating the mapped range, and
        // this class has no invalidate call. Cached memory is only preferred; it makes CPU reads
        // faster where the device offers it.
        required = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        preferred = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
        break;
      case RenderHeapType::DEFAULT:
        // Nothing is required here, so when no device-local type fits, the buffer still gets
        // whatever type its memoryTypeBits allow.
        preferred = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
        break;
    }
    memory_ = device->allocator.Allocate(req, required, preferred, device_address_, &heap_, &mem_flags_);
    // Vulkan may ask for more than desc.size because of alignment. This padded size is what
    // Allocate counted and what Free must take off, while getSize keeps reporting the size the
    // caller asked for.
    size_ = req.size;
    if (memory_ == VK_NULL_HANDLE) {
      vkDestroyBuffer(device->device, buffer, nullptr);
      buffer = VK_NULL_HANDLE;
      return;
    }
    res = vkBindBufferMemory(device->device, buffer, memory_, 0);
    if (res != VK_SUCCESS) PLUME_VK_FAIL("vkBindBufferMemory", res);
  }
  // The mapping goes first, then the buffer, then the memory under it. The device is used in every
  // step, so it has to outlive the buffer.
  ~VulkanBuffer() override {
    if (mapped_) vkUnmapMemory(device_->device, memory_);
    if (buffer != VK_NULL_HANDLE) vkDestroyBuffer(device_->device, buffer, nullptr);
    device_->allocator.Free(memory_, size_, heap_);
  }
  // Maps the whole allocation on the first call and hands back the same pointer from then on; the
  // subresource argument is ignored. The result is null when memory is missing, when its type is
  // not host visible or when mapping fails. The check uses the type actually chosen, so a DEFAULT
  // buffer can be mapped too if its memory happens to be host visible.
  void* map(uint32_t) override {
    if (mapped_ || memory_ == VK_NULL_HANDLE) return mapped_;
    if (!(mem_flags_ & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT)) return nullptr;
    VkResult res = vkMapMemory(device_->device, memory_, 0, VK_WHOLE_SIZE, 0, &mapped_);
    if (res != VK_SUCCESS) {
      PLUME_VK_FAIL("vkMapMemory", res);
      mapped_ = nullptr;
    }
    return mapped_;
  }
  // Does not end the mapping, so pointers from map stay valid until the buffer is destroyed. An
  // empty range, such as begin and end both 0, means nothing was written and skips the flush.
  void unmap(uint32_t, uint64_t begin, uint64_t end) override {
    // Persistent mapping: only flush what was written on non-coherent memory.
    if (!mapped_ || end <= begin || (mem_flags_ & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)) return;
    VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
    range.memory = memory_;
    // The range only decides whether to flush; the flush itself covers the whole allocation.
    // Vulkan wants partial ranges aligned to nonCoherentAtomSize, and offset 0 with VK_WHOLE_SIZE
    // meets that without any rounding.
    range.offset = 0;
    range.size = VK_WHOLE_SIZE;
    vkFlushMappedMemoryRanges(device_->device, 1, &range);
  }
  // A return of 0 means there is no address: the flag was not set, the device lacks the feature,
  // or creation failed.
  uint64_t getDeviceAddress() const override {
    if (!device_address_ || buffer == VK_NULL_HANDLE) return 0;
    VkBufferDeviceAddressInfo info{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO};
    info.buffer = buffer;
    return vkGetBufferDeviceAddress(device_->device, &info);
  }
  uint64_t getSize() const override { return desc_.size; }
  void setName(const std::string& name) override { SetObjectName(device_, VK_OBJECT_TYPE_BUFFER, reinterpret_cast<uint64_t>(buffer), name); }

  // Static and public so that textures and shader modules can use it as well. The function pointer
  // is null when the debug utils extension was not enabled on the instance, and naming then does
  // nothing. Vulkan copies the string during the call, so the name need not outlive it.
  static void SetObjectName(VulkanDevice* device, VkObjectType type, uint64_t handle, const std::string& name) {
    if (vkSetDebugUtilsObjectNameEXT == nullptr || handle == 0) return;
    VkDebugUtilsObjectNameInfoEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT};
    info.objectType = type;
    info.objectHandle = handle;
    info.pObjectName = name.c_str();
    vkSetDebugUtilsObjectNameEXT(device->device, &info);
  }

  VkBuffer buffer = VK_NULL_HANDLE;

 private:
  VulkanDevice* device_;
  RenderBufferDesc desc_;
  VkDeviceMemory memory_ = VK_NULL_HANDLE;
  // Size from the memory requirements, not from the description; kept for Free.
  VkDeviceSize size_ = 0;
  uint32_t heap_ = 0;
  // Properties of the memory type really chosen, which can be more or fewer than the preferred
  // ones. map and unmap go by these and not by the heap type.
  VkMemoryPropertyFlags mem_flags_ = 0;
  void* mapped_ = nullptr;
  bool device_address_ = false;
};

// The Native functions unwrap the interface types for the rest of the backend. dynamic_cast yields
// null for a null pointer and for an object of another class, so both cases come back as
// VK_NULL_HANDLE.
VkBuffer NativeBuffer(const RenderBuffer* b) {
  auto* vb = dynamic_cast<const VulkanBuffer*>(b);
  return vb ? vb->buffer : VK_NULL_HANDLE;
}

// ---------------------------------------------------------------- texture

VulkanTexture::VulkanTexture(VulkanDevice* dev, const RenderTextureDesc& d) : device(dev), desc(d) {
  VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  info.imageType = d.dimension == RenderTextureDimension::TEXTURE_3D ? VK_IMAGE_TYPE_3D
                   : d.dimension == RenderTextureDimension::TEXTURE_1D ? VK_IMAGE_TYPE_1D
                                                                       : VK_IMAGE_TYPE_2D;
  info.format = ToVk(d.format);
  // The depth of the description counts only for 3D images; for the others Vulkan requires an
  // extent of 1 there. Array layers go into arrayLayers instead.
  info.extent = {d.width, d.height, d.dimension == RenderTextureDimension::TEXTURE_3D ? d.depth : 1u};
  info.mipLevels = d.mipLevels;
  info.arrayLayers = d.arraySize;
  // Vulkan's sample count bits have the value of the count itself, 4 samples being bit value 4, so
  // a cast is enough. The count has to be a power of two, as the limits test below checks it as a
  // single bit.
  info.samples = static_cast<VkSampleCountFlagBits>(d.multisampling.sampleCount);
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  // Sampling and both copy directions are allowed for every image; the flags of the description
  // add to these. The format must support this whole set, or the query below refuses the image.
  info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  if (d.flags & RenderTextureFlag::RENDER_TARGET) info.usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  if (d.flags & RenderTextureFlag::DEPTH_TARGET) info.usage |= VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
  if (d.flags & RenderTextureFlag::STORAGE) info.usage |= VK_IMAGE_USAGE_STORAGE_BIT;
  // Without this flag Vulkan does not allow a cube view on the image, which is otherwise a 2D
  // image with layers.
  if (d.flags & RenderTextureFlag::CUBE) info.flags |= VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  // What the device cannot make (a sample count, a format as a target) fails
  // here, not as an invalid image.
  VkImageFormatProperties limits{};
  // Asks about exactly the combination that vkCreateImage will get. On failure limits stays
  // zeroed, but res is tested first, so the other comparisons are not reached. A refusal here
  // leaves the image null and prints nothing, unlike a failure of the later calls.
  VkResult res = vkGetPhysicalDeviceImageFormatProperties(device->physical, info.format, info.imageType, info.tiling, info.usage, info.flags, &limits);
  if (res != VK_SUCCESS || (limits.sampleCounts & info.samples) == 0 || info.mipLevels > limits.maxMipLevels ||
      info.arrayLayers > limits.maxArrayLayers || info.extent.width > limits.maxExtent.width || info.extent.height > limits.maxExtent.height ||
      info.extent.depth > limits.maxExtent.depth || info.format == VK_FORMAT_UNDEFINED) {
    image = VK_NULL_HANDLE;
    return;
  }
  res = vkCreateImage(device->device, &info, nullptr, &image);
  if (res != VK_SUCCESS) {
    PLUME_VK_FAIL("vkCreateImage", res);
    image = VK_NULL_HANDLE;
    return;
  }
  VkMemoryRequirements req;
  vkGetImageMemoryRequirements(device->device, image, &req);
  // Device-local memory is a preference, not a demand, so when none fits the image may land in
  // another type. Flags are not asked for because textures are not mapped here.
  memory = device->allocator.Allocate(req, 0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, false, &heap, nullptr);
  memory_size = req.size;
  // The image is destroyed and its handle cleared, so a non-null image means that memory was found
  // for it. Callers of createTexture rely on the handle to tell success from failure.
  if (memory == VK_NULL_HANDLE) {
    vkDestroyImage(device->device, image, nullptr);
    image = VK_NULL_HANDLE;
    return;
  }
  res = vkBindImageMemory(device->device, image, memory, 0);
  if (res != VK_SUCCESS) PLUME_VK_FAIL("vkBindImageMemory", res);
}

// Wraps an image that belongs to someone else. With owned false the destructor leaves both the
// image and the allocator's totals alone; the image has to stay alive for as long as this object
// and its views are used.
VulkanTexture::VulkanTexture(VulkanDevice* dev, VkImage borrowed, const RenderTextureDesc& d)
    : device(dev), desc(d), image(borrowed), owned(false) {}

VulkanTexture::~VulkanTexture() {
  if (owned && image != VK_NULL_HANDLE) vkDestroyImage(device->device, image, nullptr);
  if (owned) device->allocator.Free(memory, memory_size, heap);
}

// Gives every aspect the format has, so a depth format with stencil reports both bits. That is
// what attachments need; a view for sampling may name just one aspect, which the view constructor
// picks for itself.
VkImageAspectFlags VulkanTexture::Aspect() const {
  if (IsDepthFormat(desc.format)) {
    return VK_IMAGE_ASPECT_DEPTH_BIT | (HasStencil(desc.format) ? VK_IMAGE_ASPECT_STENCIL_BIT : 0);
  }
  return VK_IMAGE_ASPECT_COLOR_BIT;
}

void VulkanTexture::setName(const std::string& name) {
  VulkanBuffer::SetObjectName(device, VK_OBJECT_TYPE_IMAGE, reinterpret_cast<uint64_t>(image), name);
}

// Returns null when the image was never made or the view could not be created, so a returned view
// has a real handle. The view keeps a plain pointer to this texture and reaches the device through
// it when destroyed: destroy views before their texture.
std::unique_ptr<RenderTextureView> VulkanTexture::createTextureView(const RenderTextureViewDesc& d) {
  if (image == VK_NULL_HANDLE) return nullptr;
  auto view = std::make_unique<VulkanTextureView>(this, d);
  if (view->view == VK_NULL_HANDLE) return nullptr;
  return view;
}

// Builds the view from the description, bent to what the image really has: the format, the mip
// range and the layer range are limited by the texture. With attachment set, a depth image is
// viewed with all its aspects instead of the single one a shader can sample.
VulkanTextureView::VulkanTextureView(VulkanTexture* t, const RenderTextureViewDesc& d, bool attachment) : texture(t) {
  VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  info.image = t->image;
  switch (d.dimension) {
    case RenderTextureViewDimension::TEXTURE_1D: info.viewType = VK_IMAGE_VIEW_TYPE_1D; break;
    case RenderTextureViewDimension::TEXTURE_2D: info.viewType = VK_IMAGE_VIEW_TYPE_2D; break;
    case RenderTextureViewDimension::TEXTURE_2D_ARRAY: info.viewType = VK_IMAGE_VIEW_TYPE_2D_ARRAY; break;
    case RenderTextureViewDimension::TEXTURE_3D: info.viewType = VK_IMAGE_VIEW_TYPE_3D; break;
    case RenderTextureViewDimension::TEXTURE_CUBE: info.viewType = VK_IMAGE_VIEW_TYPE_CUBE; break;
  }
  // Views of depth-stencil images keep the image's format and read one
  // aspect: the depth unless the stencil is asked for.
  const bool depth = IsDepthFormat(t->desc.format);
  // A color view may reinterpret the image in another format; UNKNOWN means the image's own. For
  // depth images the requested format is ignored.
  info.format = ToVk(depth || d.format == RenderFormat::UNKNOWN ? t->desc.format : d.format);
  if (depth && attachment) {
    info.subresourceRange.aspectMask = t->Aspect();
  } else if (depth) {
    info.subresourceRange.aspectMask = d.aspect == RenderTextureViewAspect::STENCIL && HasStencil(t->desc.format) ? VK_IMAGE_ASPECT_STENCIL_BIT
                                                                                                                : VK_IMAGE_ASPECT_DEPTH_BIT;
  } else {
    info.subresourceRange.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
  }
  auto swizzle = [](RenderSwizzle s) {
    switch (s) {
      case RenderSwizzle::IDENTITY: return VK_COMPONENT_SWIZZLE_IDENTITY;
      case RenderSwizzle::ZERO: return VK_COMPONENT_SWIZZLE_ZERO;
      case RenderSwizzle::ONE: return VK_COMPONENT_SWIZZLE_ONE;
      case RenderSwizzle::R: return VK_COMPONENT_SWIZZLE_R;
      case RenderSwizzle::G: return VK_COMPONENT_SWIZZLE_G;
      case RenderSwizzle::B: return VK_COMPONENT_SWIZZLE_B;
      case RenderSwizzle::A: return VK_COMPONENT_SWIZZLE_A;
    }
    return VK_COMPONENT_SWIZZLE_IDENTITY;
  };
  info.components = {swizzle(d.componentMapping.r), swizzle(d.componentMapping.g), swizzle(d.componentMapping.b), swizzle(d.componentMapping.a)};
  // Raised to at least 1 so that mips - 1 and layers - 1 below cannot wrap round to a huge
  // unsigned value when the description says 0.
  const uint32_t mips = std::max(1u, t->desc.mipLevels);
  const uint32_t layers = t->desc.dimension == RenderTextureDimension::TEXTURE_3D ? 1u : std::max(1u, t->desc.arraySize);
  // An index past the end is pulled back to the last mip, and the count is cut to what remains; 0
  // asks for all the rest. With 10 mips, mipSlice 8 and mipLevels 5 give base 8 and count 2, and a
  // mipSlice of 12 with mipLevels 0 gives base 9 and count 1.
  info.subresourceRange.baseMipLevel = std::min(d.mipSlice, mips - 1);
  info.subresourceRange.levelCount = d.mipLevels ? std::min(d.mipLevels, mips - info.subresourceRange.baseMipLevel) : mips - info.subresourceRange.baseMipLevel;
  info.subresourceRange.baseArrayLayer = std::min(d.arrayIndex, layers - 1);
  const uint32_t left = layers - info.subresourceRange.baseArrayLayer;
  // A cube view is made of six layers whatever arraySize says. For the other dimensions 0 means
  // every layer from the base on: with 8 layers and arrayIndex 3, that is 5.
  info.subresourceRange.layerCount = d.dimension == RenderTextureViewDimension::TEXTURE_CUBE ? 6 : (d.arraySize ? std::min(d.arraySize, left) : left);
  VkResult res = vkCreateImageView(t->device->device, &info, nullptr, &view);
  if (res != VK_SUCCESS) {
    PLUME_VK_FAIL("vkCreateImageView", res);
    view = VK_NULL_HANDLE;
  }
}

VulkanTextureView::~VulkanTextureView() {
  if (view != VK_NULL_HANDLE) vkDestroyImageView(texture->device->device, view, nullptr);
}

// ---------------------------------------------------------------- sampler, shader, fence, semaphore

class VulkanSampler final : public RenderSampler {
 public:
  // Translates the description and creates the sampler. On failure the handle stays null and
  // createSampler returns null in place of the object.
  VulkanSampler(VulkanDevice* device, const RenderSamplerDesc& d) : device_(device) {
    auto addr = [](RenderTextureAddressMode m) {
      switch (m) {
        case RenderTextureAddressMode::WRAP: return VK_SAMPLER_ADDRESS_MODE_REPEAT;
        case RenderTextureAddressMode::MIRROR: return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
        case RenderTextureAddressMode::CLAMP: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        case RenderTextureAddressMode::BORDER: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
        case RenderTextureAddressMode::MIRROR_ONCE: return VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE;
      }
      return VK_SAMPLER_ADDRESS_MODE_REPEAT;
    };
    VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    info.minFilter = d.minFilter == RenderFilter::LINEAR ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    info.magFilter = d.magFilter == RenderFilter::LINEAR ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    info.mipmapMode = d.mipmapMode == RenderMipmapMode::LINEAR ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    info.addressModeU = addr(d.addressU);
    info.addressModeV = addr(d.addressV);
    info.addressModeW = addr(d.addressW);
    // Without the feature mirror once is the nearest mode there is.
    for (VkSamplerAddressMode* m : {&info.addressModeU, &info.addressModeV, &info.addressModeW}) {
      // Mirror clamp to edge needs samplerMirrorClampToEdge, which the device constructor enables
      // where it is offered and records in caps. Elsewhere the texture keeps mirroring past the
      // first repeat instead of holding its edge.
      if (*m == VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE && !device->caps.samplerMirrorOnce) *m = VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    }
    info.mipLodBias = d.mipLODBias;
    info.anisotropyEnable = d.anisotropyEnabled ? VK_TRUE : VK_FALSE;
    info.maxAnisotropy = static_cast<float>(d.maxAnisotropy);
    info.compareEnable = d.comparisonEnabled ? VK_TRUE : VK_FALSE;
    info.compareOp = ToVk(d.comparisonFunc);
    info.minLod = d.minLOD;
    info.maxLod = d.maxLOD;
    info.borderColor = d.borderColor == RenderBorderColor::OPAQUE_WHITE ? VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE
                       : d.borderColor == RenderBorderColor::OPAQUE_BLACK ? VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK
                                                                          : VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    VkResult res = vkCreateSampler(device->device, &info, nullptr, &sampler);
    if (res != VK_SUCCESS) {
      PLUME_VK_FAIL("vkCreateSampler", res);
      sampler = VK_NULL_HANDLE;
    }
  }
  ~VulkanSampler() override {
    if (sampler != VK_NULL_HANDLE) vkDestroySampler(device_->device, sampler, nullptr);
  }
  VkSampler sampler = VK_NULL_HANDLE;

 private:
  VulkanDevice* device_;
};

VkSampler NativeSampler(const RenderSampler* s) {
  auto* vs = dynamic_cast<const VulkanSampler*>(s);
  return vs ? vs->sampler : VK_NULL_HANDLE;
}

class VulkanShader final : public RenderShader {
 public:
  // Makes the module and keeps a copy of the code, so the caller's data may go away afterwards.
  // The size is in bytes and has to be a multiple of 4, which createShader checks first. A null
  // entry point name stands for main.
  VulkanShader(VulkanDevice* device, const void* data, uint64_t size, const char* entry_point)
      : entry(entry_point ? entry_point : "main"), device_(device) {
    VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    info.codeSize = size;
    info.pCode = static_cast<const uint32_t*>(data);
    VkResult res = vkCreateShaderModule(device->device, &info, nullptr, &module);
    if (res != VK_SUCCESS) {
      PLUME_VK_FAIL("vkCreateShaderModule", res);
      module = VK_NULL_HANDLE;
    }
    const uint32_t* w = static_cast<const uint32_t*>(data);
    words.assign(w, w + size / 4);
    ReadInputLocations(w, size / 4);
  }
  ~VulkanShader() override {
    if (module != VK_NULL_HANDLE) vkDestroyShaderModule(device_->device, module, nullptr);
  }
  void setName(const std::string& name) override {
    VulkanBuffer::SetObjectName(device_, VK_OBJECT_TYPE_SHADER_MODULE, reinterpret_cast<uint64_t>(module), name);
  }
  VkShaderModule module = VK_NULL_HANDLE;
  std::string entry;
  // Locations of the module's Input variables (bit n: location n).
  uint64_t input_locations = 0;
  // Kept for layouts that fold sets: their pipelines get patched modules.
  std::vector<uint32_t> words;

 private:
  // Input variables with a Location decoration; built-ins have none.
  void ReadInputLocations(const uint32_t* words, size_t count) {
    // Numbers from the SPIR-V specification: two opcodes, the Location decoration and the Input
    // storage class.
    constexpr uint32_t kOpDecorate = 71, kOpVariable = 59, kLocation = 30, kInput = 1;
    std::vector<std::pair<uint32_t, uint32_t>> located;  // (id, location)
    std::vector<uint32_t> inputs;
    // SPIR-V starts with a five-word header. After it, each instruction's first word has the total
    // word count in the high half and the opcode in the low half: 0x00040047 is a 4-word
    // instruction with opcode 71, a decoration.
    for (size_t i = 5; i < count;) {
      const uint32_t wc = words[i] >> 16, op = words[i] & 0xFFFF;
      // A count of 0 would loop for ever, and one that runs past the end would read outside the
      // code. Either stops the scan, and what was found until then is still used.
      if (wc == 0 || i + wc > count) break;
      // The words of a decoration are the header, target id, decoration and value; those of a
      // variable are the header, type id, result id and storage class. Hence the different indices
      // for the id and for the value tested.
      if (op == kOpDecorate && wc >= 4 && words[i + 2] == kLocation) located.emplace_back(words[i + 1], words[i + 3]);
      if (op == kOpVariable && wc >= 4 && words[i + 3] == kInput) inputs.push_back(words[i + 2]);
      i += wc;
    }
    // Matched after the scan because SPIR-V puts decorations before the variables they name, so
    // the storage class is not known yet when a Location is met. Inputs at locations 0 and 3 give
    // the mask 0b1001; locations of 64 and up do not fit and are left out.
    for (const auto& [id, location] : located) {
      if (location < 64 && std::find(inputs.begin(), inputs.end(), id) != inputs.end()) input_locations |= uint64_t{1} << location;
    }
  }
  VulkanDevice* device_;
};

// Read once while a VulkanDevice is constructed, so changing it affects devices made later and not
// existing ones.
std::atomic<bool> g_hide_geometry_shaders{false};

// A return of 0 can mean a shader without located inputs or a pointer that is not a Vulkan shader;
// the two are not told apart.
uint64_t ShaderInputLocations(const RenderShader* s) {
  auto* vs = dynamic_cast<const VulkanShader*>(s);
  return vs != nullptr ? vs->input_locations : 0;
}

// The pointer leads into the shader object and is good only while that shader lives. Functions
// that rewrite the code, such as FoldShaderSets, return a copy and leave these words as they are.
const std::vector<uint32_t>* ShaderWords(const RenderShader* s) {
  auto* vs = dynamic_cast<const VulkanShader*>(s);
  return vs != nullptr ? &vs->words : nullptr;
}

// Sets the entry name only when the shader is a Vulkan one, so the caller's pointer is unchanged
// on a null return. The name belongs to the shader and must not be used after it is destroyed.
VkShaderModule NativeShader(const RenderShader* s, const char** entry) {
  auto* vs = dynamic_cast<const VulkanShader*>(s);
  if (!vs) return VK_NULL_HANDLE;
  *entry = vs->entry.c_str();
  return vs->module;
}

class VulkanSemaphore final : public RenderCommandSemaphore {
 public:
  explicit VulkanSemaphore(VulkanDevice* device) : device_(device) {
    VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    VkResult res = vkCreateSemaphore(device->device, &info, nullptr, &semaphore);
    if (res != VK_SUCCESS) {
      PLUME_VK_FAIL("vkCreateSemaphore", res);
      semaphore = VK_NULL_HANDLE;
    }
  }
  ~VulkanSemaphore() override {
    if (semaphore != VK_NULL_HANDLE) vkDestroySemaphore(device_->device, semaphore, nullptr);
  }
  VkSemaphore semaphore = VK_NULL_HANDLE;

 private:
  VulkanDevice* device_;
};

// When out is given it receives the fence object itself, or null if the cast fails, so it is
// written in both cases.
VkFence NativeFence(RenderCommandFence* f, VulkanFence** out) {
  auto* vf = dynamic_cast<VulkanFence*>(f);
  if (out) *out = vf;
  return vf ? vf->fence : VK_NULL_HANDLE;
}
VkSemaphore NativeSemaphore(RenderCommandSemaphore* s) {
  auto* vs = dynamic_cast<VulkanSemaphore*>(s);
  return vs ? vs->semaphore : VK_NULL_HANDLE;
}

class VulkanQueryPool final : public RenderQueryPool {
 public:
  // A pool of timestamp queries with one 64-bit result slot for each, zero until the first read.
  // The vector is not resized afterwards, so the pointer from getResults stays valid as long as
  // the pool does.
  VulkanQueryPool(VulkanDevice* device, uint32_t count) : device_(device), results_(count, 0) {
    VkQueryPoolCreateInfo info{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
    info.queryType = VK_QUERY_TYPE_TIMESTAMP;
    info.queryCount = count;
    VkResult res = vkCreateQueryPool(device->device, &info, nullptr, &pool);
    if (res != VK_SUCCESS) {
      PLUME_VK_FAIL("vkCreateQueryPool", res);
      pool = VK_NULL_HANDLE;
    }
  }
  ~VulkanQueryPool() override {
    if (pool != VK_NULL_HANDLE) vkDestroyQueryPool(device_->device, pool, nullptr);
  }
  void queryResults() override { queryResults(static_cast<uint32_t>(results_.size())); }
  void queryResults(uint32_t count) override {
    if (pool == VK_NULL_HANDLE) return;
    // Clamped to the number of slots, so asking for too many reads them all and no more. A count
    // of 0 leaves early, as Vulkan does not take an empty read.
    count = std::min<uint32_t>(count, static_cast<uint32_t>(results_.size()));
    if (count == 0) return;
    // The wait flag blocks until every query in the range is available. Call this after the work
    // that writes the first count timestamps has been submitted, since a query that nothing writes
    // would not become available.
    VkResult res = vkGetQueryPoolResults(device_->device, pool, 0, count, count * sizeof(uint64_t), results_.data(), sizeof(uint64_t),
                                         VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT);
    if (res != VK_SUCCESS) {
      PLUME_VK_FAIL("vkGetQueryPoolResults", res);
      return;
    }
    // Ticks to nanoseconds by the device's period.
    const double period = device_->caps.timestampPeriod;
    // Converts in place. This is sound on repeated calls because each one fetches raw ticks again
    // before scaling: with a period of 40, a count of 1000 ticks becomes 40000 ns every time.
    for (uint32_t i = 0; i < count; ++i) results_[i] = static_cast<uint64_t>(static_cast<double>(results_[i]) * period);
  }
  const uint64_t* getResults() const override { return results_.data(); }
  uint32_t getCount() const override { return static_cast<uint32_t>(results_.size()); }
  VkQueryPool pool = VK_NULL_HANDLE;

 private:
  VulkanDevice* device_;
  std::vector<uint64_t> results_;
};

VkQueryPool NativeQueryPool(const RenderQueryPool* p) {
  auto* vp = dynamic_cast<const VulkanQueryPool*>(p);
  return vp ? vp->pool : VK_NULL_HANDLE;
}

// ---------------------------------------------------------------- descriptor sets

static VkDescriptorType ToVk(RenderDescriptorRangeType t) {
  switch (t) {
    case RenderDescriptorRangeType::CONSTANT_BUFFER: return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    case RenderDescriptorRangeType::DYNAMIC_CONSTANT_BUFFER: return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
    case RenderDescriptorRangeType::TEXTURE: return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    case RenderDescriptorRangeType::READ_WRITE_TEXTURE: return VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    case RenderDescriptorRangeType::SAMPLER: return VK_DESCRIPTOR_TYPE_SAMPLER;
    case RenderDescriptorRangeType::BYTE_ADDRESS_BUFFER:
    case RenderDescriptorRangeType::READ_WRITE_BYTE_ADDRESS_BUFFER: return VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  }
  return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
}

// The types this backend is willing to rewrite while a set is bound: images and samplers. Uniform
// and storage buffers are not among them, so a set with one buffer range uses versions instead.
// Foldable applies the same test.
static bool UpdateAfterBindType(VkDescriptorType t) {
  return t == VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE || t == VK_DESCRIPTOR_TYPE_SAMPLER || t == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
}

// Chooses between the two ways a set can be updated. A set with a boundless last range and nothing
// but images and samplers is one Vulkan set written in place; any other set gets several versions.
// The layout, the pool and the writes must agree on this, so CreateSetLayout and
// VulkanDescriptorSet both ask here.
static bool SetUsesUpdateAfterBind(const VulkanDevice& dev, const RenderDescriptorSetDesc& desc) {
  if (!dev.update_after_bind || !desc.lastRangeIsBoundless || desc.descriptorRangesCount == 0) return false;
  for (uint32_t i = 0; i < desc.descriptorRangesCount; ++i) {
    if (!UpdateAfterBindType(ToVk(desc.descriptorRanges[i].type))) return false;
  }
  return true;
}

// A folded set takes update-after-bind when the device has it for every
// type the set holds.
static bool FoldedUsesUpdateAfterBind(const VulkanDevice& dev, const RenderDescriptorSetDesc& desc) {
  if (!dev.update_after_bind) return false;
  for (uint32_t i = 0; i < desc.descriptorRangesCount; ++i) {
    if (!UpdateAfterBindType(ToVk(desc.descriptorRanges[i].type))) return false;
  }
  return true;
}

// Turns a set description into a Vulkan layout that the caller owns and has to destroy. It is
// called separately for descriptor sets and for pipeline layouts; Vulkan treats layouts with
// identical definitions as compatible, so the sets still fit the pipelines. Any change here
// applies to both sides at once and keeps them matching.
VkDescriptorSetLayout VulkanDevice::CreateSetLayout(const RenderDescriptorSetDesc& desc, bool folded) const {
  std::vector<VkDescriptorSetLayoutBinding> bindings;
  std::vector<VkDescriptorBindingFlags> flags;
  const bool uab = folded ? FoldedUsesUpdateAfterBind(*this, desc) : SetUsesUpdateAfterBind(*this, desc);
  std::vector<VkSampler> immutables;
  // The bindings store pointers into this vector, so it must not reallocate while it fills. At
  // most one sampler is added for each range, which makes this capacity enough.
  immutables.reserve(desc.descriptorRangesCount);
  for (uint32_t i = 0; i < desc.descriptorRangesCount; ++i) {
    const RenderDescriptorRange& r = desc.descriptorRanges[i];
    VkDescriptorSetLayoutBinding b{};
    b.binding = r.binding;
    b.descriptorType = ToVk(r.type);
    const bool last = i + 1 == desc.descriptorRangesCount;
    // boundlessRangeSize replaces the count of the last range only, and only when it is not 0. The
    // VulkanDescriptorSet constructor applies the same rule to its own ranges, which keeps the two
    // sizes equal.
    b.descriptorCount = (last && desc.lastRangeIsBoundless && desc.boundlessRangeSize) ? desc.boundlessRangeSize : r.count;
    b.stageFlags = VK_SHADER_STAGE_ALL;
    if (r.immutableSampler) {
      immutables.push_back(NativeSampler(r.immutableSampler));
      b.pImmutableSamplers = &immutables.back();
    }
    bindings.push_back(b);
    VkDescriptorBindingFlags f = 0;
    // Partially bound lets entries that no shader reads stay unwritten, so a large table need not
    // be filled before it is used.
    if (uab) f |= VK_DESCRIPTOR_BINDING_UPDATE_AFTER_BIND_BIT | VK_DESCRIPTOR_BINDING_PARTIALLY_BOUND_BIT;
    // Vulkan allows a variable count on the last binding only. Folded sets go without it and use
    // their full, fixed counts; the constructor sets variable_layout by the same condition, so the
    // allocation matches the layout.
    if (uab && last && !folded) f |= VK_DESCRIPTOR_BINDING_VARIABLE_DESCRIPTOR_COUNT_BIT;
    // One entry for every binding, zeros included, because bindingCount in the flags record has to
    // equal the number of bindings.
    flags.push_back(f);
  }
  VkDescriptorSetLayoutBindingFlagsCreateInfo flag_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_BINDING_FLAGS_CREATE_INFO};
  flag_info.bindingCount = static_cast<uint32_t>(flags.size());
  flag_info.pBindingFlags = flags.data();
  VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  // Neither the flags record nor the pool flag is passed for a plain set, so devices without
  // descriptor indexing see an ordinary layout.
  info.pNext = uab ? &flag_info : nullptr;
  info.flags = uab ? VK_DESCRIPTOR_SET_LAYOUT_CREATE_UPDATE_AFTER_BIND_POOL_BIT : 0;
  info.bindingCount = static_cast<uint32_t>(bindings.size());
  info.pBindings = bindings.data();
  VkDescriptorSetLayout layout = VK_NULL_HANDLE;
  VkResult res = vkCreateDescriptorSetLayout(device, &info, nullptr, &layout);
  if (res != VK_SUCCESS) {
    PLUME_VK_FAIL("vkCreateDescriptorSetLayout", res);
    return VK_NULL_HANDLE;
  }
  return layout;
}

// Versions per pool without update-after-bind: two frames in flight plus
// lists reopened by submit-and-wait rarely need more than a few, and a frame
// that writes the set between many draws adds pools as it goes.
static constexpr uint32_t kSetVersionsPerPool = 16;

VulkanDescriptorSet::VulkanDescriptorSet(VulkanDevice* dev, const RenderDescriptorSetDesc& desc, bool folded)
    : device(dev), alive(std::make_shared<VulkanDescriptorSet*>(this)) {
  // Lays all ranges end to end in one flat index space, which is how callers address entries.
  // Counts of 2, 1 and 4 give starts 0, 2 and 3 and a total of 7; flat index 5 is then element 2
  // of the third range.
  ranges.assign(desc.descriptorRanges, desc.descriptorRanges + desc.descriptorRangesCount);
  uint32_t total = 0;
  for (uint32_t i = 0; i < desc.descriptorRangesCount; ++i) {
    range_starts.push_back(total);
    const bool last = i + 1 == desc.descriptorRangesCount;
    if (last && desc.lastRangeIsBoundless && desc.boundlessRangeSize) ranges[i].count = desc.boundlessRangeSize;
    total += ranges[i].count;
    if (ranges[i].type == RenderDescriptorRangeType::DYNAMIC_CONSTANT_BUFFER) dynamic_count += ranges[i].count;
  }
  // shadow holds the latest write for each flat index and written says which of them are set.
  // Apply replays these into a new version, so they must have one slot for every descriptor.
  shadow.resize(total);
  written.assign(total, 0);
  update_after_bind = folded ? FoldedUsesUpdateAfterBind(*dev, desc) : SetUsesUpdateAfterBind(*dev, desc);
  layout = dev->CreateSetLayout(desc, folded);
  // Without a layout no version is added, and the later calls that meet an empty version list do
  // nothing.
  if (layout == VK_NULL_HANDLE) return;
  variable_count = ranges.empty() ? 0 : ranges.back().count;
  variable_layout = update_after_bind && !folded;
  AddVersion();
}

// A new version from the last pool, or from a new pool when that one is
// used up; false (logged) when Vulkan gives none.
bool VulkanDescriptorSet::AddVersion() {
  // With update-after-bind one set is rewritten in place, so a single pool of one set is all there
  // will be.
  const uint32_t per_pool = update_after_bind ? 1 : kSetVersionsPerPool;
  // Every pool is filled before the next is made, so the pools are full exactly when these match.
  // At the start 0 equals 0 and makes the first pool; with 16 sets to a pool, the 17th version
  // makes the second.
  if (versions.size() == pools.size() * per_pool) {
    if (update_after_bind && !pools.empty()) return false;
    std::vector<VkDescriptorPoolSize> sizes;
    // Vulkan wants a descriptor count above 0, so an empty range still asks for one. A range of 3
    // textures in a pool for 16 versions reserves 48. Ranges of the same type may appear
    // separately, as Vulkan adds their sizes up.
    for (const auto& r : ranges) sizes.push_back({ToVk(r.type), std::max(1u, r.count) * per_pool});
    VkDescriptorPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pool_info.flags = update_after_bind ? VK_DESCRIPTOR_POOL_CREATE_UPDATE_AFTER_BIND_BIT : 0;
    pool_info.maxSets = per_pool;
    pool_info.poolSizeCount = static_cast<uint32_t>(sizes.size());
    pool_info.pPoolSizes = sizes.data();
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkResult res = vkCreateDescriptorPool(device->device, &pool_info, nullptr, &pool);
    if (res != VK_SUCCESS) {
      PLUME_VK_FAIL("vkCreateDescriptorPool", res);
      return false;
    }
    pools.push_back(pool);
  }
  SetVersion v;
  VkDescriptorSetVariableDescriptorCountAllocateInfo var{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_VARIABLE_DESCRIPTOR_COUNT_ALLOCATE_INFO};
  var.descriptorSetCount = 1;
  var.pDescriptorCounts = &variable_count;
  VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  // The count is passed only when the layout was made with the variable count flag.
  alloc.pNext = variable_layout ? &var : nullptr;
  alloc.descriptorPool = pools.back();
  alloc.descriptorSetCount = 1;
  alloc.pSetLayouts = &layout;
  VkResult res = vkAllocateDescriptorSets(device->device, &alloc, &v.set);
  if (res != VK_SUCCESS) {
    PLUME_VK_FAIL("vkAllocateDescriptorSets", res);
    return false;
  }
  versions.push_back(v);
  return true;
}

// Unlinks in both directions before anything is freed. As a folded set it leaves the mirror lists
// of its sources, and as a source it clears itself from the folded sets that follow it; a link
// left behind would be a dangling pointer. Destroying the pools also frees the sets allocated from
// them.
VulkanDescriptorSet::~VulkanDescriptorSet() {
  for (uint32_t m = 0; m < members.size(); ++m) Detach(m);
  // Copy: Detach edits the list.
  const std::vector<Mirror> targets = mirrors;
  for (const Mirror& t : targets) t.target->Detach(t.member);
  *alive = nullptr;
  for (VkDescriptorPool pool : pools) vkDestroyDescriptorPool(device->device, pool, nullptr);
  if (layout != VK_NULL_HANDLE) vkDestroyDescriptorSetLayout(device->device, layout, nullptr);
}

// Finds the range that holds a flat index and turns it into binding, array element and Vulkan
// type. Ranges with no descriptors match nothing, and an index past the last range returns false
// with slot untouched; the setters then drop the write.
bool VulkanDescriptorSet::Lookup(uint32_t index, Slot* slot) const {
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (index >= range_starts[i] && index < range_starts[i] + ranges[i].count) {
      *slot = {ranges[i].binding, index - range_starts[i], ToVk(ranges[i].type)};
      return true;
    }
  }
  return false;
}

bool VulkanDescriptorSet::InUse(const SetVersion& v) const {
  // UINT64_MAX is what Bind stores, and it counts as in use whatever has completed, with no need
  // for the lock.
  if (v.last_use == UINT64_MAX) return true;
  std::lock_guard<std::mutex> lock(device->serial_mutex);
  // Serials grow as work is submitted, so a set last used at 7 is busy while 6 has completed and
  // free once 7 has.
  return v.last_use > device->completed_serial;
}

// Writes a single descriptor into the given set. Images and samplers share one info record in
// Vulkan and buffers have another; the type in the slot decides which is passed, so it must agree
// with the part of the write that was filled in.
void VulkanDescriptorSet::WriteOne(VkDescriptorSet set, const Write& w) const {
  VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  write.dstSet = set;
  write.dstBinding = w.slot.binding;
  write.dstArrayElement = w.slot.element;
  write.descriptorCount = 1;
  write.descriptorType = w.slot.type;
  if (w.slot.type == VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE || w.slot.type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE ||
      w.slot.type == VK_DESCRIPTOR_TYPE_SAMPLER) {
    write.pImageInfo = &w.image;
  } else {
    write.pBufferInfo = &w.buffer;
  }
  vkUpdateDescriptorSets(device->device, 1, &write, 0, nullptr);
}

// Brings one write into the current version, or moves on to another version when the GPU may still
// read the current one. Callers must store the write in shadow first: after a move, the new
// version is filled from shadow alone, and a write missing there would be lost.
void VulkanDescriptorSet::Apply(const Write& w) {
  if (versions.empty()) return;
  SetVersion& cur = versions[current];
  // With update-after-bind the set may change while the GPU reads other
  // entries; without it a version the GPU may read is never written.
  if (update_after_bind || !InUse(cur)) {
    WriteOne(cur.set, w);
    return;
  }
  // Move to a free version (or a new one) holding every write so far.
  size_t next = versions.size();
  // An older version is reused as soon as its last use has completed, so the list only grows while
  // all of them are busy.
  for (size_t i = 0; i < versions.size(); ++i) {
    if (i != current && !InUse(versions[i])) {
      next = i;
      break;
    }
  }
  // next is already the index of the version AddVersion appends. Adding one can move the vector's
  // storage, so cur is used again only on the branch where nothing was added.
  if (next == versions.size() && !AddVersion()) {
    std::fprintf(stderr, "plume: no new version of a descriptor set (%zu in flight); writing one in use\n", versions.size());
    WriteOne(cur.set, w);
    return;
  }
  current = next;
  // A reused version holds old descriptors and a new one holds none, so every written entry is
  // replayed and not just the one that changed. Entries never written are skipped, having nothing
  // to point at.
  for (size_t i = 0; i < shadow.size(); ++i) {
    if (written[i]) WriteOne(versions[current].set, shadow[i]);
  }
  // A running count of these moves on the device; nothing else depends on its order, hence
  // relaxed.
  device->set_moves.fetch_add(1, std::memory_order_relaxed);
}

// Gives the version to bind and marks it busy, so the next write goes to another one. The mark is
// skipped with update-after-bind, where writes go to the same set anyway. The pointer leads into
// the version list and can go stale when a later write adds a version; null means the set has
// none.
SetVersion* VulkanDescriptorSet::Bind() {
  if (versions.empty()) return nullptr;
  SetVersion* v = &versions[current];
  if (!update_after_bind) v->last_use = UINT64_MAX;
  return v;
}

// A size of 0 means from the offset to the end of the buffer. A bad index or a buffer without a
// handle is ignored, and the entry then keeps its earlier descriptor.
void VulkanDescriptorSet::setBuffer(uint32_t index, const RenderBuffer* buffer, uint64_t size, uint64_t offset) {
  Slot slot;
  if (!Lookup(index, &slot)) return;
  Write w;
  w.slot = slot;
  w.buffer.buffer = NativeBuffer(buffer);
  w.buffer.offset = offset;
  w.buffer.range = size ? size : VK_WHOLE_SIZE;
  if (w.buffer.buffer == VK_NULL_HANDLE) return;
  Record(index, w);
}

// Vulkan resolves take the same layouts as copies, so RESOLVE_SOURCE and RESOLVE_DEST share the
// transfer layouts.
static VkImageLayout ToVk(RenderTextureLayout l) {
  switch (l) {
    case RenderTextureLayout::UNKNOWN: return VK_IMAGE_LAYOUT_UNDEFINED;
    case RenderTextureLayout::GENERAL: return VK_IMAGE_LAYOUT_GENERAL;
    case RenderTextureLayout::SHADER_READ: return VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    case RenderTextureLayout::COLOR_WRITE: return VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    case RenderTextureLayout::DEPTH_WRITE: return VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    case RenderTextureLayout::COPY_SOURCE: return VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    case RenderTextureLayout::COPY_DEST: return VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    case RenderTextureLayout::PRESENT: return VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    case RenderTextureLayout::DEPTH_READ: return VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL;
    case RenderTextureLayout::RESOLVE_SOURCE: return VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    case RenderTextureLayout::RESOLVE_DEST: return VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  }
  return VK_IMAGE_LAYOUT_UNDEFINED;
}

// Gives other source files access to the overload above, which is static.
VkImageLayout ToVkLayout(RenderTextureLayout l) { return ToVk(l); }

// Only the view matters; the texture argument is unused, so a call without a view changes nothing.
// The layout passed must be the one the image is in when shaders read it.
void VulkanDescriptorSet::setTexture(uint32_t index, const RenderTexture*, RenderTextureLayout layout_in, const RenderTextureView* view) {
  Slot slot;
  if (!Lookup(index, &slot)) return;
  auto* vv = dynamic_cast<const VulkanTextureView*>(view);
  if (!vv || vv->view == VK_NULL_HANDLE) return;
  Write w;
  w.slot = slot;
  w.image.imageView = vv->view;
  // Storage images use the general layout whatever the caller names, as Vulkan needs it for shader
  // writes.
  w.image.imageLayout = slot.type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE ? VK_IMAGE_LAYOUT_GENERAL : ToVk(layout_in);
  Record(index, w);
}

void VulkanDescriptorSet::setSampler(uint32_t index, const RenderSampler* sampler) {
  Slot slot;
  if (!Lookup(index, &slot)) return;
  Write w;
  w.slot = slot;
  w.image.sampler = NativeSampler(sampler);
  if (w.image.sampler == VK_NULL_HANDLE) return;
  Record(index, w);
}

// The common end of the three setters. The write is stored before Apply, which may replay the
// whole shadow into another version, and is then passed to each folded set that mirrors this one.
void VulkanDescriptorSet::Record(uint32_t index, const Write& w) {
  shadow[index] = w;
  written[index] = 1;
  Apply(w);
  for (const Mirror& m : mirrors) m.target->MirrorWrite(m.member, index, w);
}

// Receives a write made to the source set and places it in this folded set. Indices move by
// flat_base and bindings by binding_base: for a member with bases 8 and 4, source index 2 at
// binding 1 becomes entry 10 at binding 5. The array element stays the same.
void VulkanDescriptorSet::MirrorWrite(uint32_t member, uint32_t index, const Write& w) {
  const Member& m = members[member];
  // A source larger than its member keeps its extra entries to itself.
  if (index >= m.flat_count) return;
  Write moved = w;
  moved.slot.binding += m.binding_base;
  shadow[m.flat_base + index] = moved;
  written[m.flat_base + index] = 1;
  // Stored above first, for the same reason as in Record. The write is applied here and not passed
  // on to further mirrors.
  Apply(moved);
}

// Cuts the link between one member and its source on both sides; a member without a source is left
// alone. Descriptors already copied stay in the shadow until other writes replace them.
void VulkanDescriptorSet::Detach(uint32_t member) {
  VulkanDescriptorSet* source = members[member].source;
  if (source == nullptr) return;
  members[member].source = nullptr;
  auto& list = source->mirrors;
  // The same source may feed several members, so both the target and the member number have to
  // match before an entry is removed.
  list.erase(std::remove_if(list.begin(), list.end(), [&](const Mirror& m) { return m.target == this && m.member == member; }),
             list.end());
}

// Makes a member follow a source set: copies what the source holds now, and later writes arrive
// through its mirror list. Attaching the same source again returns at once, which makes repeated
// calls cheap. An index past the members is ignored.
void VulkanDescriptorSet::Attach(uint32_t member, VulkanDescriptorSet* source) {
  if (member >= members.size() || members[member].source == source) return;
  Detach(member);
  members[member].source = source;
  source->mirrors.push_back({this, member});
  for (uint32_t i = 0; i < source->shadow.size(); ++i) {
    // Only written entries are copied, so entries the new source has not set keep what the
    // previous source left there.
    if (source->written[i]) MirrorWrite(member, i, source->shadow[i]);
  }
}

// ---------------------------------------------------------------- pipeline layout

// Sets that may be folded hold images and samplers only (no dynamic offsets).
static bool Foldable(const RenderDescriptorSetDesc& d) {
  for (uint32_t i = 0; i < d.descriptorRangesCount; ++i) {
    if (!UpdateAfterBindType(ToVk(d.descriptorRanges[i].type))) return false;
  }
  return true;
}

// Builds the set layouts and push constant ranges and joins them into one layout. When there are
// more sets than the device binds, the first ones are merged into a single folded set. Every early
// return leaves layout null, which createPipelineLayout turns into a null result, and the
// destructor frees the set layouts made so far.
VulkanPipelineLayout::VulkanPipelineLayout(VulkanDevice* device, const RenderPipelineLayoutDesc& desc) : device_(device) {
  const uint32_t count = desc.descriptorSetDescsCount;
  const uint32_t max_sets = std::max(1u, device->caps.maxBoundDescriptorSets);
  uint32_t first = 0;
  if (count > max_sets) {
    // The folded sets take one slot and the others keep one each. For 6 sets on a device that
    // binds 4, fold_count is 3: sets 0 to 2 share slot 0 and sets 3 to 5 take slots 1 to 3.
    fold_count = count - max_sets + 1;
    for (uint32_t i = 0; i < fold_count; ++i) {
      // The first sets are the ones that fold, so they must hold images and samplers only. Sets
      // with buffers have to come later in the description, or the whole layout is refused here.
      if (!Foldable(desc.descriptorSetDescs[i])) {
        std::fprintf(stderr, "plume: a pipeline layout of %u descriptor sets; the device binds %u and set %u cannot be folded\n", count,
                     max_sets, i);
        return;
      }
    }
    // One range list: each member's ranges at bindings past the previous
    // member's, each at its full size.
    std::vector<RenderDescriptorRange> ranges;
    uint32_t binding = 0, flat = 0;
    std::vector<VulkanDescriptorSet::Member> members;
    for (uint32_t i = 0; i < fold_count; ++i) {
      const RenderDescriptorSetDesc& d = desc.descriptorSetDescs[i];
      binding_base.push_back(binding);
      VulkanDescriptorSet::Member member;
      member.binding_base = binding;
      member.flat_base = flat;
      uint32_t top = 0;
      for (uint32_t r = 0; r < d.descriptorRangesCount; ++r) {
        RenderDescriptorRange range = d.descriptorRanges[r];
        // Written into the range itself, because folded_desc no longer says which range was
        // boundless.
        if (r + 1 == d.descriptorRangesCount && d.lastRangeIsBoundless && d.boundlessRangeSize) range.count = d.boundlessRangeSize;
        // Bindings may have gaps, so the next member starts past the highest one and not past the
        // number of ranges. A member with bindings 0 and 3 has top 4, and the next one's
        // binding_base is 4 higher.
        top = std::max(top, range.binding + 1);
        // Shifted after top is taken, which must stay relative to the member.
        range.binding += binding;
        member.flat_count += range.count;
        ranges.push_back(range);
      }
      flat += member.flat_count;
      binding += top;
      members.push_back(member);
    }
    RenderDescriptorSetDesc folded_desc;
    folded_desc.descriptorRanges = ranges.data();
    folded_desc.descriptorRangesCount = static_cast<uint32_t>(ranges.size());
    folded = std::make_unique<VulkanDescriptorSet>(device, folded_desc, true);
    if (!folded->valid()) return;
    // The members start without a source; Attach fills them in when real sets are to be bound.
    folded->members = members;
    // The folded set already has its own layout from the same description. This second one belongs
    // to set_layouts and is destroyed with them, so neither owner frees the other's.
    VkDescriptorSetLayout l = device->CreateSetLayout(folded_desc, true);
    if (l == VK_NULL_HANDLE) return;
    set_layouts.push_back(l);
    first = fold_count;
  }
  // Starts after the folded sets, or at 0 when nothing was folded.
  for (uint32_t i = first; i < count; ++i) {
    VkDescriptorSetLayout l = device->CreateSetLayout(desc.descriptorSetDescs[i]);
    if (l == VK_NULL_HANDLE) return;
    set_layouts.push_back(l);
  }
  std::vector<VkPushConstantRange> pcs;
  for (uint32_t i = 0; i < desc.pushConstantRangesCount; ++i) {
    const auto& r = desc.pushConstantRanges[i];
    VkShaderStageFlags stages = 0;
    if (r.stageFlags & RenderShaderStageFlag::VERTEX) stages |= VK_SHADER_STAGE_VERTEX_BIT;
    if (r.stageFlags & RenderShaderStageFlag::GEOMETRY) stages |= VK_SHADER_STAGE_GEOMETRY_BIT;
    if (r.stageFlags & RenderShaderStageFlag::PIXEL) stages |= VK_SHADER_STAGE_FRAGMENT_BIT;
    if (r.stageFlags & RenderShaderStageFlag::COMPUTE) stages |= VK_SHADER_STAGE_COMPUTE_BIT;
    if (r.stageFlags & RenderShaderStageFlag::TESSELLATION_CONTROL) stages |= VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT;
    if (r.stageFlags & RenderShaderStageFlag::TESSELLATION_EVALUATION) stages |= VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT;
    pcs.push_back({stages, r.offset, r.size});
  }
  push_ranges = pcs;
  VkPipelineLayoutCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  info.setLayoutCount = static_cast<uint32_t>(set_layouts.size());
  info.pSetLayouts = set_layouts.data();
  info.pushConstantRangeCount = static_cast<uint32_t>(pcs.size());
  info.pPushConstantRanges = pcs.data();
  VkResult res = vkCreatePipelineLayout(device->device, &info, nullptr, &layout);
  if (res != VK_SUCCESS) {
    PLUME_VK_FAIL("vkCreatePipelineLayout", res);
    layout = VK_NULL_HANDLE;
  }
}

// Frees the pipeline layout and the set layouts it was made from; the folded set is a member and
// cleans up after itself. Works after a failed constructor too, when layout is null and the list
// may be short.
VulkanPipelineLayout::~VulkanPipelineLayout() {
  if (layout != VK_NULL_HANDLE) vkDestroyPipelineLayout(device_->device, layout, nullptr);
  for (auto l : set_layouts) vkDestroyDescriptorSetLayout(device_->device, l, nullptr);
}

// Returns the vertex shader's code with an added PointSize output that is set to 1.0. The input
// comes back unchanged when it is malformed, already decorates something with PointSize, or lacks
// a vertex entry point, a 32-bit float type or a function. One pass collects the facts, the second
// copies and inserts.
std::vector<uint32_t> WithPointSizeOne(const std::vector<uint32_t>& words) {
  constexpr uint32_t kOpEntryPoint = 15, kOpTypeFloat = 22, kOpTypePointer = 32, kOpConstant = 43, kOpFunction = 54,
                     kOpFunctionEnd = 56, kOpVariable = 59, kOpStore = 62, kOpDecorate = 71, kOpMemberDecorate = 72,
                     kOpReturn = 253, kBuiltIn = 11, kPointSize = 1, kOutput = 3, kVertex = 0;
  if (words.size() < 5) return words;
  // The vertex entry point, a 32-bit float type, and whether PointSize is
  // there already.
  uint32_t entry = 0, float_type = 0;
  size_t last_annotation = 0, first_function = 0;
  for (size_t i = 5; i < words.size();) {
    const uint32_t wc = words[i] >> 16, op = words[i] & 0xFFFF;
    if (wc == 0 || i + wc > words.size()) return words;
    if (op == kOpEntryPoint && wc >= 3 && words[i + 1] == kVertex && entry == 0) entry = words[i + 2];
    if (op == kOpTypeFloat && wc == 3 && words[i + 2] == 32) float_type = words[i + 1];
    if ((op == kOpDecorate && wc >= 4 && words[i + 2] == kBuiltIn && words[i + 3] == kPointSize) ||
        (op == kOpMemberDecorate && wc >= 5 && words[i + 3] == kBuiltIn && words[i + 4] == kPointSize)) {
      return words;
    }
    // Position just past the decoration in the input; the last one found wins. SPIR-V keeps
    // decorations together ahead of types and functions, so the new one has to go in at this
    // point.
    if (op == kOpDecorate || op == kOpMemberDecorate) last_annotation = i + wc;
    if (op == kOpFunction && first_function == 0) first_function = i;
    i += wc;
  }
  if (entry == 0 || float_type == 0 || first_function == 0) return words;
  // Word 3 of the header is the id bound: every id in use is lower, which makes the bound itself
  // and the numbers above it free. With a bound of 50 the new ids are 50, 51 and 52, and the bound
  // in the output becomes 53.
  const uint32_t pointer = words[3], one = words[3] + 1, variable = words[3] + 2;
  std::vector<uint32_t> out(words.begin(), words.begin() + 5);
  out[3] += 3;
  bool in_entry = false;
  for (size_t i = 5; i < words.size();) {
    const uint32_t wc = words[i] >> 16, op = words[i] & 0xFFFF;
    // Global declarations have to come before the first function and after the types they use. The
    // pointer type comes first, as the variable needs it, and the constant is 1.0 as 32-bit float
    // bits.
    if (i == first_function) {
      out.insert(out.end(), {4u << 16 | kOpTypePointer, pointer, kOutput, float_type});
      out.insert(out.end(), {4u << 16 | kOpConstant, float_type, one, 0x3F800000u});
      out.insert(out.end(), {4u << 16 | kOpVariable, pointer, variable, kOutput});
    }
    // Word 2 of a function instruction is its result id, the same id the entry point names.
    // Returns in helper functions must not get the store, so the flag is set for the entry
    // function alone.
    if (op == kOpFunction) in_entry = words[i + 2] == entry;
    if (op == kOpFunctionEnd) in_entry = false;
    // Put in front of each return, since no instruction may follow a return in its block. A
    // function with several returns gets a store for each.
    if (op == kOpReturn && in_entry) out.insert(out.end(), {3u << 16 | kOpStore, variable, one});
    if (op == kOpEntryPoint && words[i + 2] == entry) {
      // The interface lists the new output too.
      out.push_back((wc + 1) << 16 | kOpEntryPoint);
      out.insert(out.end(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.begin() + static_cast<std::ptrdiff_t>(i + wc));
      out.push_back(variable);
    } else {
      out.insert(out.end(), words.begin() + static_cast<std::ptrdiff_t>(i), words.begin() + static_cast<std::ptrdiff_t>(i + wc));
    }
    // i and last_annotation both count words of the input, so the comparison holds although out
    // has already grown.
    if (i + wc == last_annotation) out.insert(out.end(), {4u << 16 | kOpDecorate, variable, kBuiltIn, kPointSize});
    i += wc;
  }
  return out;
}

// Rewrites a shader's set and binding decorations to match a layout with folded sets and returns
// the result; the input is not changed. Without folding it is a plain copy. A shader used with
// such a layout needs this, or it would address sets by numbers the layout no longer has.
std::vector<uint32_t> FoldShaderSets(const std::vector<uint32_t>& words, const VulkanPipelineLayout& layout) {
  std::vector<uint32_t> out = words;
  if (layout.fold_count == 0 || out.size() < 5) return out;
  constexpr uint32_t kOpDecorate = 71, kBinding = 33, kDescriptorSet = 34;
  // The set of each decorated id, as the shader was written.
  std::vector<std::pair<uint32_t, uint32_t>> sets;
  // This pass finishes before any word is changed. The binding of a variable depends on its
  // original set, and its two decorations may come in either order, so reading the set during the
  // rewrite could give the new number instead.
  for (size_t i = 5; i < out.size();) {
    const uint32_t wc = out[i] >> 16, op = out[i] & 0xFFFF;
    if (wc == 0 || i + wc > out.size()) break;
    if (op == kOpDecorate && wc >= 4 && out[i + 2] == kDescriptorSet) sets.emplace_back(out[i + 1], out[i + 3]);
    i += wc;
  }
  auto set_of = [&](uint32_t id) -> int64_t {
    for (const auto& [i, s] : sets) {
      if (i == id) return s;
    }
    return -1;
  };
  for (size_t i = 5; i < out.size();) {
    const uint32_t wc = out[i] >> 16, op = out[i] & 0xFFFF;
    if (wc == 0 || i + wc > out.size()) break;
    if (op == kOpDecorate && wc >= 4) {
      if (out[i + 2] == kDescriptorSet) {
        out[i + 3] = layout.VulkanSet(out[i + 3]);
      } else if (out[i + 2] == kBinding) {
        const int64_t set = set_of(out[i + 1]);
        // Only the folded sets have a base. A variable in set 2 at binding 1 with binding_base[2]
        // equal to 9 moves to binding 10; variables in later sets keep their binding, and an id
        // without a set decoration gives -1 and is left alone.
        if (set >= 0 && set < layout.fold_count) out[i + 3] += layout.binding_base[static_cast<size_t>(set)];
      }
    }
    i += wc;
  }
  return out;
}

const VulkanPipelineLayout* AsLayout(const RenderPipelineLayout* l) { return dynamic_cast<const VulkanPipelineLayout*>(l); }
VkPipelineLayout NativeLayout(const RenderPipelineLayout* l) {
  auto* vl = AsLayout(l);
  return vl ? vl->layout : VK_NULL_HANDLE;
}

// ---------------------------------------------------------------- device

std::unique_ptr<RenderCommandQueue> CreateQueue(VulkanDevice* device);
std::unique_ptr<RenderPipeline> CreateGraphics(VulkanDevice* device, const RenderGraphicsPipelineDesc& desc);
std::unique_ptr<RenderPipeline> CreateCompute(VulkanDevice* device, const RenderComputePipelineDesc& desc);
std::unique_ptr<RenderFramebuffer> CreateFramebufferObject(VulkanDevice* device, const RenderFramebufferDesc& desc);

// Checks the physical device, picks a queue family, enables the features in use and fills caps
// from what the device reports. Each check that fails returns before vkCreateDevice, so no logical
// device exists then; createDevice asks valid() and drops the object.
VulkanDevice::VulkanDevice(VkInstance inst, VkPhysicalDevice phys, bool budget_ext, bool robustness_ext, bool swapchain_ext)
    : instance(inst), physical(phys), swapchain_extension(swapchain_ext) {
  VkPhysicalDeviceProperties props;
  vkGetPhysicalDeviceProperties(phys, &props);
  description.name = props.deviceName;
  description.vendorId = props.vendorID;
  description.deviceId = props.deviceID;
  description.driverVersion = props.driverVersion;
  if (VK_API_VERSION_MINOR(props.apiVersion) < 3 && VK_API_VERSION_MAJOR(props.apiVersion) == 1) {
    std::fprintf(stderr, "plume: %s offers Vulkan 1.%u; 1.3 is needed\n", props.deviceName, VK_API_VERSION_MINOR(props.apiVersion));
    return;
  }

  uint32_t family_count = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(phys, &family_count, nullptr);
  std::vector<VkQueueFamilyProperties> families(family_count);
  vkGetPhysicalDeviceQueueFamilyProperties(phys, &family_count, families.data());
  bool found = false;
  for (uint32_t i = 0; i < family_count; ++i) {
    // One family has to do both graphics and compute, because the device is created with a single
    // queue. The first match is taken.
    if ((families[i].queueFlags & (VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT)) == (VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT)) {
      queue_family = i;
      found = true;
      // Timestamps need counter bits on this very family as well as the general limit.
      // createQueryPool returns null when this is false.
      caps.timestampQuery = families[i].timestampValidBits > 0 && props.limits.timestampComputeAndGraphics;
      break;
    }
  }
  if (!found) {
    std::fprintf(stderr, "plume: %s has no graphics and compute queue\n", props.deviceName);
    return;
  }

  // Feature query, with the robustness record chained when offered.
  VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  VkPhysicalDeviceVulkan12Features f12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
  f12.pNext = &f13;
  ext::RobustnessQuery robustness;
  robustness.offered = robustness_ext;
  VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
  // The query chain runs from f2 through the robustness record, when there is one, to f12 and f13,
  // so one call fills them all.
  f2.pNext = robustness.Chain(&f12);
  vkGetPhysicalDeviceFeatures2(phys, &f2);

  VkPhysicalDeviceFeatures2 enable{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
  // Each feature is copied from the query, since asking for one the device lacks makes
  // vkCreateDevice fail. Features that are not copied stay off even if the device has them; add a
  // line here before a shader or pipeline relies on another one.
  enable.features.geometryShader = f2.features.geometryShader;
  enable.features.tessellationShader = f2.features.tessellationShader;
  enable.features.independentBlend = f2.features.independentBlend;
  enable.features.fragmentStoresAndAtomics = f2.features.fragmentStoresAndAtomics;
  // Vertex shaders write memory-export results.
  enable.features.vertexPipelineStoresAndAtomics = f2.features.vertexPipelineStoresAndAtomics;
  enable.features.shaderInt64 = f2.features.shaderInt64;
  enable.features.samplerAnisotropy = f2.features.samplerAnisotropy;
  enable.features.shaderStorageImageWriteWithoutFormat = f2.features.shaderStorageImageWriteWithoutFormat;
  // Block-compressed textures are uploaded as they are.
  enable.features.textureCompressionBC = f2.features.textureCompressionBC;
  VkPhysicalDeviceVulkan12Features e12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
  VkPhysicalDeviceVulkan13Features e13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  e12.pNext = &e13;
  e13.dynamicRendering = f13.dynamicRendering;
  e13.synchronization2 = f13.synchronization2;
  // Treated as a requirement: there is no other rendering path to fall back on here, so the device
  // is refused.
  if (!f13.dynamicRendering) {
    std::fprintf(stderr, "plume: %s has no dynamic rendering\n", props.deviceName);
    return;
  }
  e12.bufferDeviceAddress = f12.bufferDeviceAddress;
  e12.samplerMirrorClampToEdge = f12.samplerMirrorClampToEdge;
  // All five features must be present together. When one is missing, none of the block below is
  // enabled and every descriptor set uses versions instead of in-place writes.
  update_after_bind = f12.descriptorIndexing && f12.descriptorBindingPartiallyBound && f12.descriptorBindingVariableDescriptorCount &&
                      f12.descriptorBindingSampledImageUpdateAfterBind && f12.runtimeDescriptorArray;
  if (update_after_bind) {
    e12.descriptorIndexing = VK_TRUE;
    e12.descriptorBindingPartiallyBound = VK_TRUE;
    e12.descriptorBindingVariableDescriptorCount = VK_TRUE;
    e12.descriptorBindingSampledImageUpdateAfterBind = VK_TRUE;
    // Not part of the condition above, so it is copied and may remain off.
    e12.descriptorBindingStorageImageUpdateAfterBind = f12.descriptorBindingStorageImageUpdateAfterBind;
    e12.runtimeDescriptorArray = VK_TRUE;
    e12.shaderSampledImageArrayNonUniformIndexing = f12.shaderSampledImageArrayNonUniformIndexing;
  }
  robustness_available = robustness.Enabled();
  VkPhysicalDevicePipelineRobustnessFeaturesEXT rob_enable{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PIPELINE_ROBUSTNESS_FEATURES_EXT};
  rob_enable.pipelineRobustness = VK_TRUE;
  // The feature record joins the chain only when the device reported the feature. It is a local
  // that must stay alive until vkCreateDevice has returned.
  e13.pNext = robustness_available ? &rob_enable : nullptr;
  enable.pNext = &e12;

  std::vector<const char*> exts;
  if (swapchain_ext) exts.push_back(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
  if (budget_ext) exts.push_back(VK_EXT_MEMORY_BUDGET_EXTENSION_NAME);
  if (robustness_ext) exts.push_back(ext::kPipelineRobustnessExtension);

  float priority = 1.0f;
  VkDeviceQueueCreateInfo queue_info{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  queue_info.queueFamilyIndex = queue_family;
  queue_info.queueCount = 1;
  queue_info.pQueuePriorities = &priority;
  VkDeviceCreateInfo info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  // The features travel in the pNext chain as VkPhysicalDeviceFeatures2; Vulkan requires
  // pEnabledFeatures to be null in that case, and it is left so.
  info.pNext = &enable;
  info.queueCreateInfoCount = 1;
  info.pQueueCreateInfos = &queue_info;
  info.enabledExtensionCount = static_cast<uint32_t>(exts.size());
  info.ppEnabledExtensionNames = exts.data();
  VkResult res = vkCreateDevice(phys, &info, nullptr, &device);
  if (res != VK_SUCCESS) {
    PLUME_VK_FAIL("vkCreateDevice", res);
    device = VK_NULL_HANDLE;
    return;
  }
  // Device-level entry points stay the instance's: the table is never
  // reloaded per device, so a wrapper placed in it is what plume calls.
  vkGetDeviceQueue(device, queue_family, 0, &queue);
  allocator.Init(phys, device, budget_ext);

  // The test switch changes only what caps reports; the feature itself stays enabled on the
  // device. The component limits below follow caps, so they read 0 when the feature is hidden or
  // absent.
  caps.geometryShader = f2.features.geometryShader && !g_hide_geometry_shaders.load(std::memory_order_relaxed);
  caps.samplerMirrorOnce = f12.samplerMirrorClampToEdge;
  caps.tessellation = f2.features.tessellationShader;
  caps.maxGeometryInputComponents = caps.geometryShader ? props.limits.maxGeometryInputComponents : 0;
  caps.maxGeometryOutputComponents = caps.geometryShader ? props.limits.maxGeometryOutputComponents : 0;
  caps.descriptorIndexing = update_after_bind;
  caps.bufferDeviceAddress = f12.bufferDeviceAddress;
  caps.timestampPeriod = props.limits.timestampPeriod;
  // Sets made with update-after-bind count against separate and usually larger limits, so those
  // are the ones reported.
  if (update_after_bind) {
    VkPhysicalDeviceDescriptorIndexingProperties di{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_INDEXING_PROPERTIES};
    VkPhysicalDeviceProperties2 p2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    p2.pNext = &di;
    vkGetPhysicalDeviceProperties2(phys, &p2);
    // CreateSetLayout makes every binding visible to all stages, so one set's images count in full
    // against both the stage limit and the set limit. The smaller of the two is what a caller can
    // really use.
    caps.maxPerStageSampledImages = std::min(di.maxPerStageDescriptorUpdateAfterBindSampledImages, di.maxDescriptorSetUpdateAfterBindSampledImages);
    caps.maxPerStageSamplers = std::min(di.maxPerStageDescriptorUpdateAfterBindSamplers, di.maxDescriptorSetUpdateAfterBindSamplers);
    caps.maxPerStageResources = di.maxPerStageUpdateAfterBindResources;
  } else {
    caps.maxPerStageSampledImages = std::min(props.limits.maxPerStageDescriptorSampledImages, props.limits.maxDescriptorSetSampledImages);
    caps.maxPerStageSamplers = std::min(props.limits.maxPerStageDescriptorSamplers, props.limits.maxDescriptorSetSamplers);
    caps.maxPerStageResources = props.limits.maxPerStageResources;
  }
  caps.maxPerStageStorageBuffers = props.limits.maxPerStageDescriptorStorageBuffers;
  caps.maxBoundDescriptorSets = props.limits.maxBoundDescriptorSets;
  max_vertex_bindings = props.limits.maxVertexInputBindings;
  max_vertex_attributes = props.limits.maxVertexInputAttributes;
  pipeline_cache = ext::CreatePipelineCache(device);
}

// Waits for the GPU to finish before anything is destroyed. Vulkan requires objects made from the
// device to be gone first, so buffers, textures, sets and the rest have to be released before it.
// A device that was never created needs none of this.
VulkanDevice::~VulkanDevice() {
  if (device == VK_NULL_HANDLE) return;
  vkDeviceWaitIdle(device);
  if (pipeline_cache != VK_NULL_HANDLE) vkDestroyPipelineCache(device, pipeline_cache, nullptr);
  vkDestroyDevice(device, nullptr);
}

std::unique_ptr<RenderCommandQueue> VulkanDevice::createCommandQueue(RenderCommandListType) { return CreateQueue(this); }

std::unique_ptr<RenderBuffer> VulkanDevice::createBuffer(const RenderBufferDesc& desc) {
  auto b = std::make_unique<VulkanBuffer>(this, desc);
  if (b->buffer == VK_NULL_HANDLE) return nullptr;
  return b;
}

std::unique_ptr<RenderTexture> VulkanDevice::createTexture(const RenderTextureDesc& desc) {
  // Like plume, an object comes back even when Vulkan refused it; callers
  // check the native handle.
  return std::make_unique<VulkanTexture>(this, desc);
}

std::unique_ptr<RenderSampler> VulkanDevice::createSampler(const RenderSamplerDesc& desc) {
  auto s = std::make_unique<VulkanSampler>(this, desc);
  if (s->sampler == VK_NULL_HANDLE) return nullptr;
  return s;
}

// Takes only SPIR-V and only whole 32-bit words, which the VulkanShader constructor counts on when
// it divides the size by 4. Null or empty data gives null without a call to Vulkan.
std::unique_ptr<RenderShader> VulkanDevice::createShader(const void* data, uint64_t size, const char* entry, RenderShaderFormat format) {
  if (format != RenderShaderFormat::SPIRV || data == nullptr || size == 0 || size % 4 != 0) return nullptr;
  auto s = std::make_unique<VulkanShader>(this, data, size, entry);
  if (s->module == VK_NULL_HANDLE) return nullptr;
  return s;
}

// Reports on optimal tiling, the one that VulkanTexture uses. renderTarget is true for a color or
// a depth attachment, so it does not say which of the two. An unmapped format returns the default
// record.
RenderFormatSupport VulkanDevice::getFormatSupport(RenderFormat format) const {
  RenderFormatSupport support;
  const VkFormat vk = ToVk(format);
  if (vk == VK_FORMAT_UNDEFINED) return support;
  VkFormatProperties props{};
  vkGetPhysicalDeviceFormatProperties(physical, vk, &props);
  const VkFormatFeatureFlags f = props.optimalTilingFeatures;
  support.renderTarget = (f & (VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT | VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT)) != 0;
  support.blend = (f & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT) != 0;
  support.sample = (f & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT) != 0;
  return support;
}

std::unique_ptr<RenderPipeline> VulkanDevice::createGraphicsPipeline(const RenderGraphicsPipelineDesc& desc) { return CreateGraphics(this, desc); }
std::unique_ptr<RenderPipeline> VulkanDevice::createComputePipeline(const RenderComputePipelineDesc& desc) { return CreateCompute(this, desc); }

std::unique_ptr<RenderPipelineLayout> VulkanDevice::createPipelineLayout(const RenderPipelineLayoutDesc& desc) {
  // More sets than the device binds are folded (VulkanPipelineLayout):
  // some drivers abort rather than fail on too many.
  auto l = std::make_unique<VulkanPipelineLayout>(this, desc);
  if (l->layout == VK_NULL_HANDLE) return nullptr;
  return l;
}

std::unique_ptr<RenderDescriptorSet> VulkanDevice::createDescriptorSet(const RenderDescriptorSetDesc& desc) {
  auto s = std::make_unique<VulkanDescriptorSet>(this, desc);
  if (!s->valid()) return nullptr;
  return s;
}

std::unique_ptr<RenderFramebuffer> VulkanDevice::createFramebuffer(const RenderFramebufferDesc& desc) { return CreateFramebufferObject(this, desc); }

std::unique_ptr<RenderCommandFence> VulkanDevice::createCommandFence() {
  auto f = std::make_unique<VulkanFence>(this);
  if (f->fence == VK_NULL_HANDLE) return nullptr;
  return f;
}

std::unique_ptr<RenderCommandSemaphore> VulkanDevice::createCommandSemaphore() {
  auto s = std::make_unique<VulkanSemaphore>(this);
  if (s->semaphore == VK_NULL_HANDLE) return nullptr;
  return s;
}

// Null is the normal answer on a device without timestamps or for a count of 0, so callers must be
// ready for it.
std::unique_ptr<RenderQueryPool> VulkanDevice::createQueryPool(uint32_t count) {
  if (!caps.timestampQuery || count == 0) return nullptr;
  auto p = std::make_unique<VulkanQueryPool>(this, count);
  if (p->pool == VK_NULL_HANDLE) return nullptr;
  return p;
}

// ---------------------------------------------------------------- interface

class VulkanInterface final : public RenderInterface {
 public:
  VulkanInterface() {
    uint32_t count = 0;
    // Called twice in the usual Vulkan way: first for the count, then to fill the array.
    vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr);
    std::vector<VkExtensionProperties> props(count);
    vkEnumerateInstanceExtensionProperties(nullptr, &count, props.data());
    std::vector<const char*> exts;
    // Adds an extension only when the loader lists it, because vkCreateInstance fails on an
    // unknown name. It stores the pointer, not a copy, which the string literals passed here
    // allow. The surface extensions belong to different platforms, and the missing ones are
    // skipped.
    auto want = [&](const char* name) {
      for (const auto& p : props) {
        if (std::strcmp(p.extensionName, name) == 0) {
          exts.push_back(name);
          return true;
        }
      }
      return false;
    };
    want(VK_KHR_SURFACE_EXTENSION_NAME);
    want("VK_KHR_xlib_surface");
    want("VK_KHR_xcb_surface");
    want("VK_EXT_metal_surface");
    want(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    const bool portability = want("VK_KHR_portability_enumeration");
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "plume";
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    // The flag is valid only with the extension enabled. Without it the loader hides devices that
    // implement a subset of Vulkan through a translation layer, as on macOS.
    info.flags = portability ? VK_INSTANCE_CREATE_ENUMERATE_PORTABILITY_BIT_KHR : 0;
    info.pApplicationInfo = &app;
    info.enabledExtensionCount = static_cast<uint32_t>(exts.size());
    info.ppEnabledExtensionNames = exts.data();
    VkResult res = vkCreateInstance(&info, nullptr, &instance);
    if (res != VK_SUCCESS) {
      PLUME_VK_FAIL("vkCreateInstance", res);
      instance = VK_NULL_HANDLE;
      return;
    }
    // Fills volk's global function pointers for this instance. Physical devices cannot be listed
    // before this, nor can the instance be destroyed, as those functions are instance-level.
    volkLoadInstance(instance);
  }
  // Devices made by createDevice hold this instance, so they have to be destroyed before the
  // interface.
  ~VulkanInterface() override {
    if (instance != VK_NULL_HANDLE) vkDestroyInstance(instance, nullptr);
  }

  // Opens the physical device whose name equals preferred. With an empty or unknown name it takes
  // the first one listed, so a wrong name gives another device and not an error. Returns null when
  // there is no device or the chosen one does not meet the constructor's needs.
  std::unique_ptr<RenderDevice> createDevice(const std::string& preferred) override {
    uint32_t count = 0;
    vkEnumeratePhysicalDevices(instance, &count, nullptr);
    std::vector<VkPhysicalDevice> devices(count);
    vkEnumeratePhysicalDevices(instance, &count, devices.data());
    if (devices.empty()) {
      std::fprintf(stderr, "plume: no Vulkan physical device\n");
      return nullptr;
    }
    VkPhysicalDevice chosen = devices[0];
    for (VkPhysicalDevice d : devices) {
      VkPhysicalDeviceProperties p;
      vkGetPhysicalDeviceProperties(d, &p);
      // The loop runs on after a match, so among devices with the same name the last one is taken.
      if (!preferred.empty() && preferred == p.deviceName) chosen = d;
    }
    uint32_t ext_count = 0;
    vkEnumerateDeviceExtensionProperties(chosen, nullptr, &ext_count, nullptr);
    std::vector<VkExtensionProperties> exts(ext_count);
    vkEnumerateDeviceExtensionProperties(chosen, nullptr, &ext_count, exts.data());
    auto has = [&](const char* name) {
      for (const auto& e : exts) {
        if (std::strcmp(e.extensionName, name) == 0) return true;
      }
      return false;
    };
    // The constructor enables the extensions it is told about, so each is passed as present only
    // after the list of the chosen device confirmed it.
    auto dev = std::make_unique<VulkanDevice>(instance, chosen, has(VK_EXT_MEMORY_BUDGET_EXTENSION_NAME),
                                              has(ext::kPipelineRobustnessExtension), has(VK_KHR_SWAPCHAIN_EXTENSION_NAME));
    if (!dev->valid()) return nullptr;
    return dev;
  }

  VkInstance instance = VK_NULL_HANDLE;
};

}  // namespace vk

// The entry to the backend: loads Vulkan if needed, then creates the instance. Returns null when
// there is no library or no instance, so a caller can try something else.
std::unique_ptr<RenderInterface> CreateVulkanInterface() {
  // The default library search only when nobody loaded Vulkan before us.
  if (vkGetInstanceProcAddr == nullptr) {
    VkResult res = volkInitialize();
    if (res != VK_SUCCESS) {
      std::fprintf(stderr, "plume: no Vulkan library (VkResult %d)\n", static_cast<int>(res));
      return nullptr;
    }
  }
  auto iface = std::make_unique<vk::VulkanInterface>();
  if (iface->instance == VK_NULL_HANDLE) return nullptr;
  return iface;
}

// These accessors hand out raw Vulkan handles for code outside the backend. The objects keep
// ownership, and a null or foreign pointer gives VK_NULL_HANDLE.
VkDevice VulkanNativeDevice(const RenderDevice* device) {
  auto* d = dynamic_cast<const vk::VulkanDevice*>(device);
  return d ? d->device : VK_NULL_HANDLE;
}
VkPhysicalDevice VulkanNativePhysicalDevice(const RenderDevice* device) {
  auto* d = dynamic_cast<const vk::VulkanDevice*>(device);
  return d ? d->physical : VK_NULL_HANDLE;
}
VkInstance VulkanNativeInstance(const RenderDevice* device) {
  auto* d = dynamic_cast<const vk::VulkanDevice*>(device);
  return d ? d->instance : VK_NULL_HANDLE;
}
// Also the way to tell whether createTexture succeeded, as that returns an object even when the
// image was refused.
VkImage VulkanNativeImage(const RenderTexture* texture) {
  auto* t = dynamic_cast<const vk::VulkanTexture*>(texture);
  return t ? t->image : VK_NULL_HANDLE;
}
VkBuffer VulkanNativeBuffer(const RenderBuffer* buffer) { return vk::NativeBuffer(buffer); }
// Call before createDevice; the value is read during device construction.
void SetVulkanGeometryShadersHidden(bool hidden) { vk::g_hide_geometry_shaders.store(hidden, std::memory_order_relaxed); }

// True only when the feature was reported and enabled for this device, which must hold before a
// pipeline is given a robustness record.
bool VulkanPipelineRobustnessAvailable(const RenderDevice* device) {
  auto* d = dynamic_cast<const vk::VulkanDevice*>(device);
  return d != nullptr && d->robustness_available;
}

}  // namespace plume
