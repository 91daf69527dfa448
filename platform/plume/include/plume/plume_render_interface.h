// Stand-in for the plume render hardware interface: the abstract objects the renderer records GPU work through.
//
// Objects are created by a RenderDevice (or its queue) and returned as unique
// pointers the caller owns. A failed creation returns null, or, for the
// objects whose Vulkan creation can fail after allocation, an object without
// a native handle (see plume_vulkan.h). Nothing here knows what is drawn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace plume {

// Numbered as plume numbers them: the values enter pipeline keys and the
// pipeline list file, so they never change.
enum class RenderFormat : uint32_t {
  UNKNOWN = 0,
  R32G32B32A32_FLOAT = 2,
  R8_UINT = 5,
  R32G32B32_FLOAT = 6,
  D32_FLOAT = 7,
  R16G16B16A16_FLOAT = 10,
  R16G16B16A16_UNORM = 11,
  R16G16B16A16_SNORM = 13,
  R32G32_FLOAT = 16,
  R8G8B8A8_UNORM = 20,
  R8G8B8A8_SNORM = 22,
  B8G8R8A8_UNORM = 24,
  R16G16_FLOAT = 26,
  R16G16_UNORM = 27,
  R16G16_SNORM = 29,
  D32_FLOAT_S8_UINT = 33,
  R32_FLOAT = 34,
  R32_UINT = 35,
  R8G8_UNORM = 38,
  R8G8_SNORM = 40,
  R16_FLOAT = 43,
  R16_UNORM = 45,
  R16_UINT = 46,
  R16_SNORM = 47,
  R8_UNORM = 50,
  R8_SNORM = 52,
  BC1_UNORM = 55,
  BC2_UNORM = 58,
  BC3_UNORM = 61,
  BC4_UNORM = 64,
  BC5_UNORM = 67,
  D24_UNORM_S8_UINT = 76,
};

// Bytes of one texel, or of one 4 x 4 block for the BC formats; 0 for
// UNKNOWN.
uint32_t RenderFormatSize(RenderFormat format);

enum class RenderTextureDimension : uint32_t { TEXTURE_1D, TEXTURE_2D, TEXTURE_3D };
enum class RenderTextureViewDimension : uint32_t { TEXTURE_1D, TEXTURE_2D, TEXTURE_2D_ARRAY, TEXTURE_3D, TEXTURE_CUBE };

namespace RenderTextureFlag {
enum : uint32_t { NONE = 0, RENDER_TARGET = 1u << 0, DEPTH_TARGET = 1u << 1, STORAGE = 1u << 2, CUBE = 1u << 3 };
}

enum class RenderHeapType : uint32_t { DEFAULT, UPLOAD, READBACK };

namespace RenderBufferFlag {
enum : uint32_t {
  NONE = 0,
  VERTEX = 0x1,
  INDEX = 0x2,
  STORAGE = 0x4,
  CONSTANT = 0x8,
  // Read by shaders as a raw buffer next to a storage binding.
  UNORDERED_ACCESS = 0x200,
  // The buffer has a device address.
  DEVICE_ADDRESSABLE = 0x400,
  // Host-cached memory: written ranges are flushed on unmap.
  HOST_CACHED = 0x800,
};
}

enum class RenderTextureLayout : uint32_t {
  UNKNOWN, GENERAL, SHADER_READ, COLOR_WRITE, DEPTH_WRITE, COPY_SOURCE, COPY_DEST, PRESENT, DEPTH_READ, RESOLVE_SOURCE, RESOLVE_DEST,
};

namespace RenderBarrierStage {
enum : uint32_t { NONE = 0, GRAPHICS = 1, COMPUTE = 2, COPY = 4 };
}

namespace RenderShaderStageFlag {
enum : uint32_t { VERTEX = 1, GEOMETRY = 2, PIXEL = 4, COMPUTE = 8, TESSELLATION_CONTROL = 16, TESSELLATION_EVALUATION = 32 };
}

enum class RenderShaderFormat : uint32_t { UNKNOWN = 0, DXIL = 1, SPIRV = 2 };
enum class RenderCommandListType : uint32_t { DIRECT, COMPUTE, COPY };
// Numbered as pipeline keys store them; the patch list is stored by none.
enum class RenderPrimitiveTopology : uint32_t {
  UNKNOWN = 0,
  POINT_LIST = 1,
  LINE_LIST = 2,
  LINE_STRIP = 3,
  TRIANGLE_LIST = 4,
  TRIANGLE_STRIP = 5,
  PATCH_LIST = 6,
};
enum class RenderCullMode : uint32_t { NONE, FRONT, BACK };
enum class RenderFilter : uint32_t { NEAREST, LINEAR };
enum class RenderMipmapMode : uint32_t { NEAREST, LINEAR };
// Mirror once: mirrored across the texture's edge once, then clamped.
enum class RenderTextureAddressMode : uint32_t { WRAP, MIRROR, CLAMP, BORDER, MIRROR_ONCE };
enum class RenderBorderColor : uint32_t { TRANSPARENT_BLACK, OPAQUE_BLACK, OPAQUE_WHITE };
// Blend, comparison and stencil values carry plume's numbers (0 is none of
// them): pipeline keys store them.
enum class RenderComparisonFunction : uint32_t {
  NEVER = 1, LESS = 2, EQUAL = 3, LESS_EQUAL = 4, GREATER = 5, NOT_EQUAL = 6, GREATER_EQUAL = 7, ALWAYS = 8,
};
enum class RenderStencilOp : uint32_t {
  KEEP = 1, ZERO = 2, REPLACE = 3, INCREMENT_AND_CLAMP = 4, DECREMENT_AND_CLAMP = 5, INVERT = 6,
  INCREMENT_AND_WRAP = 7, DECREMENT_AND_WRAP = 8,
};
enum class RenderBlend : uint32_t {
  ZERO = 1, ONE = 2, SRC_COLOR = 3, INV_SRC_COLOR = 4, SRC_ALPHA = 5, INV_SRC_ALPHA = 6, DEST_ALPHA = 7,
  INV_DEST_ALPHA = 8, DEST_COLOR = 9, INV_DEST_COLOR = 10, SRC_ALPHA_SAT = 11, BLEND_FACTOR = 12,
  INV_BLEND_FACTOR = 13, BLEND_ALPHA = 14, INV_BLEND_ALPHA = 15,
};
enum class RenderBlendOperation : uint32_t { ADD = 1, SUBTRACT = 2, REV_SUBTRACT = 3, MIN = 4, MAX = 5 };

namespace RenderColorWriteEnable {
enum : uint8_t { RED = 1, GREEN = 2, BLUE = 4, ALPHA = 8, ALL = 15 };
}

enum class RenderDescriptorRangeType : uint32_t {
  CONSTANT_BUFFER,
  DYNAMIC_CONSTANT_BUFFER,
  TEXTURE,
  READ_WRITE_TEXTURE,
  SAMPLER,
  BYTE_ADDRESS_BUFFER,
  READ_WRITE_BYTE_ADDRESS_BUFFER,
};

class RenderBuffer;
class RenderTexture;
class RenderTextureView;
class RenderSampler;
class RenderPipelineLayout;

struct RenderBufferDesc {
  uint64_t size = 0;
  RenderHeapType heapType = RenderHeapType::DEFAULT;
  uint32_t flags = RenderBufferFlag::NONE;
  bool committed = false;

  static RenderBufferDesc UploadBuffer(uint64_t size, uint32_t flags = 0) { return {size, RenderHeapType::UPLOAD, flags, false}; }
  static RenderBufferDesc ReadbackBuffer(uint64_t size, uint32_t flags = 0) { return {size, RenderHeapType::READBACK, flags, false}; }
  static RenderBufferDesc DefaultBuffer(uint64_t size, uint32_t flags = 0) { return {size, RenderHeapType::DEFAULT, flags, false}; }
};

struct RenderMultisampling {
  uint32_t sampleCount = 1;
};

struct RenderTextureDesc {
  RenderTextureDimension dimension = RenderTextureDimension::TEXTURE_2D;
  uint32_t width = 1;
  uint32_t height = 1;
  uint32_t depth = 1;
  uint32_t mipLevels = 1;
  uint32_t arraySize = 1;
  RenderMultisampling multisampling;
  RenderFormat format = RenderFormat::UNKNOWN;
  uint32_t flags = RenderTextureFlag::NONE;

  static RenderTextureDesc Texture2D(uint32_t w, uint32_t h, uint32_t mips, RenderFormat f, uint32_t flags = 0) {
    RenderTextureDesc d;
    d.width = w;
    d.height = h;
    d.mipLevels = mips;
    d.format = f;
    d.flags = flags;
    return d;
  }
  // Cube textures have six layers; arrays `layers`.
  static RenderTextureDesc TextureCube(uint32_t w, uint32_t h, uint32_t mips, RenderFormat f, uint32_t flags = 0) {
    RenderTextureDesc d = Texture2D(w, h, mips, f, flags | RenderTextureFlag::CUBE);
    d.arraySize = 6;
    return d;
  }
  static RenderTextureDesc Texture2DArray(uint32_t w, uint32_t h, uint32_t layers, uint32_t mips, RenderFormat f, uint32_t flags = 0) {
    RenderTextureDesc d = Texture2D(w, h, mips, f, flags);
    d.arraySize = layers;
    return d;
  }
  static RenderTextureDesc Texture3D(uint32_t w, uint32_t h, uint32_t dp, uint32_t mips, RenderFormat f, uint32_t flags = 0) {
    RenderTextureDesc d = Texture2D(w, h, mips, f, flags);
    d.dimension = RenderTextureDimension::TEXTURE_3D;
    d.depth = dp;
    return d;
  }
};

// Where a view's component reads: IDENTITY keeps its own channel.
enum class RenderSwizzle : uint8_t { IDENTITY, ZERO, ONE, R, G, B, A };

struct RenderComponentMapping {
  RenderSwizzle r = RenderSwizzle::IDENTITY;
  RenderSwizzle g = RenderSwizzle::IDENTITY;
  RenderSwizzle b = RenderSwizzle::IDENTITY;
  RenderSwizzle a = RenderSwizzle::IDENTITY;
  bool operator==(const RenderComponentMapping& o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
};

// Which part of a depth-stencil image a view reads; DEFAULT is the depth
// for depth formats and the colour otherwise.
enum class RenderTextureViewAspect : uint32_t { DEFAULT, DEPTH, STENCIL };

struct RenderTextureViewDesc {
  RenderFormat format = RenderFormat::UNKNOWN;
  RenderTextureViewDimension dimension = RenderTextureViewDimension::TEXTURE_2D;
  // Levels from mipSlice on (0: all that remain); layers from arrayIndex on
  // (0: all that remain).
  uint32_t mipLevels = 1;
  uint32_t arraySize = 1;
  uint32_t mipSlice = 0;
  uint32_t arrayIndex = 0;
  RenderComponentMapping componentMapping;
  RenderTextureViewAspect aspect = RenderTextureViewAspect::DEFAULT;

  static RenderTextureViewDesc Make(RenderFormat f, RenderTextureViewDimension dim, uint32_t mips, uint32_t layers) {
    RenderTextureViewDesc d;
    d.format = f;
    d.dimension = dim;
    d.mipLevels = mips;
    d.arraySize = layers;
    return d;
  }
  static RenderTextureViewDesc Texture2D(RenderFormat f, uint32_t mips = 1) { return Make(f, RenderTextureViewDimension::TEXTURE_2D, mips, 1); }
  static RenderTextureViewDesc Texture3D(RenderFormat f, uint32_t mips = 1) { return Make(f, RenderTextureViewDimension::TEXTURE_3D, mips, 1); }
  static RenderTextureViewDesc TextureCube(RenderFormat f, uint32_t mips = 1) { return Make(f, RenderTextureViewDimension::TEXTURE_CUBE, mips, 6); }
};

struct RenderSamplerDesc {
  RenderFilter minFilter = RenderFilter::LINEAR;
  RenderFilter magFilter = RenderFilter::LINEAR;
  RenderMipmapMode mipmapMode = RenderMipmapMode::LINEAR;
  RenderTextureAddressMode addressU = RenderTextureAddressMode::WRAP;
  RenderTextureAddressMode addressV = RenderTextureAddressMode::WRAP;
  RenderTextureAddressMode addressW = RenderTextureAddressMode::WRAP;
  float mipLODBias = 0.0f;
  uint32_t maxAnisotropy = 16;
  bool anisotropyEnabled = false;
  bool comparisonEnabled = false;
  RenderComparisonFunction comparisonFunc = RenderComparisonFunction::NEVER;
  RenderBorderColor borderColor = RenderBorderColor::OPAQUE_BLACK;
  float minLOD = 0.0f;
  float maxLOD = 3.402823466e+38f;
};

struct RenderDescriptorRange {
  RenderDescriptorRangeType type = RenderDescriptorRangeType::CONSTANT_BUFFER;
  uint32_t count = 1;
  uint32_t binding = 0;
  const RenderSampler* immutableSampler = nullptr;
};

struct RenderDescriptorSetDesc {
  const RenderDescriptorRange* descriptorRanges = nullptr;
  uint32_t descriptorRangesCount = 0;
  // The last range may be sized at allocation (variable count, partially bound).
  bool lastRangeIsBoundless = false;
  uint32_t boundlessRangeSize = 0;
};

struct RenderPushConstantRange {
  uint32_t binding = 0;
  uint32_t set = 0;
  uint32_t offset = 0;
  uint32_t size = 0;
  uint32_t stageFlags = 0;
};

struct RenderPipelineLayoutDesc {
  const RenderPushConstantRange* pushConstantRanges = nullptr;
  uint32_t pushConstantRangesCount = 0;
  const RenderDescriptorSetDesc* descriptorSetDescs = nullptr;
  uint32_t descriptorSetDescsCount = 0;
};

struct RenderSpecConstant {
  uint32_t index = 0;
  uint32_t value = 0;
};

// One vertex shader input: where it reads (buffer slot, byte offset) and in
// which format. The name points at a string that outlives the element.
struct RenderInputElement {
  const char* semanticName = nullptr;
  uint32_t semanticIndex = 0;
  uint32_t location = 0;
  RenderFormat format = RenderFormat::UNKNOWN;
  uint32_t slotIndex = 0;
  uint32_t alignedByteOffset = 0;
};

enum class RenderInputSlotClassification : uint32_t { PER_VERTEX_DATA, PER_INSTANCE_DATA };

// A vertex buffer slot of a pipeline. The stride is what the pipeline was
// made with; the bound buffer's own stride (setVertexBuffers) is the one
// used, as strides are dynamic.
struct RenderInputSlot {
  uint32_t index = 0;
  uint32_t stride = 0;
  RenderInputSlotClassification classification = RenderInputSlotClassification::PER_VERTEX_DATA;
};

struct RenderStencilFaceDesc {
  RenderStencilOp failOp = RenderStencilOp::KEEP;
  RenderStencilOp depthFailOp = RenderStencilOp::KEEP;
  RenderStencilOp passOp = RenderStencilOp::KEEP;
  RenderComparisonFunction function = RenderComparisonFunction::ALWAYS;
  uint8_t readMask = 0xFF;
  uint8_t writeMask = 0xFF;
  uint8_t reference = 0;
};

enum class RenderFrontFace : uint32_t { COUNTER_CLOCKWISE, CLOCKWISE };

struct RenderBlendDesc {
  bool blendEnabled = false;
  RenderBlend srcBlend = RenderBlend::ONE;
  RenderBlend dstBlend = RenderBlend::ZERO;
  RenderBlendOperation blendOp = RenderBlendOperation::ADD;
  RenderBlend srcBlendAlpha = RenderBlend::ONE;
  RenderBlend dstBlendAlpha = RenderBlend::ZERO;
  RenderBlendOperation blendOpAlpha = RenderBlendOperation::ADD;
  uint8_t renderTargetWriteMask = RenderColorWriteEnable::ALL;
};

class RenderShader {
 public:
  virtual ~RenderShader() = default;
  virtual void setName(const std::string& name) = 0;
};

struct RenderGraphicsPipelineDesc {
  const RenderPipelineLayout* pipelineLayout = nullptr;
  const RenderShader* vertexShader = nullptr;
  const RenderShader* tessControlShader = nullptr;
  const RenderShader* tessEvaluationShader = nullptr;
  const RenderShader* geometryShader = nullptr;
  const RenderShader* pixelShader = nullptr;
  static constexpr uint32_t kMaxTargets = 8;
  RenderFormat renderTargetFormat[kMaxTargets] = {};
  RenderBlendDesc renderTargetBlend[kMaxTargets] = {};
  uint32_t renderTargetCount = 0;
  RenderFormat depthTargetFormat = RenderFormat::UNKNOWN;
  bool depthEnabled = false;
  bool depthWriteEnabled = false;
  RenderComparisonFunction depthFunction = RenderComparisonFunction::LESS;
  RenderPrimitiveTopology primitiveTopology = RenderPrimitiveTopology::TRIANGLE_LIST;
  uint32_t patchControlPoints = 0;
  RenderCullMode cullMode = RenderCullMode::NONE;
  RenderFrontFace frontFace = RenderFrontFace::CLOCKWISE;
  bool stencilEnabled = false;
  RenderStencilFaceDesc stencilFront;
  RenderStencilFaceDesc stencilBack;
  bool alphaToCoverageEnabled = false;
  RenderMultisampling multisampling;
  // Inputs the vertex shader does not read are left out; a slot beyond the
  // device's binding count is moved to a free one.
  const RenderInputSlot* inputSlots = nullptr;
  uint32_t inputSlotsCount = 0;
  const RenderInputElement* inputElements = nullptr;
  uint32_t inputElementsCount = 0;
  const RenderSpecConstant* specConstants = nullptr;
  uint32_t specConstantsCount = 0;
};

struct RenderComputePipelineDesc {
  const RenderPipelineLayout* pipelineLayout = nullptr;
  const RenderShader* computeShader = nullptr;
  uint32_t threadGroupSizeX = 1;
  uint32_t threadGroupSizeY = 1;
  uint32_t threadGroupSizeZ = 1;
  const RenderSpecConstant* specConstants = nullptr;
  uint32_t specConstantsCount = 0;
};

class RenderBuffer {
 public:
  virtual ~RenderBuffer() = default;
  // Persistent mapping: every call answers the same pointer; null on failure.
  virtual void* map(uint32_t subresource = 0) = 0;
  // With a written range, flushes it (host-cached memory); the mapping stays.
  virtual void unmap(uint32_t subresource = 0, uint64_t writtenBegin = 0, uint64_t writtenEnd = 0) = 0;
  virtual uint64_t getDeviceAddress() const = 0;
  virtual uint64_t getSize() const = 0;
  virtual void setName(const std::string& name) = 0;
};

class RenderTexture {
 public:
  virtual ~RenderTexture() = default;
  virtual const RenderTextureDesc& getDesc() const = 0;
  virtual std::unique_ptr<RenderTextureView> createTextureView(const RenderTextureViewDesc& desc) = 0;
  virtual void setName(const std::string& name) = 0;
};

class RenderTextureView {
 public:
  virtual ~RenderTextureView() = default;
};

class RenderSampler {
 public:
  virtual ~RenderSampler() = default;
};

class RenderDescriptorSet {
 public:
  virtual ~RenderDescriptorSet() = default;
  // Binding index is the descriptor's flat index across the set's ranges.
  virtual void setBuffer(uint32_t descriptorIndex, const RenderBuffer* buffer, uint64_t bufferSize = 0, uint64_t offset = 0) = 0;
  virtual void setTexture(uint32_t descriptorIndex, const RenderTexture* texture, RenderTextureLayout layout, const RenderTextureView* view) = 0;
  virtual void setSampler(uint32_t descriptorIndex, const RenderSampler* sampler) = 0;
};

class RenderPipelineLayout {
 public:
  virtual ~RenderPipelineLayout() = default;
};

class RenderPipeline {
 public:
  virtual ~RenderPipeline() = default;
  virtual void setName(const std::string& name) = 0;
};

struct RenderFramebufferDesc {
  const RenderTexture** colorAttachments = nullptr;
  uint32_t colorAttachmentsCount = 0;
  const RenderTexture* depthAttachment = nullptr;
};

class RenderFramebuffer {
 public:
  virtual ~RenderFramebuffer() = default;
  virtual uint32_t getWidth() const = 0;
  virtual uint32_t getHeight() const = 0;
};

class RenderCommandFence {
 public:
  virtual ~RenderCommandFence() = default;
};

class RenderCommandSemaphore {
 public:
  virtual ~RenderCommandSemaphore() = default;
};

class RenderQueryPool {
 public:
  virtual ~RenderQueryPool() = default;
  // Reads every query's result; timestamps are scaled to nanoseconds.
  virtual void queryResults() = 0;
  // Reads the results of queries 0 .. count - 1 only (those written; the
  // others need no value). Defaults to reading them all.
  virtual void queryResults(uint32_t count) {
    (void)count;
    queryResults();
  }
  virtual const uint64_t* getResults() const = 0;
  virtual uint32_t getCount() const = 0;
  virtual bool supportsPartialResults() const { return false; }
};

struct RenderViewport {
  float x = 0, y = 0, width = 0, height = 0, minDepth = 0, maxDepth = 1;
};

struct RenderRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
};

// A box of texels: [left, right) x [top, bottom) x [front, back).
struct RenderBox {
  int32_t left = 0, top = 0, front = 0, right = 0, bottom = 0, back = 1;
};

struct RenderTextureBarrier {
  const RenderTexture* texture = nullptr;
  RenderTextureLayout layout = RenderTextureLayout::UNKNOWN;
};

struct RenderBufferBarrier {
  const RenderBuffer* buffer = nullptr;
};

// A range of a buffer read as vertices; size 0: to the buffer's end.
struct RenderVertexBufferView {
  const RenderBuffer* buffer = nullptr;
  uint64_t offset = 0;
  uint64_t size = 0;
};

// A range of a buffer read as indices, R16_UINT or R32_UINT.
struct RenderIndexBufferView {
  const RenderBuffer* buffer = nullptr;
  uint64_t offset = 0;
  uint64_t size = 0;
  RenderFormat format = RenderFormat::R32_UINT;
};

struct RenderTextureCopyLocation {
  const RenderTexture* texture = nullptr;
  const RenderBuffer* buffer = nullptr;
  uint32_t subresourceIndex = 0;  // mip + layer * mipLevels
  // Placed footprint (buffer side).
  RenderFormat format = RenderFormat::UNKNOWN;
  uint32_t width = 0, height = 0, depth = 0;
  uint32_t rowWidth = 0;  // texels per row
  uint64_t offset = 0;

  static RenderTextureCopyLocation Subresource(const RenderTexture* t, uint32_t sub = 0) {
    RenderTextureCopyLocation l;
    l.texture = t;
    l.subresourceIndex = sub;
    return l;
  }
  static RenderTextureCopyLocation PlacedFootprint(const RenderBuffer* b, RenderFormat f, uint32_t w, uint32_t h, uint32_t d,
                                                   uint32_t rowWidth, uint64_t offset) {
    RenderTextureCopyLocation l;
    l.buffer = b;
    l.format = f;
    l.width = w;
    l.height = h;
    l.depth = d;
    l.rowWidth = rowWidth;
    l.offset = offset;
    return l;
  }
};

class RenderCommandList {
 public:
  virtual ~RenderCommandList() = default;
  virtual void begin() = 0;
  virtual void end() = 0;
  virtual void barriers(uint32_t stages, const RenderBufferBarrier* bufferBarriers, uint32_t bufferBarriersCount,
                        const RenderTextureBarrier* textureBarriers, uint32_t textureBarriersCount) = 0;
  void barriers(uint32_t stages, const RenderTextureBarrier& barrier) { barriers(stages, nullptr, 0, &barrier, 1); }
  // Texture <- buffer (placed footprint), buffer <- texture, or texture <-
  // texture (subresources). The destination texel offset applies to a
  // texture destination; the box (null: the whole source subresource, or the
  // footprint's size) selects the source texels of a texture source. A
  // depth-stencil texture copies its depth, or its stencil for an R8_UINT
  // footprint.
  virtual void copyTextureRegion(const RenderTextureCopyLocation& dst, const RenderTextureCopyLocation& src, uint32_t dstX, uint32_t dstY,
                                 uint32_t dstZ, const RenderBox* srcBox) = 0;
  void copyTextureRegion(const RenderTextureCopyLocation& dst, const RenderTextureCopyLocation& src) {
    copyTextureRegion(dst, src, 0, 0, 0, nullptr);
  }
  // Resolves the multisampled source's rectangle (null: all of it) into the
  // single-sampled destination subresource at (dstX, dstY). Source in
  // RESOLVE_SOURCE, destination in RESOLVE_DEST layout.
  virtual void resolveTextureRegion(const RenderTextureCopyLocation& dst, uint32_t dstX, uint32_t dstY, const RenderTextureCopyLocation& src,
                                    const RenderRect* srcRect) = 0;
  // The texture's contents become undefined (a render target that will be
  // drawn over is not loaded).
  virtual void discardTexture(const RenderTexture* texture) = 0;
  virtual void copyBufferRegion(const RenderBuffer* dst, uint64_t dstOffset, const RenderBuffer* src, uint64_t srcOffset, uint64_t size) = 0;
  virtual void setPipeline(const RenderPipeline* pipeline) = 0;
  virtual void setGraphicsPipelineLayout(const RenderPipelineLayout* layout) = 0;
  // Every dynamic constant buffer of the set at offset 0.
  virtual void setGraphicsDescriptorSet(RenderDescriptorSet* set, uint32_t setIndex) = 0;
  // The set's dynamic constant buffers at the given offsets, in binding
  // order (missing ones at 0).
  virtual void setGraphicsDescriptorSetDynamic(RenderDescriptorSet* set, uint32_t setIndex, const uint32_t* dynamicOffsets,
                                               uint32_t dynamicOffsetsCount) = 0;
  virtual void setGraphicsPushConstants(uint32_t rangeIndex, const void* data, uint32_t offset = 0, uint32_t size = 0) = 0;
  virtual void setComputePipelineLayout(const RenderPipelineLayout* layout) = 0;
  virtual void setComputeDescriptorSet(RenderDescriptorSet* set, uint32_t setIndex) = 0;
  virtual void setComputePushConstants(uint32_t rangeIndex, const void* data, uint32_t offset = 0, uint32_t size = 0) = 0;
  virtual void setFramebuffer(const RenderFramebuffer* framebuffer) = 0;
  // Binds views[i] to the slot inputSlots[i].index with that slot's stride
  // (slots startSlot + i and the pipeline's strides without input slots);
  // after setPipeline. Slots the bound pipeline does not read are skipped;
  // stride 0 reads one vertex for all.
  virtual void setVertexBuffers(uint32_t startSlot, const RenderVertexBufferView* views, uint32_t viewCount,
                                const RenderInputSlot* inputSlots) = 0;
  virtual void setViewports(const RenderViewport& viewport) = 0;
  virtual void setScissors(const RenderRect& rect) = 0;
  // `count` equal viewports (scissors) for `count` targets. Pipelines are
  // made with one viewport, and some devices have only one, so the Vulkan
  // backend sets the first alone: the same picture.
  virtual void setViewports(const RenderViewport* viewports, uint32_t count) = 0;
  virtual void setScissors(const RenderRect* rects, uint32_t count) = 0;
  virtual void setIndexBuffer(const RenderIndexBufferView* view) = 0;
  virtual void drawInstanced(uint32_t vertexCount, uint32_t instanceCount, uint32_t startVertex, uint32_t startInstance) = 0;
  virtual void drawIndexedInstanced(uint32_t indexCount, uint32_t instanceCount, uint32_t startIndex, int32_t baseVertex,
                                    uint32_t startInstance) = 0;
  virtual void dispatch(uint32_t x, uint32_t y, uint32_t z) = 0;
  // Clears of the bound framebuffer's attachments over the rectangles (none:
  // the whole framebuffer).
  virtual void clearColor(uint32_t attachmentIndex, const float rgba[4], const RenderRect* rects, uint32_t rectCount) = 0;
  void clearColor(uint32_t attachmentIndex, const float rgba[4]) { clearColor(attachmentIndex, rgba, nullptr, 0); }
  virtual void clearDepthStencil(bool clearDepth, bool clearStencil, float depth, uint32_t stencil, const RenderRect* rects, uint32_t rectCount) = 0;
  virtual void resetQueryPool(const RenderQueryPool* pool, uint32_t first, uint32_t count) = 0;
  virtual void writeTimestamp(const RenderQueryPool* pool, uint32_t index) = 0;
};

class RenderSwapChain {
 public:
  virtual ~RenderSwapChain() = default;
  virtual bool present(uint32_t textureIndex, RenderCommandSemaphore** waitSemaphores, uint32_t waitSemaphoreCount) = 0;
  // Recreates the images for the window's current size; false on failure.
  virtual bool resize() = 0;
  virtual bool needsResize() const = 0;
  virtual uint32_t getWidth() const = 0;
  virtual uint32_t getHeight() const = 0;
  virtual RenderTexture* getTexture(uint32_t index) = 0;
  virtual uint32_t getTextureCount() const = 0;
  virtual bool acquireTexture(RenderCommandSemaphore* signalSemaphore, uint32_t* textureIndex) = 0;
  virtual bool isEmpty() const = 0;
  // Off presents at once where the surface allows it (immediate, else
  // mailbox); takes effect when the images are next made (needsResize()
  // turns true when it changes).
  virtual void setVsyncEnabled(bool enabled) { vsync_enabled_ = enabled; }
  bool vsyncEnabled() const { return vsync_enabled_; }
  // Whether the images in use wait for the display's refresh.
  virtual bool presentWaitsForRefresh() const { return vsync_enabled_; }

 protected:
  bool vsync_enabled_ = true;
};

// The native window a swap chain presents to. On X11: the Display* and the
// Window id; on Apple platforms the NSWindow and its CAMetalLayer.
struct RenderWindow {
  void* display = nullptr;
  uint64_t window = 0;
  void* view = nullptr;
};

struct RenderSwapChainDesc {
  RenderWindow renderWindow;
  RenderFormat format = RenderFormat::B8G8R8A8_UNORM;
  uint32_t textureCount = 2;
  bool presentWait = false;
  uint32_t maxFrameLatency = 2;
};

class RenderCommandQueue {
 public:
  virtual ~RenderCommandQueue() = default;
  virtual std::unique_ptr<RenderCommandList> createCommandList() = 0;
  virtual std::unique_ptr<RenderSwapChain> createSwapChain(const RenderSwapChainDesc& desc) = 0;
  virtual void executeCommandLists(const RenderCommandList** commandLists, uint32_t commandListCount,
                                   RenderCommandSemaphore** waitSemaphores, uint32_t waitSemaphoreCount,
                                   RenderCommandSemaphore** signalSemaphores, uint32_t signalSemaphoreCount,
                                   RenderCommandFence* signalFence) = 0;
  void executeCommandLists(const RenderCommandList* list, RenderCommandFence* fence) {
    executeCommandLists(&list, 1, nullptr, 0, nullptr, 0, fence);
  }
  virtual void waitForCommandFence(RenderCommandFence* fence) = 0;
};

struct RenderDeviceCapabilities {
  bool geometryShader = false;
  bool tessellation = false;
  // User components a geometry shader may take in per vertex and give out.
  uint32_t maxGeometryInputComponents = 0;
  uint32_t maxGeometryOutputComponents = 0;
  bool timestampQuery = false;
  bool descriptorIndexing = false;
  bool bufferDeviceAddress = false;
  bool presentWait = false;
  double timestampPeriod = 1.0;  // nanoseconds per tick
  // Largest per-stage descriptor counts a pipeline layout may hold.
  uint32_t maxPerStageSampledImages = 0;
  uint32_t maxPerStageSamplers = 0;
  uint32_t maxPerStageStorageBuffers = 0;
  // All descriptors a stage may reach through one layout (0: no limit given).
  uint32_t maxPerStageResources = 0;
  uint32_t maxBoundDescriptorSets = 0;
  // The mirror-once address mode is available.
  bool samplerMirrorOnce = false;
};

// What the device does with a format.
struct RenderFormatSupport {
  bool renderTarget = false;  // colour or depth attachment
  bool blend = false;
  bool sample = false;
};

struct RenderDeviceDescription {
  std::string name;
  uint32_t vendorId = 0;
  uint32_t deviceId = 0;
  uint32_t driverVersion = 0;
};

struct RenderMemoryBudget {
  bool valid = false;
  uint32_t heapCount = 0;
  uint64_t usage[16] = {};
  uint64_t budget[16] = {};
  bool deviceLocal[16] = {};
};

class RenderDevice {
 public:
  virtual ~RenderDevice() = default;
  virtual std::unique_ptr<RenderCommandQueue> createCommandQueue(RenderCommandListType type) = 0;
  virtual std::unique_ptr<RenderBuffer> createBuffer(const RenderBufferDesc& desc) = 0;
  virtual std::unique_ptr<RenderTexture> createTexture(const RenderTextureDesc& desc) = 0;
  virtual std::unique_ptr<RenderSampler> createSampler(const RenderSamplerDesc& desc) = 0;
  virtual std::unique_ptr<RenderShader> createShader(const void* data, uint64_t size, const char* entryPoint, RenderShaderFormat format) = 0;
  virtual std::unique_ptr<RenderPipeline> createGraphicsPipeline(const RenderGraphicsPipelineDesc& desc) = 0;
  virtual std::unique_ptr<RenderPipeline> createComputePipeline(const RenderComputePipelineDesc& desc) = 0;
  virtual std::unique_ptr<RenderPipelineLayout> createPipelineLayout(const RenderPipelineLayoutDesc& desc) = 0;
  virtual std::unique_ptr<RenderDescriptorSet> createDescriptorSet(const RenderDescriptorSetDesc& desc) = 0;
  virtual std::unique_ptr<RenderFramebuffer> createFramebuffer(const RenderFramebufferDesc& desc) = 0;
  virtual std::unique_ptr<RenderCommandFence> createCommandFence() = 0;
  virtual std::unique_ptr<RenderCommandSemaphore> createCommandSemaphore() = 0;
  virtual std::unique_ptr<RenderQueryPool> createQueryPool(uint32_t queryCount) = 0;
  virtual const RenderDeviceCapabilities& getCapabilities() const = 0;
  virtual const RenderDeviceDescription& getDescription() const = 0;
  // Heap figures of the allocator; valid false when it has none.
  virtual RenderMemoryBudget getMemoryBudget() const = 0;
  virtual RenderFormatSupport getFormatSupport(RenderFormat format) const = 0;
  virtual bool savePipelineCache() { return false; }
};

class RenderInterface {
 public:
  virtual ~RenderInterface() = default;
  // Empty name: the first suitable GPU.
  virtual std::unique_ptr<RenderDevice> createDevice(const std::string& preferredDeviceName = {}) = 0;
};

}  // namespace plume
