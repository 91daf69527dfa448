// Stand-in for plume's Vulkan backend: queue, command lists, swap chain, framebuffers and pipelines.
#include <algorithm>
#include <array>
#include <cstring>

#include "vulkan_ext.h"
#include "vulkan_internal.h"

namespace plume::vk {

// From vulkan_device.cpp.
VkShaderModule NativeShader(const RenderShader* s, const char** entry);
VkPipelineLayout NativeLayout(const RenderPipelineLayout* l);
// Gives the VkFence and, through out, the backend's own fence object. The queue starts its pointer
// at null and needs the object for its serial, written on submit and read after the wait.
VkFence NativeFence(RenderCommandFence* f, VulkanFence** out);
VkSemaphore NativeSemaphore(RenderCommandSemaphore* s);
VkQueryPool NativeQueryPool(const RenderQueryPool* p);
VkBuffer NativeBuffer(const RenderBuffer* b);
VkImageLayout ToVkLayout(RenderTextureLayout l);

// ---------------------------------------------------------------- framebuffer

class VulkanFramebuffer final : public RenderFramebuffer {
 public:
  // Checks the attachments and makes a view of each. At the first one that is missing, of another
  // backend or without an image it sets ok to false and stops, leaving a half-built object.
  // CreateFramebufferObject() looks at ok and drops it, so framebuffers should be made through
  // that function.
  VulkanFramebuffer(VulkanDevice* device, const RenderFramebufferDesc& desc) : device_(device) {
    for (uint32_t i = 0; i < desc.colorAttachmentsCount; ++i) {
      auto* t = const_cast<VulkanTexture*>(dynamic_cast<const VulkanTexture*>(desc.colorAttachments[i]));
      if (!t || t->image == VK_NULL_HANDLE) {
        ok = false;
        return;
      }
      auto view = std::make_unique<VulkanTextureView>(t, RenderTextureViewDesc::Texture2D(t->desc.format), true);
      if (view->view == VK_NULL_HANDLE) {
        ok = false;
        return;
      }
      colors.push_back(t);
      color_views.push_back(std::move(view));
      // Each attachment overwrites the size and depth comes last, so with a depth texture the size
      // is that of the depth texture. BeginRendering() uses it as the render area and ClearRects()
      // as the clip.
      width = t->desc.width;
      height = t->desc.height;
    }
    if (desc.depthAttachment) {
      auto* t = const_cast<VulkanTexture*>(dynamic_cast<const VulkanTexture*>(desc.depthAttachment));
      if (!t || t->image == VK_NULL_HANDLE) {
        ok = false;
        return;
      }
      depth = t;
      depth_view = std::make_unique<VulkanTextureView>(t, RenderTextureViewDesc::Texture2D(t->desc.format), true);
      width = t->desc.width;
      height = t->desc.height;
    }
    // Without attachments both stay 0, so an empty framebuffer is refused.
    ok = width > 0 && height > 0;
  }
  uint32_t getWidth() const override { return width; }
  uint32_t getHeight() const override { return height; }

  bool ok = true;
  uint32_t width = 0, height = 0;
  std::vector<VulkanTexture*> colors;
  // Runs parallel to colors: BeginRendering() takes the view at the same index. The views are
  // owned here; the textures are borrowed and have to outlive them.
  std::vector<std::unique_ptr<VulkanTextureView>> color_views;
  VulkanTexture* depth = nullptr;
  std::unique_ptr<VulkanTextureView> depth_view;

 private:
  VulkanDevice* device_;
};

std::unique_ptr<RenderFramebuffer> CreateFramebufferObject(VulkanDevice* device, const RenderFramebufferDesc& desc) {
  auto fb = std::make_unique<VulkanFramebuffer>(device, desc);
  if (!fb->ok) return nullptr;
  return fb;
}

// ---------------------------------------------------------------- pipelines

// Vertex buffer slots a pipeline may name (the guest's 16 and the zero
// stream, with room).
constexpr uint32_t kMaxInputSlots = 32;

class VulkanPipeline final : public RenderPipeline {
 public:
  VulkanPipeline(VulkanDevice* device, VkPipeline p, VkPipelineBindPoint bp) : device_(device), pipeline(p), bind_point(bp) {}
  ~VulkanPipeline() override {
    // The handle is null when Vulkan failed in CreateGraphics(), which still returns an object.
    // Nothing here waits for the GPU, so submitted work must have finished with the pipeline.
    if (pipeline != VK_NULL_HANDLE) vkDestroyPipeline(device_->device, pipeline, nullptr);
  }
  void setName(const std::string& name) override {
    // volk leaves the function pointer null when the debug utils extension is not on; the name is
    // then dropped.
    if (vkSetDebugUtilsObjectNameEXT == nullptr || pipeline == VK_NULL_HANDLE) return;
    VkDebugUtilsObjectNameInfoEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT};
    info.objectType = VK_OBJECT_TYPE_PIPELINE;
    info.objectHandle = reinterpret_cast<uint64_t>(pipeline);
    info.pObjectName = name.c_str();
    vkSetDebugUtilsObjectNameEXT(device_->device, &info);
  }
  VulkanDevice* device_;
  // Binding of each input slot (UINT32_MAX: the pipeline reads none there).
  std::array<uint32_t, kMaxInputSlots> slot_binding{};
  VkPipeline pipeline;
  VkPipelineBindPoint bind_point;
};

// Owns the memory that VkSpecializationInfo points to, so it has to stay in place until the
// pipeline has been created.
struct SpecData {
  std::vector<VkSpecializationMapEntry> entries;
  std::vector<uint32_t> values;
  VkSpecializationInfo info{};
  // Packs the values as 32-bit words and maps each constant index to its word: three constants get
  // offsets 0, 4 and 8 in 12 bytes of data. No constants give null, which Vulkan reads as no
  // specialisation. Meant for one call per object, as a second would append to the vectors while
  // its offsets start at 0 again.
  const VkSpecializationInfo* Build(const RenderSpecConstant* c, uint32_t n) {
    if (n == 0) return nullptr;
    for (uint32_t i = 0; i < n; ++i) {
      entries.push_back({c[i].index, i * 4u, 4u});
      values.push_back(c[i].value);
    }
    info.mapEntryCount = n;
    // Addresses are taken after the loop, since push_back may move the storage.
    info.pMapEntries = entries.data();
    info.dataSize = values.size() * 4;
    info.pData = values.data();
    return &info;
  }
};

// The modules of a pipeline: the shaders' own, or, for a layout that folds
// sets, patched copies made for this creation and destroyed after it.
class StageModules {
 public:
  // A null layout or one of another backend leaves layout_ null, which Get() treats as nothing to
  // fold.
  StageModules(VulkanDevice* device, const RenderPipelineLayout* layout)
      : device_(device), layout_(dynamic_cast<const VulkanPipelineLayout*>(layout)) {}
  ~StageModules() {
    // Vulkan lets a module go once the pipeline exists, so the copies can die at the end of the
    // creating function. The shaders' own modules are not in made_ and stay.
    for (VkShaderModule m : made_) vkDestroyShaderModule(device_->device, m, nullptr);
  }
  // `point_size`: the vertex shader of a point list without an expansion
  // stage, which must write PointSize.
  VkShaderModule Get(const RenderShader* s, const char** entry, bool point_size = false) {
    VkShaderModule m = NativeShader(s, entry);
    const bool fold = layout_ != nullptr && layout_->fold_count != 0;
    // The usual path: with no sets to fold and no point size to add, the shader's own module
    // serves. A shader without a module also ends here, as null.
    if (m == VK_NULL_HANDLE || (!fold && !point_size)) return m;
    const std::vector<uint32_t>* words = ShaderWords(s);
    // Patching works on the SPIR-V words, so a shader that has none to give fails its stage.
    if (words == nullptr) return VK_NULL_HANDLE;
    // Folding comes first and the point-size step works on its result, so one copy can carry both
    // changes.
    std::vector<uint32_t> patched = fold ? FoldShaderSets(*words, *layout_) : *words;
    if (point_size) patched = WithPointSizeOne(patched);
    // The point-size step left the code as it was, so the shader's own module serves and no copy
    // is made.
    if (!fold && patched == *words) return m;
    VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // codeSize is in bytes while the vector counts 32-bit words.
    info.codeSize = patched.size() * 4;
    info.pCode = patched.data();
    VkShaderModule made = VK_NULL_HANDLE;
    VkResult res = vkCreateShaderModule(device_->device, &info, nullptr, &made);
    if (res != VK_SUCCESS) {
      PLUME_VK_FAIL("vkCreateShaderModule", res);
      return VK_NULL_HANDLE;
    }
    made_.push_back(made);
    return made;
  }

 private:
  VulkanDevice* device_;
  const VulkanPipelineLayout* layout_;
  std::vector<VkShaderModule> made_;
};

// Builds the Vulkan description in locals that point at one another, so they have to live until
// vkCreateGraphicsPipelines() returns. There are two ways to fail: a shader without a usable
// module gives null, while a failed Vulkan call gives an object whose pipeline handle is null.
std::unique_ptr<RenderPipeline> CreateGraphics(VulkanDevice* device, const RenderGraphicsPipelineDesc& d) {
  std::vector<VkPipelineShaderStageCreateInfo> stages;
  SpecData spec;
  // One set of constants serves every stage; Vulkan ignores map entries whose id a stage does not
  // have.
  const VkSpecializationInfo* spec_info = spec.Build(d.specConstants, d.specConstantsCount);
  StageModules modules(device, d.pipelineLayout);
  // Without a geometry or tessellation stage the vertex shader feeds the rasteriser directly, so
  // the size of the points has to come from it. The flag makes Get() patch that one stage.
  const bool single_pixel_points = d.primitiveTopology == RenderPrimitiveTopology::POINT_LIST && d.geometryShader == nullptr &&
                                   d.tessControlShader == nullptr;
  auto add = [&](const RenderShader* s, VkShaderStageFlagBits stage) {
    // A stage that is not there counts as success; false is kept for a shader that was given but
    // has no usable module.
    if (!s) return true;
    const char* entry = "main";
    VkShaderModule m = modules.Get(s, &entry, single_pixel_points && stage == VK_SHADER_STAGE_VERTEX_BIT);
    if (m == VK_NULL_HANDLE) return false;
    VkPipelineShaderStageCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    info.stage = stage;
    info.module = m;
    // Copies the pointer and not the text, so the name that NativeShader() puts in entry has to
    // outlive this lambda.
    info.pName = entry;
    info.pSpecializationInfo = spec_info;
    stages.push_back(info);
    return true;
  };
  if (!add(d.vertexShader, VK_SHADER_STAGE_VERTEX_BIT) || !add(d.tessControlShader, VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT) ||
      !add(d.tessEvaluationShader, VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT) || !add(d.geometryShader, VK_SHADER_STAGE_GEOMETRY_BIT) ||
      !add(d.pixelShader, VK_SHADER_STAGE_FRAGMENT_BIT)) {
    return nullptr;
  }
  // Vertex inputs: only the locations the vertex shader reads; slots past
  // the device's binding count move to the lowest free binding.
  const uint64_t read = ShaderInputLocations(d.vertexShader);
  std::vector<VkVertexInputBindingDescription> bindings;
  std::vector<VkVertexInputAttributeDescription> attributes;
  std::array<uint32_t, kMaxInputSlots> slot_binding;
  slot_binding.fill(UINT32_MAX);
  for (uint32_t i = 0; i < d.inputElementsCount; ++i) {
    const RenderInputElement& e = d.inputElements[i];
    // The location test guards the shift, as shifting a 64-bit value by 64 or more is undefined.
    // For location 5 the mask moves right by 5 and its lowest bit is looked at. The slot test
    // keeps slot_binding from being indexed past its end.
    if (e.location >= 64 || !(read >> e.location & 1) || e.slotIndex >= kMaxInputSlots) continue;
    const RenderInputSlot* slot = nullptr;
    for (uint32_t j = 0; j < d.inputSlotsCount; ++j) {
      // Does not stop at a match, so of two slots with the same index the later one wins.
      if (d.inputSlots[j].index == e.slotIndex) slot = &d.inputSlots[j];
    }
    if (slot == nullptr) continue;
    // The first element that reads a slot creates its binding and later ones share it: two
    // elements in slot 0 give one binding and two attributes.
    if (slot_binding[e.slotIndex] == UINT32_MAX) {
      slot_binding[e.slotIndex] = e.slotIndex;
      VkVertexInputBindingDescription b{e.slotIndex, slot->stride,
                                        slot->classification == RenderInputSlotClassification::PER_INSTANCE_DATA ? VK_VERTEX_INPUT_RATE_INSTANCE
                                                                                                                 : VK_VERTEX_INPUT_RATE_VERTEX};
      bindings.push_back(b);
    }
    // For now the slot index is the binding number; the loop below rewrites those that the device
    // cannot take.
    attributes.push_back({e.location, e.slotIndex, ToVk(e.format), e.alignedByteOffset});
  }
  // With max_vertex_bindings 16 and slots 0, 1 and 20 in use, 20 is too high and 0 and 1 are
  // taken, so binding 20, its attributes and slot_binding[20] become 2. The search sees bindings
  // already moved, so a slot 21 would get 3 and not 2 again.
  for (VkVertexInputBindingDescription& b : bindings) {
    if (b.binding < device->max_vertex_bindings) continue;
    uint32_t free = 0;
    while (std::any_of(bindings.begin(), bindings.end(), [&](const VkVertexInputBindingDescription& o) { return o.binding == free; })) ++free;
    for (VkVertexInputAttributeDescription& a : attributes) {
      if (a.binding == b.binding) a.binding = free;
    }
    // b.binding still holds the slot index here, so it has to be read before the next line
    // overwrites it.
    slot_binding[b.binding] = free;
    b.binding = free;
  }
  VkPipelineVertexInputStateCreateInfo vi{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  vi.vertexBindingDescriptionCount = static_cast<uint32_t>(bindings.size());
  vi.pVertexBindingDescriptions = bindings.data();
  vi.vertexAttributeDescriptionCount = static_cast<uint32_t>(attributes.size());
  vi.pVertexAttributeDescriptions = attributes.data();
  VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  ia.topology = ToVk(d.primitiveTopology);
  VkPipelineTessellationStateCreateInfo ts{VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_STATE_CREATE_INFO};
  // Vulkan wants at least one control point. The struct is handed over further down when there is
  // a tessellation control shader.
  ts.patchControlPoints = std::max(1u, d.patchControlPoints);
  VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  // The counts are part of the pipeline although the rectangles are dynamic, which is why the
  // command list sets one viewport and one scissor.
  vp.viewportCount = 1;
  vp.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  rs.polygonMode = VK_POLYGON_MODE_FILL;
  rs.cullMode = d.cullMode == RenderCullMode::NONE ? VK_CULL_MODE_NONE : d.cullMode == RenderCullMode::FRONT ? VK_CULL_MODE_FRONT_BIT : VK_CULL_MODE_BACK_BIT;
  rs.frontFace = d.frontFace == RenderFrontFace::CLOCKWISE ? VK_FRONT_FACE_CLOCKWISE : VK_FRONT_FACE_COUNTER_CLOCKWISE;
  rs.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  // Vulkan's sample flags have the value of the count they stand for, 4 samples being 4, so the
  // number is cast directly. A count of 0 is taken as 1.
  ms.rasterizationSamples = static_cast<VkSampleCountFlagBits>(std::max(1u, d.multisampling.sampleCount));
  ms.alphaToCoverageEnable = d.alphaToCoverageEnabled;
  VkPipelineDepthStencilStateCreateInfo ds{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
  ds.depthTestEnable = d.depthEnabled;
  ds.depthWriteEnable = d.depthWriteEnabled;
  ds.depthCompareOp = ToVk(d.depthFunction);
  auto face = [](const RenderStencilFaceDesc& f) {
    VkStencilOpState o{};
    o.failOp = ToVk(f.failOp);
    o.passOp = ToVk(f.passOp);
    o.depthFailOp = ToVk(f.depthFailOp);
    o.compareOp = ToVk(f.function);
    o.compareMask = f.readMask;
    o.writeMask = f.writeMask;
    // The reference value is baked into the pipeline, as it is not among the dynamic states below;
    // another value takes another pipeline.
    o.reference = f.reference;
    return o;
  };
  // A stencil test asked for with a depth target that has no stencil is switched off instead of
  // being passed on.
  ds.stencilTestEnable = d.stencilEnabled && HasStencil(d.depthTargetFormat);
  ds.front = face(d.stencilFront);
  ds.back = face(d.stencilBack);
  std::vector<VkPipelineColorBlendAttachmentState> blends;
  std::vector<VkFormat> formats;
  // blends and formats grow together, entry i of both describing render target i. Vulkan wants the
  // blend state and the rendering info to have the same number of attachments.
  for (uint32_t i = 0; i < d.renderTargetCount; ++i) {
    const RenderBlendDesc& b = d.renderTargetBlend[i];
    VkPipelineColorBlendAttachmentState a{};
    a.blendEnable = b.blendEnabled;
    a.srcColorBlendFactor = ToVk(b.srcBlend);
    a.dstColorBlendFactor = ToVk(b.dstBlend);
    a.colorBlendOp = ToVk(b.blendOp);
    a.srcAlphaBlendFactor = ToVk(b.srcBlendAlpha);
    a.dstAlphaBlendFactor = ToVk(b.dstBlendAlpha);
    a.alphaBlendOp = ToVk(b.blendOpAlpha);
    // Passed on unchanged, so the bits of the mask have to be laid out like Vulkan's colour
    // component flags.
    a.colorWriteMask = b.renderTargetWriteMask;
    blends.push_back(a);
    formats.push_back(ToVk(d.renderTargetFormat[i]));
  }
  VkPipelineColorBlendStateCreateInfo cb{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  cb.attachmentCount = static_cast<uint32_t>(blends.size());
  cb.pAttachments = blends.data();
  // Strides come with the bound buffers (core in Vulkan 1.3).
  VkDynamicState dyn_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR, VK_DYNAMIC_STATE_VERTEX_INPUT_BINDING_STRIDE};
  VkPipelineDynamicStateCreateInfo dyn{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  // The stride state stands last in the array so that a count of 2 cuts it off. With it on, a draw
  // needs strides from vkCmdBindVertexBuffers2(), and a pipeline without bindings has no buffer to
  // bring them.
  dyn.dynamicStateCount = bindings.empty() ? 2 : 3;
  dyn.pDynamicStates = dyn_states;
  // There is no render pass object, so the attachment formats are given here. They have to match
  // the views that BeginRendering() attaches when this pipeline draws.
  VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  rendering.colorAttachmentCount = static_cast<uint32_t>(formats.size());
  rendering.pColorAttachmentFormats = formats.data();
  rendering.depthAttachmentFormat = IsDepthFormat(d.depthTargetFormat) ? ToVk(d.depthTargetFormat) : VK_FORMAT_UNDEFINED;
  rendering.stencilAttachmentFormat = HasStencil(d.depthTargetFormat) ? ToVk(d.depthTargetFormat) : VK_FORMAT_UNDEFINED;
  VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  info.pNext = &rendering;
  info.stageCount = static_cast<uint32_t>(stages.size());
  info.pStages = stages.data();
  info.pVertexInputState = &vi;
  info.pInputAssemblyState = &ia;
  info.pTessellationState = d.tessControlShader ? &ts : nullptr;
  info.pViewportState = &vp;
  info.pRasterizationState = &rs;
  info.pMultisampleState = &ms;
  info.pDepthStencilState = &ds;
  info.pColorBlendState = &cb;
  info.pDynamicState = &dyn;
  info.layout = NativeLayout(d.pipelineLayout);
  VkPipeline pipeline = VK_NULL_HANDLE;
  // Through the loader table: a wrapper placed there sees every creation.
  VkResult res = vkCreateGraphicsPipelines(device->device, device->pipeline_cache, 1, &info, nullptr, &pipeline);
  if (res != VK_SUCCESS) {
    PLUME_VK_FAIL("vkCreateGraphicsPipelines", res);
    pipeline = VK_NULL_HANDLE;
  }
  // Like plume: the object comes back even when Vulkan failed.
  auto made = std::make_unique<VulkanPipeline>(device, pipeline, VK_PIPELINE_BIND_POINT_GRAPHICS);
  // The command list's setVertexBuffers() translates slots through this copy, including those that
  // were moved.
  made->slot_binding = slot_binding;
  return made;
}

// Takes the module and constant helpers of the graphics path for its one stage. Unlike
// CreateGraphics() it returns null when the Vulkan call fails, so the pointer itself tells of the
// failure.
std::unique_ptr<RenderPipeline> CreateCompute(VulkanDevice* device, const RenderComputePipelineDesc& d) {
  const char* entry = "main";
  StageModules modules(device, d.pipelineLayout);
  VkShaderModule m = modules.Get(d.computeShader, &entry);
  if (m == VK_NULL_HANDLE) return nullptr;
  SpecData spec;
  VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
  info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  info.stage.module = m;
  info.stage.pName = entry;
  info.stage.pSpecializationInfo = spec.Build(d.specConstants, d.specConstantsCount);
  info.layout = NativeLayout(d.pipelineLayout);
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkResult res = vkCreateComputePipelines(device->device, device->pipeline_cache, 1, &info, nullptr, &pipeline);
  if (res != VK_SUCCESS) {
    PLUME_VK_FAIL("vkCreateComputePipelines", res);
    return nullptr;
  }
  return std::make_unique<VulkanPipeline>(device, pipeline, VK_PIPELINE_BIND_POINT_COMPUTE);
}

// ---------------------------------------------------------------- command list

class VulkanCommandList final : public RenderCommandList {
 public:
  // Gives each list a pool of its own, as Vulkan wants a shared pool locked across threads. The
  // pool's reset flag is what permits vkResetCommandBuffer() in begin(). On failure cb stays null,
  // and VulkanQueue::createCommandList() tests for that.
  explicit VulkanCommandList(VulkanDevice* device) : device_(device) {
    VkCommandPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool_info.queueFamilyIndex = device->queue_family;
    VkResult res = vkCreateCommandPool(device->device, &pool_info, nullptr, &pool_);
    if (res != VK_SUCCESS) {
      PLUME_VK_FAIL("vkCreateCommandPool", res);
      pool_ = VK_NULL_HANDLE;
      return;
    }
    VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    alloc.commandPool = pool_;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    res = vkAllocateCommandBuffers(device->device, &alloc, &cb);
    if (res != VK_SUCCESS) {
      PLUME_VK_FAIL("vkAllocateCommandBuffers", res);
      cb = VK_NULL_HANDLE;
    }
  }
  ~VulkanCommandList() override {
    // Destroying the pool frees its command buffer too, so the GPU must have finished executing
    // it.
    if (pool_ != VK_NULL_HANDLE) vkDestroyCommandPool(device_->device, pool_, nullptr);
  }

  // Starts a recording with nothing carried over. A Vulkan command buffer begins without bound
  // state, so what this class remembers of it has to be forgotten as well, or a bind that is
  // needed could be left out.
  void begin() override {
    graphics_pipeline_ = nullptr;
    // Versions bound by an earlier recording that was never submitted.
    for (SetVersion* v : bound_) {
      // UINT64_MAX marks a version that is bound but has no submission number yet.
      // executeCommandLists() would have replaced the mark and emptied bound_, so one found here
      // was dropped; 0 lies below the numbers given to submissions. A version that has a real
      // number keeps it.
      if (v->last_use == UINT64_MAX) v->last_use = 0;
    }
    bound_.clear();
    VkCommandBufferBeginInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    // Promises Vulkan that the recording is submitted once; using the list again takes another
    // begin().
    info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkResetCommandBuffer(cb, 0);
    VkResult res = vkBeginCommandBuffer(cb, &info);
    if (res != VK_SUCCESS) PLUME_VK_FAIL("vkBeginCommandBuffer", res);
    framebuffer_ = nullptr;
    rendering_ = false;
    graphics_layout_ = compute_layout_ = nullptr;
    folded_graphics_ = folded_compute_ = {};
    direct_graphics_ = direct_compute_ = {};
    pending_ = {};
  }
  // Collected sets are written out even when no draw followed them. An open rendering is closed,
  // since Vulkan does not let a command buffer end inside one.
  void end() override {
    FlushSets();
    EndRendering();
    VkResult res = vkEndCommandBuffer(cb);
    if (res != VK_SUCCESS) PLUME_VK_FAIL("vkEndCommandBuffer", res);
  }

  // Changes image layouts and updates t->layout while recording, not when the GPU gets there. The
  // tracked layout therefore holds if lists are submitted in the order in which they were
  // recorded. The rendering is closed first because layout changes have no place inside it.
  void barriers(uint32_t, const RenderBufferBarrier*, uint32_t buffer_count, const RenderTextureBarrier* textures,
                uint32_t texture_count) override {
    EndRendering();
    // Broad masks: exact ones would come with the precise-barriers switch.
    VkMemoryBarrier mem{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    mem.srcAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    mem.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    std::vector<VkImageMemoryBarrier> images;
    for (uint32_t i = 0; i < texture_count; ++i) {
      auto* t = dynamic_cast<const VulkanTexture*>(textures[i].texture);
      if (!t || t->image == VK_NULL_HANDLE) continue;
      VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
      b.srcAccessMask = mem.srcAccessMask;
      b.dstAccessMask = mem.dstAccessMask;
      b.oldLayout = t->layout;
      b.newLayout = ToVkLayout(textures[i].layout);
      b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      b.image = t->image;
      // The whole image moves at once, as a texture has one tracked layout and not one per mip
      // level or layer.
      b.subresourceRange = {t->Aspect(), 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
      t->layout = b.newLayout;
      images.push_back(b);
    }
    // Buffer barriers are not listed one by one: whatever their number, they turn into the one
    // global memory barrier, which is left out when there are none.
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0,
                         buffer_count ? 1 : 0, &mem, 0, nullptr, static_cast<uint32_t>(images.size()), images.data());
  }

  // Copies between two textures or between a texture and a buffer, a null texture marking the
  // buffer side. Images are used in their tracked layout, so barriers() has to have put them in
  // one that Vulkan accepts for transfers.
  void copyTextureRegion(const RenderTextureCopyLocation& dst, const RenderTextureCopyLocation& src, uint32_t dst_x, uint32_t dst_y,
                         uint32_t dst_z, const RenderBox* box) override {
    EndRendering();
    if (dst.texture && src.texture) {
      CopyImage(dst, src, dst_x, dst_y, dst_z, box);
      return;
    }
    const bool to_texture = dst.texture != nullptr;
    const RenderTextureCopyLocation& tex = to_texture ? dst : src;
    const RenderTextureCopyLocation& buf = to_texture ? src : dst;
    auto* t = dynamic_cast<const VulkanTexture*>(tex.texture);
    VkBuffer b = NativeBuffer(buf.buffer);
    if (!t || t->image == VK_NULL_HANDLE || b == VK_NULL_HANDLE) return;
    const uint32_t mips = std::max(1u, t->desc.mipLevels);
    VkBufferImageCopy region{};
    region.bufferOffset = buf.offset;
    // Vulkan counts this in texels, not bytes, and 0 means rows packed to the width of the copy.
    // The image height of 0 below does the same for slices.
    region.bufferRowLength = buf.rowWidth;
    region.bufferImageHeight = 0;
    // A depth-stencil image copies its depth, or its stencil for an R8_UINT footprint.
    const bool stencil = HasStencil(t->desc.format) && buf.format == RenderFormat::R8_UINT;
    // A copy to or from a buffer may name one of depth and stencil but not both, so the stencil
    // bit is taken off and depth remains. For a colour image this changes nothing.
    const VkImageAspectFlags aspect = stencil ? VK_IMAGE_ASPECT_STENCIL_BIT : t->Aspect() & ~VK_IMAGE_ASPECT_STENCIL_BIT;
    // Splits an index of the form level + layer * mips: with 4 mip levels, index 6 is level 2 of
    // layer 1.
    region.imageSubresource = {aspect, tex.subresourceIndex % mips, tex.subresourceIndex / mips, 1};
    // The size comes from the buffer's footprint in both directions. A box, looked at for copies
    // out of a texture, gives the start corner and nothing else.
    region.imageExtent = {buf.width, buf.height, std::max(1u, buf.depth)};
    if (to_texture) {
      region.imageOffset = {static_cast<int32_t>(dst_x), static_cast<int32_t>(dst_y), static_cast<int32_t>(dst_z)};
    } else if (box) {
      region.imageOffset = {box->left, box->top, box->front};
    }
    if (t->desc.dimension == RenderTextureDimension::TEXTURE_3D) {
      // A volume's slices are depth, not layers.
      region.imageSubresource.baseArrayLayer = 0;
    }
    if (to_texture) {
      vkCmdCopyBufferToImage(cb, b, t->image, t->layout, 1, &region);
    } else {
      vkCmdCopyImageToBuffer(cb, t->image, t->layout, b, 1, &region);
    }
  }

  // Resolves one level and layer of a multisampled colour image into another image. Without a
  // rectangle the source's full width and height are taken. Both images are used in their tracked
  // layouts, as in copyTextureRegion().
  void resolveTextureRegion(const RenderTextureCopyLocation& dst, uint32_t dst_x, uint32_t dst_y, const RenderTextureCopyLocation& src,
                            const RenderRect* rect) override {
    EndRendering();
    auto* d = dynamic_cast<const VulkanTexture*>(dst.texture);
    auto* s = dynamic_cast<const VulkanTexture*>(src.texture);
    if (!d || !s || d->image == VK_NULL_HANDLE || s->image == VK_NULL_HANDLE) return;
    const uint32_t dm = std::max(1u, d->desc.mipLevels), sm = std::max(1u, s->desc.mipLevels);
    VkImageResolve region{};
    region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, src.subresourceIndex % sm, src.subresourceIndex / sm, 1};
    region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, dst.subresourceIndex % dm, dst.subresourceIndex / dm, 1};
    RenderRect r = rect ? *rect : RenderRect{0, 0, static_cast<int32_t>(s->desc.width), static_cast<int32_t>(s->desc.height)};
    // An empty or reversed rectangle ends here. The differences below are cast to unsigned, where
    // -5 would turn into an enormous extent.
    if (r.right <= r.left || r.bottom <= r.top) return;
    region.srcOffset = {r.left, r.top, 0};
    region.dstOffset = {static_cast<int32_t>(dst_x), static_cast<int32_t>(dst_y), 0};
    region.extent = {static_cast<uint32_t>(r.right - r.left), static_cast<uint32_t>(r.bottom - r.top), 1};
    vkCmdResolveImage(cb, s->image, s->layout, d->image, d->layout, 1, &region);
  }

  void discardTexture(const RenderTexture* texture) override {
    EndRendering();
    auto* t = dynamic_cast<const VulkanTexture*>(texture);
    // Skips textures still in the undefined layout: they hold nothing to discard, and Vulkan
    // forbids a barrier that ends in that layout. For others the barrier ends in the layout
    // already tracked, so t->layout needs no update.
    if (!t || t->image == VK_NULL_HANDLE || t->layout == VK_IMAGE_LAYOUT_UNDEFINED) return;
    // From the undefined layout: the old contents need not be kept.
    VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    b.srcAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = t->layout;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = t->image;
    b.subresourceRange = {t->Aspect(), 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0, nullptr, 1, &b);
  }

  void copyBufferRegion(const RenderBuffer* dst, uint64_t dst_offset, const RenderBuffer* src, uint64_t src_offset, uint64_t size) override {
    EndRendering();
    // VkBufferCopy names the source offset first, the other way round from this method's
    // parameters.
    VkBufferCopy region{src_offset, dst_offset, size};
    vkCmdCopyBuffer(cb, NativeBuffer(src), NativeBuffer(dst), 1, &region);
  }

  void setPipeline(const RenderPipeline* p) override {
    auto* vp = dynamic_cast<const VulkanPipeline*>(p);
    // A pipeline whose creation failed is passed over, and the one bound before stays bound.
    if (!vp || vp->pipeline == VK_NULL_HANDLE) return;
    // Dispatches cannot run inside a rendering, so it is closed already here; the next draw opens
    // it again through BeginRendering().
    if (vp->bind_point == VK_PIPELINE_BIND_POINT_COMPUTE) EndRendering();
    vkCmdBindPipeline(cb, vp->bind_point, vp->pipeline);
    // Kept for setVertexBuffers(), which needs this pipeline's slot numbers. A compute pipeline
    // leaves it as it is.
    if (vp->bind_point == VK_PIPELINE_BIND_POINT_GRAPHICS) graphics_pipeline_ = vp;
  }
  // Needs the graphics pipeline first, because slots are translated through its slot_binding;
  // without one the call does nothing. Setting a pipeline later does not bind the buffers again,
  // so one with a different slot_binding needs another call.
  void setVertexBuffers(uint32_t startSlot, const RenderVertexBufferView* views, uint32_t viewCount,
                        const RenderInputSlot* inputSlots) override {
    if (graphics_pipeline_ == nullptr) return;
    for (uint32_t i = 0; i < viewCount; ++i) {
      // With inputSlots the slot numbers come from its entries and startSlot is not used; without
      // it they count up from startSlot.
      const uint32_t slot = inputSlots != nullptr ? inputSlots[i].index : startSlot + i;
      // Buffers for slots that the pipeline does not read are passed over, so a caller can offer
      // the same buffers to different pipelines. A slot 20 that CreateGraphics() moved to binding
      // 2 is bound at 2 below.
      if (slot >= kMaxInputSlots || graphics_pipeline_->slot_binding[slot] == UINT32_MAX) continue;
      const VkBuffer buffer = VulkanNativeBuffer(views[i].buffer);
      if (buffer == VK_NULL_HANDLE) continue;
      const VkDeviceSize offset = views[i].offset;
      // A size of 0 stands for everything from the offset to the end of the buffer.
      const VkDeviceSize size = views[i].size != 0 ? views[i].size : VK_WHOLE_SIZE;
      // The stride is dynamic state and takes the place of the one in the pipeline. Without
      // inputSlots it is 0, which makes all vertices read the same element.
      const VkDeviceSize stride = inputSlots != nullptr ? inputSlots[i].stride : 0;
      vkCmdBindVertexBuffers2(cb, graphics_pipeline_->slot_binding[slot], 1, &buffer, &offset, &size, &stride);
    }
  }
  // The layouts are cast once here, not at every bind and push.
  void setGraphicsPipelineLayout(const RenderPipelineLayout* l) override {
    // The collected sets belong to the old layout, so they are bound before it is replaced. What
    // was remembered for binding again is dropped below for the same reason, and sets have to be
    // given anew after the layout.
    FlushSets();
    graphics_layout_ = dynamic_cast<const VulkanPipelineLayout*>(l);
    folded_graphics_ = {};
    direct_graphics_ = {};
  }
  // Needs no flush like the graphics side, as compute sets are bound at once or through the folded
  // set and are not collected.
  void setComputePipelineLayout(const RenderPipelineLayout* l) override {
    compute_layout_ = dynamic_cast<const VulkanPipelineLayout*>(l);
    folded_compute_ = {};
    direct_compute_ = {};
  }
  void setGraphicsDescriptorSet(RenderDescriptorSet* set, uint32_t index) override {
    BindSet(VK_PIPELINE_BIND_POINT_GRAPHICS, graphics_layout_, set, index, nullptr, 0);
  }
  void setGraphicsDescriptorSetDynamic(RenderDescriptorSet* set, uint32_t index, const uint32_t* offsets, uint32_t count) override {
    BindSet(VK_PIPELINE_BIND_POINT_GRAPHICS, graphics_layout_, set, index, offsets, count);
  }
  void setComputeDescriptorSet(RenderDescriptorSet* set, uint32_t index) override {
    BindSet(VK_PIPELINE_BIND_POINT_COMPUTE, compute_layout_, set, index, nullptr, 0);
  }
  void setGraphicsPushConstants(uint32_t range, const void* data, uint32_t offset, uint32_t size) override { Push(graphics_layout_, range, data, offset, size); }
  void setComputePushConstants(uint32_t range, const void* data, uint32_t offset, uint32_t size) override { Push(compute_layout_, range, data, offset, size); }

  // Does not open a rendering; the first draw or clear does, so barriers and copies can still come
  // in between.
  void setFramebuffer(const RenderFramebuffer* fb) override {
    EndRendering();
    framebuffer_ = dynamic_cast<const VulkanFramebuffer*>(fb);
  }
  void setViewports(const RenderViewport& v) override {
    VkViewport vp{v.x, v.y, v.width, v.height, v.minDepth, v.maxDepth};
    vkCmdSetViewport(cb, 0, 1, &vp);
  }
  void setScissors(const RenderRect& r) override {
    // Turns edges into a corner and a size: left 10, top 20, right 110 and bottom 70 give an
    // offset of 10, 20 and an extent of 100 by 50.
    VkRect2D rect{{r.left, r.top}, {static_cast<uint32_t>(r.right - r.left), static_cast<uint32_t>(r.bottom - r.top)}};
    vkCmdSetScissor(cb, 0, 1, &rect);
  }
  void setViewports(const RenderViewport* v, uint32_t count) override {
    // The pipelines are built with a single viewport, so entries after the first are not used.
    if (count != 0) setViewports(v[0]);
  }
  void setScissors(const RenderRect* r, uint32_t count) override {
    if (count != 0) setScissors(r[0]);
  }
  void setIndexBuffer(const RenderIndexBufferView* view) override {
    VkBuffer b = view ? NativeBuffer(view->buffer) : VK_NULL_HANDLE;
    if (b == VK_NULL_HANDLE) return;
    // A format other than R16_UINT is taken as 32-bit indices.
    vkCmdBindIndexBuffer(cb, b, view->offset, view->format == RenderFormat::R16_UINT ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
  }
  // The order counts: collected sets first, then the folded set, then versions that a write has
  // moved, so that the draw sees the newest version. BeginRendering() does nothing when a
  // rendering is already open.
  void drawInstanced(uint32_t vertices, uint32_t instances, uint32_t first_vertex, uint32_t first_instance) override {
    FlushSets();
    BindFolded(VK_PIPELINE_BIND_POINT_GRAPHICS);
    BindMoved(VK_PIPELINE_BIND_POINT_GRAPHICS);
    BeginRendering();
    vkCmdDraw(cb, vertices, instances, first_vertex, first_instance);
  }
  // Takes the same steps ahead of the draw as drawInstanced(), so a change to one belongs in the
  // other.
  void drawIndexedInstanced(uint32_t indices, uint32_t instances, uint32_t first_index, int32_t base_vertex, uint32_t first_instance) override {
    FlushSets();
    BindFolded(VK_PIPELINE_BIND_POINT_GRAPHICS);
    BindMoved(VK_PIPELINE_BIND_POINT_GRAPHICS);
    BeginRendering();
    vkCmdDrawIndexed(cb, indices, instances, first_index, base_vertex, first_instance);
  }
  // Leaves out FlushSets(), as the collected sets are graphics ones and can wait for the next
  // draw. The rendering is closed because Vulkan does not allow a dispatch inside it.
  void dispatch(uint32_t x, uint32_t y, uint32_t z) override {
    EndRendering();
    BindFolded(VK_PIPELINE_BIND_POINT_COMPUTE);
    BindMoved(VK_PIPELINE_BIND_POINT_COMPUTE);
    vkCmdDispatch(cb, x, y, z);
  }
  // Clears with vkCmdClearAttachments(), which works on the current framebuffer inside a
  // rendering, so the framebuffer has to be set first. An attachment index past its colour list is
  // ignored.
  void clearColor(uint32_t attachment, const float rgba[4], const RenderRect* rects, uint32_t count) override {
    if (!framebuffer_ || attachment >= framebuffer_->colors.size()) return;
    VkClearAttachment clear{};
    clear.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    clear.colorAttachment = attachment;
    std::memcpy(clear.clearValue.color.float32, rgba, 16);
    ClearRects(clear, rects, count);
  }
  void clearDepthStencil(bool clear_depth, bool clear_stencil, float depth, uint32_t stencil, const RenderRect* rects, uint32_t count) override {
    if (!framebuffer_ || !framebuffer_->depth) return;
    VkClearAttachment clear{};
    if (clear_depth) clear.aspectMask |= VK_IMAGE_ASPECT_DEPTH_BIT;
    // A stencil clear is dropped when the format has no stencil. If that leaves no aspect the call
    // ends below, as Vulkan does not take an empty mask.
    if (clear_stencil && HasStencil(framebuffer_->depth->desc.format)) clear.aspectMask |= VK_IMAGE_ASPECT_STENCIL_BIT;
    if (clear.aspectMask == 0) return;
    clear.clearValue.depthStencil = {depth, stencil};
    ClearRects(clear, rects, count);
  }
  void resetQueryPool(const RenderQueryPool* pool, uint32_t first, uint32_t count) override {
    // Vulkan forbids resetting queries inside a rendering. Timestamps may be written there, so
    // writeTimestamp() leaves it open.
    EndRendering();
    VkQueryPool p = NativeQueryPool(pool);
    if (p != VK_NULL_HANDLE) vkCmdResetQueryPool(cb, p, first, count);
  }
  void writeTimestamp(const RenderQueryPool* pool, uint32_t index) override {
    VkQueryPool p = NativeQueryPool(pool);
    // The bottom-of-pipe stage has the time taken once the commands before this one have finished.
    if (p != VK_NULL_HANDLE) vkCmdWriteTimestamp(cb, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, p, index);
  }

  VkCommandBuffer cb = VK_NULL_HANDLE;
  // Versions bound in this recording, repeats included. A submission stamps them with its number
  // and empties the list.
  std::vector<SetVersion*> bound_;

 private:
  // Takes one of three ways: a member of the folded set is attached and bound later, a graphics
  // set is collected for the next draw, and compute sets and sets with more than 32 dynamic
  // offsets go to Vulkan at once. The last two are also noted by index for BindMoved().
  void BindSet(VkPipelineBindPoint bp, const VulkanPipelineLayout* vl, RenderDescriptorSet* set, uint32_t index, const uint32_t* given,
               uint32_t given_count) {
    // Every set of this device is a Vulkan one (the class is final).
    auto* vs = static_cast<VulkanDescriptorSet*>(set);
    // A null set comes through the static_cast as null and is caught here.
    if (!vs || !vl || vl->layout == VK_NULL_HANDLE) return;
    if (index < vl->fold_count) {
      // The set fills its member of the folded set, which binds at the
      // next draw or dispatch, once every member is in place (a driver may
      // read a bound set's descriptors even when it is bound over).
      vl->folded->Attach(index, vs);
      (bp == VK_PIPELINE_BIND_POINT_GRAPHICS ? folded_graphics_ : folded_compute_).pending = vl;
      return;
    }
    SetVersion* v = vs->Bind();
    if (!v) return;
    // Noted at the bind so that executeCommandLists() can stamp the version with the number of the
    // submission that uses it.
    bound_.push_back(v);
    // One offset per dynamic constant buffer, in binding order; those not
    // given are 0. Binds are per draw: no heap for the usual few.
    const uint32_t n = vs->dynamic_count;
    uint32_t small[16];
    std::vector<uint32_t> large;
    uint32_t* offsets = small;
    if (n > 16) {
      large.resize(n);
      offsets = large.data();
    }
    // With three dynamic buffers and one given offset of 256 the result is 256, 0, 0. Offsets
    // given beyond the set's own number are not read.
    for (uint32_t i = 0; i < n; ++i) offsets[i] = i < given_count ? given[i] : 0;
    // The index is plume's; the number in the Vulkan layout can differ, since folded sets share
    // set 0.
    const uint32_t vk_index = vl->VulkanSet(index);
    DirectBinding& d = bp == VK_PIPELINE_BIND_POINT_GRAPHICS ? direct_graphics_ : direct_compute_;
    if (index < kMaxDirectSets) {
      // Kept in place: the record's storage is reused bind after bind.
      DirectSet& e = d.sets[index];
      // Compared first because copying a shared pointer changes its reference count, which binding
      // the same set again does not need.
      if (e.set != vs->alive) e.set = vs->alive;
      e.layout = vl;
      e.bound = v->set;
      e.offsets.assign(offsets, offsets + n);
    }
    if (bp == VK_PIPELINE_BIND_POINT_GRAPHICS && n <= PendingSets::kMaxOffsets) {
      // Consecutive graphics sets are bound together at the draw: a bind
      // recorded costs a driver a few heap allocations.
      PendingSets& p = pending_;
      // A set joins if it continues the run. With sets 1 and 2 collected, first is 1 and count is
      // 2, so set 3 joins, while set 2 again or set 5 has the run bound first and starts a new
      // one. Another layout, a ninth set or a thirty-third offset does the same.
      if (p.count != 0 && (p.layout != vl || vk_index != p.first + p.count || p.count == PendingSets::kMaxSets ||
                           p.offset_count + n > PendingSets::kMaxOffsets)) {
        FlushSets();
      }
      if (p.count == 0) {
        p.layout = vl;
        p.first = vk_index;
      }
      p.sets[p.count++] = v->set;
      // Offsets of the whole run form one flat list in set order, which is how
      // vkCmdBindDescriptorSets() reads them.
      for (uint32_t i = 0; i < n; ++i) p.offsets[p.offset_count++] = offsets[i];
      return;
    }
    vkCmdBindDescriptorSets(cb, bp, vl->layout, vk_index, 1, &v->set, n, n ? offsets : nullptr);
  }
  // The pending graphics sets as one bind; before the draw binds what a
  // write moved since (BindMoved), so the moved versions win.
  void FlushSets() {
    PendingSets& p = pending_;
    if (p.count == 0) return;
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p.layout->layout, p.first, p.count, p.sets, p.offset_count,
                            p.offset_count ? p.offsets : nullptr);
    // Zero counts are enough to empty the run; its layout and first number are written again when
    // the next set comes in.
    p.count = 0;
    p.offset_count = 0;
  }
  // A write to a set this list has bound moves the set to another version
  // (without update-after-bind a bound version is never written): the list
  // binds the new version, with the same layout and offsets, before it
  // draws or dispatches again, as if the write had reached the bound set.
  void BindMoved(VkPipelineBindPoint bp) {
    DirectBinding& d = bp == VK_PIPELINE_BIND_POINT_GRAPHICS ? direct_graphics_ : direct_compute_;
    const uint64_t moves = device_->set_moves.load(std::memory_order_relaxed);
    // The count covers the sets of the whole device. If it has not changed, no set has moved and
    // the loop is saved; if it has, the moved set may be one that this list does not use, and the
    // loop then binds nothing.
    if (d.moves == moves) return;
    d.moves = moves;
    for (uint32_t index = 0; index < kMaxDirectSets; ++index) {
      DirectSet& e = d.sets[index];
      VulkanDescriptorSet* vs = e.set ? *e.set : nullptr;
      // Passes over unused entries, entries whose set pointer has been cleared, and sets whose
      // current version is still the one bound.
      if (vs == nullptr || vs->versions.empty() || vs->versions[vs->current].set == e.bound) continue;
      SetVersion* v = vs->Bind();
      // The new version joins the old one in bound_, since draws recorded earlier still read the
      // old one.
      bound_.push_back(v);
      vkCmdBindDescriptorSets(cb, bp, e.layout->layout, e.layout->VulkanSet(index), 1, &v->set, static_cast<uint32_t>(e.offsets.size()),
                              e.offsets.data());
      e.bound = v->set;
    }
  }
  // Binds the folded set of the current layout when a member was bound
  // since, or when a write moved it to another version.
  void BindFolded(VkPipelineBindPoint bp) {
    FoldedBinding& f = bp == VK_PIPELINE_BIND_POINT_GRAPHICS ? folded_graphics_ : folded_compute_;
    // Null until a member is bound under the current layout. It is not cleared after the bind, so
    // later draws and dispatches ask again and pick up a version that a write has made current.
    if (f.pending == nullptr) return;
    SetVersion* v = f.pending->folded->Bind();
    if (v == nullptr) return;
    bound_.push_back(v);
    if (v->set == f.bound) return;
    // The folded set sits at set 0 of the layout and is bound without dynamic offsets.
    vkCmdBindDescriptorSets(cb, bp, f.pending->layout, 0, 1, &v->set, 0, nullptr);
    f.bound = v->set;
  }
  void Push(const VulkanPipelineLayout* layout, uint32_t range, const void* data, uint32_t offset, uint32_t size) {
    if (!layout || range >= layout->push_ranges.size()) return;
    const VkPushConstantRange& r = layout->push_ranges[range];
    // The offset counts from the start of the range, and a size of 0 stands for the size of the
    // range. In a range that starts at 16, offset 4 with size 8 writes bytes 20 to 27.
    vkCmdPushConstants(cb, layout->layout, r.stageFlags, r.offset + offset, size ? size : r.size, data);
  }
  // Rectangles clipped to the framebuffer (the clear must stay inside the
  // render area); none: all of it.
  void ClearRects(const VkClearAttachment& clear, const RenderRect* rects, uint32_t count) {
    std::vector<VkClearRect> out;
    const RenderRect whole{0, 0, static_cast<int32_t>(framebuffer_->width), static_cast<int32_t>(framebuffer_->height)};
    // A count of 0 clears everything even when a pointer is given, so a caller whose own list of
    // rectangles came out empty must skip the call.
    if (rects == nullptr || count == 0) {
      rects = &whole;
      count = 1;
    }
    for (uint32_t i = 0; i < count; ++i) {
      // In a framebuffer of 100 by 100, the rectangle -10, 20, 50, 200 becomes 0, 20, 50, 100, a
      // clear of 50 by 80 pixels.
      const int32_t l = std::max(rects[i].left, 0), t = std::max(rects[i].top, 0);
      const int32_t r = std::min(rects[i].right, whole.right), b = std::min(rects[i].bottom, whole.bottom);
      // Rectangles wholly outside the framebuffer come out with no width or height. They are left
      // out before the differences are cast to unsigned.
      if (r <= l || b <= t) continue;
      out.push_back({{{l, t}, {static_cast<uint32_t>(r - l), static_cast<uint32_t>(b - t)}}, 0, 1});
    }
    // Nothing is left after clipping, so no rendering is opened for it.
    if (out.empty()) return;
    BeginRendering();
    vkCmdClearAttachments(cb, 1, &clear, static_cast<uint32_t>(out.size()), out.data());
  }
  void CopyImage(const RenderTextureCopyLocation& dst, const RenderTextureCopyLocation& src, uint32_t x, uint32_t y, uint32_t z,
                 const RenderBox* box) {
    auto* d = dynamic_cast<const VulkanTexture*>(dst.texture);
    auto* s = dynamic_cast<const VulkanTexture*>(src.texture);
    if (!d || !s || d->image == VK_NULL_HANDLE || s->image == VK_NULL_HANDLE) return;
    const uint32_t dm = std::max(1u, d->desc.mipLevels), sm = std::max(1u, s->desc.mipLevels);
    const uint32_t src_level = src.subresourceIndex % sm;
    RenderBox b;
    if (box) {
      b = *box;
    } else {
      // Without a box the size of the source level is taken, with at least 1 in each direction:
      // 256 texels are 32 at level 3 and 1 at level 8. A smaller side whose shift reaches 0 is
      // also held at 1.
      b.right = static_cast<int32_t>(std::max(1u, s->desc.width >> src_level));
      b.bottom = static_cast<int32_t>(std::max(1u, s->desc.height >> src_level));
    }
    if (b.right <= b.left || b.bottom <= b.top || b.back <= b.front) return;
    VkImageCopy region{};
    const VkImageAspectFlags aspect = s->Aspect();
    const bool s3d = s->desc.dimension == RenderTextureDimension::TEXTURE_3D, d3d = d->desc.dimension == RenderTextureDimension::TEXTURE_3D;
    // A volume has no layers and its slices are picked by the z offset below; for other images the
    // layer comes out of the subresource index.
    region.srcSubresource = {aspect, src_level, s3d ? 0 : src.subresourceIndex / sm, 1};
    region.dstSubresource = {d->Aspect(), dst.subresourceIndex % dm, d3d ? 0 : dst.subresourceIndex / dm, 1};
    region.srcOffset = {b.left, b.top, s3d ? b.front : 0};
    region.dstOffset = {static_cast<int32_t>(x), static_cast<int32_t>(y), d3d ? static_cast<int32_t>(z) : 0};
    // Depth counts between two volumes. As soon as one side is layered, a single slice goes to or
    // from a single layer.
    region.extent = {static_cast<uint32_t>(b.right - b.left), static_cast<uint32_t>(b.bottom - b.top),
                     s3d && d3d ? static_cast<uint32_t>(b.back - b.front) : 1u};
    vkCmdCopyImage(cb, s->image, s->layout, d->image, d->layout, 1, &region);
  }
  // Opens a rendering when a draw or clear needs one. Attachments are loaded at the start and
  // stored at the end, so a rendering broken off for a copy or barrier goes on with its earlier
  // contents when it is opened again.
  void BeginRendering() {
    if (rendering_ || !framebuffer_) return;
    std::vector<VkRenderingAttachmentInfo> colors;
    for (size_t i = 0; i < framebuffer_->colors.size(); ++i) {
      VkRenderingAttachmentInfo a{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
      a.imageView = framebuffer_->color_views[i]->view;
      // States the layout without changing it: barriers() must have brought the texture into it
      // beforehand. The same holds for the depth layout below.
      a.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
      a.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
      a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
      colors.push_back(a);
    }
    VkRenderingAttachmentInfo depth{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    if (framebuffer_->depth) {
      depth.imageView = framebuffer_->depth_view->view;
      depth.imageLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
      depth.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
      depth.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    }
    VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
    info.renderArea = {{0, 0}, {framebuffer_->width, framebuffer_->height}};
    info.layerCount = 1;
    info.colorAttachmentCount = static_cast<uint32_t>(colors.size());
    info.pColorAttachments = colors.data();
    info.pDepthAttachment = framebuffer_->depth ? &depth : nullptr;
    // Depth and stencil share one view, so one attachment record serves both. A depth format
    // without stencil passes null here.
    info.pStencilAttachment = (framebuffer_->depth && HasStencil(framebuffer_->depth->desc.format)) ? &depth : nullptr;
    vkCmdBeginRendering(cb, &info);
    rendering_ = true;
  }
  // Does nothing when no rendering is open, so callers need not check. Methods call it ahead of
  // commands that Vulkan does not allow inside a rendering.
  void EndRendering() {
    if (!rendering_) return;
    vkCmdEndRendering(cb);
    rendering_ = false;
  }

  VulkanDevice* device_;
  VkCommandPool pool_ = VK_NULL_HANDLE;
  const VulkanFramebuffer* framebuffer_ = nullptr;
  bool rendering_ = false;
  const VulkanPipelineLayout* graphics_layout_ = nullptr;
  // The folded set of the current layouts: its layout once a member was
  // bound, and the version bound last.
  struct FoldedBinding {
    const VulkanPipelineLayout* pending = nullptr;
    VkDescriptorSet bound = VK_NULL_HANDLE;
  };
  // Kept apart because Vulkan holds separate bindings for the graphics and compute bind points.
  FoldedBinding folded_graphics_, folded_compute_;
  // The sets bound directly under the current layouts, by plume set index:
  // what BindMoved re-binds; `moves` is the device's count when last looked.
  static constexpr uint32_t kMaxDirectSets = 16;
  struct DirectSet {
    // Points to a pointer to the set: BindMoved() passes over the entry when either of the two is
    // null.
    std::shared_ptr<VulkanDescriptorSet*> set;
    const VulkanPipelineLayout* layout = nullptr;
    VkDescriptorSet bound = VK_NULL_HANDLE;
    std::vector<uint32_t> offsets;
  };
  struct DirectBinding {
    DirectSet sets[kMaxDirectSets];
    uint64_t moves = 0;
  };
  DirectBinding direct_graphics_, direct_compute_;
  // Borrowed, and null from begin() until a graphics pipeline is set.
  const VulkanPipeline* graphics_pipeline_ = nullptr;
  const VulkanPipelineLayout* compute_layout_ = nullptr;
  // Graphics sets bound since the last draw: one run of consecutive
  // Vulkan set numbers of one layout, with their dynamic offsets in order.
  struct PendingSets {
    // Fixed limits let the run live in plain arrays without heap use. BindSet() flushes before
    // either is passed, and a set with more than kMaxOffsets offsets does not enter the run.
    static constexpr uint32_t kMaxSets = 8, kMaxOffsets = 32;
    const VulkanPipelineLayout* layout = nullptr;
    uint32_t first = 0, count = 0, offset_count = 0;
    VkDescriptorSet sets[kMaxSets] = {};
    uint32_t offsets[kMaxOffsets] = {};
  };
  PendingSets pending_;
};

// ---------------------------------------------------------------- swap chain

VkSurfaceKHR CreateSurface(VkInstance instance, const RenderWindow& window);

// Comes to life in two steps: the constructor makes and checks the surface, and resize() makes the
// swap chain and wraps its images. The caller has to call resize() once itself, as needsResize()
// starts out false; until then isEmpty() is true and presenting or acquiring returns false.
class VulkanSwapChain final : public RenderSwapChain {
 public:
  VulkanSwapChain(VulkanDevice* device, const RenderSwapChainDesc& desc) : device_(device), desc_(desc) {
    surface_ = CreateSurface(device->instance, desc.renderWindow);
    if (surface_ == VK_NULL_HANDLE) return;
    VkBool32 supported = VK_FALSE;
    vkGetPhysicalDeviceSurfaceSupportKHR(device->physical, device->queue_family, surface_, &supported);
    if (!supported) {
      std::fprintf(stderr, "plume: the queue cannot present to this surface\n");
      // Leaves ok false, so createSwapChain() returns null; the destructor still frees the
      // surface.
      return;
    }
    ok = true;
  }
  ~VulkanSwapChain() override {
    // The image wrappers go first, then the swap chain and the surface last, as Vulkan wants a
    // surface to outlive its swap chain.
    Release();
    if (swapchain_ != VK_NULL_HANDLE) vkDestroySwapchainKHR(device_->device, swapchain_, nullptr);
    if (surface_ != VK_NULL_HANDLE) vkDestroySurfaceKHR(device_->instance, surface_, nullptr);
  }

  bool resize() override {
    if (!ok) return false;
    // Submitted work may still use the old images, which are dropped further down.
    vkDeviceWaitIdle(device_->device);
    VkSurfaceCapabilitiesKHR caps;
    VkResult res = vkGetPhysicalDeviceSurfaceCapabilitiesKHR(device_->physical, surface_, &caps);
    if (res != VK_SUCCESS) {
      PLUME_VK_FAIL("vkGetPhysicalDeviceSurfaceCapabilitiesKHR", res);
      return false;
    }
    VkExtent2D extent = caps.currentExtent;
    // UINT32_MAX is how Vulkan says that the surface takes its size from the swap chain, so a size
    // has to be chosen here.
    if (extent.width == UINT32_MAX) extent = {1280, 720};
    Release();
    width_ = extent.width;
    height_ = extent.height;
    // Returns with swapchain_ still holding the old handle, which the next resize() to a real size
    // passes on as oldSwapchain.
    if (width_ == 0 || height_ == 0) {
      // Minimised: no images until the window has a size again.
      return true;
    }
    // The surface decides the least image count; ask for at least that.
    uint32_t count = std::max(desc_.textureCount, caps.minImageCount);
    // A maxImageCount of 0 means no upper limit. Two wanted images with a minimum of 3 give 3;
    // five with a maximum of 4 give 4.
    if (caps.maxImageCount) count = std::min(count, caps.maxImageCount);
    VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    info.surface = surface_;
    info.minImageCount = count;
    info.imageFormat = ToVk(desc_.format);
    info.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    info.imageExtent = extent;
    info.imageArrayLayers = 1;
    info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.preTransform = caps.currentTransform;
    info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    info.presentMode = ChoosePresentMode();
    // Remembered because presentWaitsForRefresh() goes by the mode that was really chosen.
    present_mode_ = info.presentMode;
    info.clipped = VK_TRUE;
    VkSwapchainKHR old = swapchain_;
    info.oldSwapchain = old;
    res = vkCreateSwapchainKHR(device_->device, &info, nullptr, &swapchain_);
    // Vulkan retires the old swap chain when it is handed over, even if making the new one fails,
    // so it is destroyed in both cases and before the result is looked at.
    if (old != VK_NULL_HANDLE) vkDestroySwapchainKHR(device_->device, old, nullptr);
    if (res != VK_SUCCESS) {
      PLUME_VK_FAIL("vkCreateSwapchainKHR", res);
      swapchain_ = VK_NULL_HANDLE;
      return false;
    }
    uint32_t n = 0;
    // Asked twice, first for the number and then for the images. The driver may make more than
    // were asked for, so n and not count sizes the list.
    vkGetSwapchainImagesKHR(device_->device, swapchain_, &n, nullptr);
    std::vector<VkImage> images(n);
    vkGetSwapchainImagesKHR(device_->device, swapchain_, &n, images.data());
    RenderTextureDesc td = RenderTextureDesc::Texture2D(width_, height_, 1, desc_.format, RenderTextureFlag::RENDER_TARGET);
    for (VkImage image : images) textures_.push_back(std::make_unique<VulkanTexture>(device_, image, td));
    needs_resize_ = false;
    return true;
  }

  bool present(uint32_t index, RenderCommandSemaphore** waits, uint32_t wait_count) override {
    if (swapchain_ == VK_NULL_HANDLE) return false;
    std::vector<VkSemaphore> sems;
    for (uint32_t i = 0; i < wait_count; ++i) sems.push_back(NativeSemaphore(waits[i]));
    VkPresentInfoKHR info{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
    info.waitSemaphoreCount = static_cast<uint32_t>(sems.size());
    info.pWaitSemaphores = sems.data();
    info.swapchainCount = 1;
    info.pSwapchains = &swapchain_;
    info.pImageIndices = &index;
    VkResult res = vkQueuePresentKHR(device_->queue, &info);
    // Both results say that the swap chain no longer matches the surface. Suboptimal still
    // presents and returns true; out of date returns false but prints nothing, as it comes with
    // the ordinary resizing of a window.
    if (res == VK_ERROR_OUT_OF_DATE_KHR || res == VK_SUBOPTIMAL_KHR) needs_resize_ = true;
    if (res != VK_SUCCESS && res != VK_SUBOPTIMAL_KHR) {
      if (res != VK_ERROR_OUT_OF_DATE_KHR) PLUME_VK_FAIL("vkQueuePresentKHR", res);
      return false;
    }
    return true;
  }
  bool acquireTexture(RenderCommandSemaphore* signal, uint32_t* index) override {
    if (swapchain_ == VK_NULL_HANDLE) return false;
    // Waits for an image without a time limit. The index can be used at once, but the image is
    // ready when the semaphore is signalled, so the first work on it has to wait for that. If the
    // swap chain is out of date, no image was taken and the semaphore will not be signalled.
    VkResult res = vkAcquireNextImageKHR(device_->device, swapchain_, UINT64_MAX, NativeSemaphore(signal), VK_NULL_HANDLE, index);
    if (res == VK_ERROR_OUT_OF_DATE_KHR || res == VK_SUBOPTIMAL_KHR) needs_resize_ = true;
    if (res != VK_SUCCESS && res != VK_SUBOPTIMAL_KHR) {
      if (res != VK_ERROR_OUT_OF_DATE_KHR) PLUME_VK_FAIL("vkAcquireNextImageKHR", res);
      return false;
    }
    return true;
  }
  bool needsResize() const override { return needs_resize_; }
  void setVsyncEnabled(bool enabled) override {
    // The present mode is fixed when the swap chain is made, so a change asks for a resize() and
    // has no effect before it.
    if (enabled != vsync_enabled_) needs_resize_ = true;
    vsync_enabled_ = enabled;
  }
  // Goes by the mode in use and not by the vsync switch: with vsync off the choice can still fall
  // back to FIFO, which waits.
  bool presentWaitsForRefresh() const override { return present_mode_ == VK_PRESENT_MODE_FIFO_KHR; }
  uint32_t getWidth() const override { return width_; }
  uint32_t getHeight() const override { return height_; }
  RenderTexture* getTexture(uint32_t i) override { return i < textures_.size() ? textures_[i].get() : nullptr; }
  uint32_t getTextureCount() const override { return static_cast<uint32_t>(textures_.size()); }
  bool isEmpty() const override { return textures_.empty(); }

  bool ok = false;

 private:
  // Drops the image wrappers and leaves the swap chain handle alone, as resize() still needs it.
  void Release() { textures_.clear(); }
  VulkanDevice* device_;
  RenderSwapChainDesc desc_;
  VkSurfaceKHR surface_ = VK_NULL_HANDLE;
  VkSwapchainKHR swapchain_ = VK_NULL_HANDLE;
  std::vector<std::unique_ptr<VulkanTexture>> textures_;
  uint32_t width_ = 0, height_ = 0;
  bool needs_resize_ = false;
  VkPresentModeKHR present_mode_ = VK_PRESENT_MODE_FIFO_KHR;

  // FIFO is the one mode every surface has; with vsync off take immediate,
  // else mailbox, where offered.
  VkPresentModeKHR ChoosePresentMode() const {
    if (vsync_enabled_) return VK_PRESENT_MODE_FIFO_KHR;
    uint32_t n = 0;
    vkGetPhysicalDeviceSurfacePresentModesKHR(device_->physical, surface_, &n, nullptr);
    std::vector<VkPresentModeKHR> modes(n);
    vkGetPhysicalDeviceSurfacePresentModesKHR(device_->physical, surface_, &n, modes.data());
    // The outer loop runs over the wishes and not over the driver's list, so immediate wins
    // wherever it is offered, whatever order the driver uses.
    for (VkPresentModeKHR want : {VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_MAILBOX_KHR}) {
      for (VkPresentModeKHR m : modes) {
        if (m == want) return m;
      }
    }
    return VK_PRESENT_MODE_FIFO_KHR;
  }
};

// ---------------------------------------------------------------- queue

class VulkanQueue final : public RenderCommandQueue {
 public:
  explicit VulkanQueue(VulkanDevice* device) : device_(device) {}
  std::unique_ptr<RenderCommandList> createCommandList() override {
    auto l = std::make_unique<VulkanCommandList>(device_);
    // A list without a command buffer could record nothing, so the caller gets null in its place.
    if (l->cb == VK_NULL_HANDLE) return nullptr;
    return l;
  }
  std::unique_ptr<RenderSwapChain> createSwapChain(const RenderSwapChainDesc& desc) override {
    // The swap chain functions belong to a device extension and cannot be called when it is off.
    if (!device_->swapchain_extension) return nullptr;
    auto s = std::make_unique<VulkanSwapChain>(device_, desc);
    if (!s->ok) return nullptr;
    return s;
  }
  // Sends the lists as one batch under a new number. The number goes to the versions that the
  // lists have bound and to the fence, so that a finished wait tells which versions the GPU is
  // done with.
  void executeCommandLists(const RenderCommandList** lists, uint32_t count, RenderCommandSemaphore** waits, uint32_t wait_count,
                           RenderCommandSemaphore** signals, uint32_t signal_count, RenderCommandFence* fence) override {
    std::vector<VkCommandBuffer> cbs;
    uint64_t serial;
    {
      std::lock_guard<std::mutex> lock(device_->serial_mutex);
      // Raised before it is read, so a submission's number is at least 1 and 0 stays free for
      // versions that no submission uses.
      serial = ++device_->submitted_serial;
    }
    for (uint32_t i = 0; i < count; ++i) {
      auto* l = const_cast<VulkanCommandList*>(dynamic_cast<const VulkanCommandList*>(lists[i]));
      if (!l) continue;
      cbs.push_back(l->cb);
      // Replaces the mark of a version without a submission. Emptying bound_ right after keeps the
      // next begin() from touching these versions.
      for (SetVersion* v : l->bound_) v->last_use = serial;
      l->bound_.clear();
    }
    std::vector<VkSemaphore> wait_sems, signal_sems;
    std::vector<VkPipelineStageFlags> stages;
    for (uint32_t i = 0; i < wait_count; ++i) {
      wait_sems.push_back(NativeSemaphore(waits[i]));
      // One mask per semaphore, as Vulkan reads both arrays by the same index. Naming all stages
      // holds back the whole batch until the semaphore is signalled.
      stages.push_back(VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);
    }
    for (uint32_t i = 0; i < signal_count; ++i) signal_sems.push_back(NativeSemaphore(signals[i]));
    VkSubmitInfo info{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    info.waitSemaphoreCount = static_cast<uint32_t>(wait_sems.size());
    info.pWaitSemaphores = wait_sems.data();
    info.pWaitDstStageMask = stages.data();
    info.commandBufferCount = static_cast<uint32_t>(cbs.size());
    info.pCommandBuffers = cbs.data();
    info.signalSemaphoreCount = static_cast<uint32_t>(signal_sems.size());
    info.pSignalSemaphores = signal_sems.data();
    VulkanFence* vf = nullptr;
    VkFence f = NativeFence(fence, &vf);
    // The fence remembers which submission it stands for; waitForCommandFence() turns that into
    // completed_serial.
    if (vf) vf->serial = serial;
    VkResult res = vkQueueSubmit(device_->queue, 1, &info, f);
    if (res != VK_SUCCESS) PLUME_VK_FAIL("vkQueueSubmit", res);
  }
  void waitForCommandFence(RenderCommandFence* fence) override {
    VulkanFence* vf = nullptr;
    VkFence f = NativeFence(fence, &vf);
    if (f == VK_NULL_HANDLE) return;
    VkResult res = vkWaitForFences(device_->device, 1, &f, VK_TRUE, UINT64_MAX);
    if (res != VK_SUCCESS) {
      PLUME_VK_FAIL("vkWaitForFences", res);
      return;
    }
    // Makes the fence ready for the next submission. It also limits the caller to one wait per
    // submission, as a second would block on a fence that nothing signals.
    vkResetFences(device_->device, 1, &f);
    // The max below keeps the number from going back when fences are waited for out of order:
    // after a wait for submission 7, one for submission 5 leaves it at 7.
    std::lock_guard<std::mutex> lock(device_->serial_mutex);
    // Submissions complete in order on the one queue.
    device_->completed_serial = std::max(device_->completed_serial, vf->serial);
  }

 private:
  VulkanDevice* device_;
};

std::unique_ptr<RenderCommandQueue> CreateQueue(VulkanDevice* device) { return std::make_unique<VulkanQueue>(device); }

}  // namespace plume::vk

namespace plume {
// A null pointer and a list of another backend both come out of the dynamic_cast as null.
VkCommandBuffer VulkanNativeCommandBuffer(const RenderCommandList* list) {
  auto* l = dynamic_cast<const vk::VulkanCommandList*>(list);
  return l ? l->cb : VK_NULL_HANDLE;
}
// Lets a caller tell whether a graphics pipeline is usable, since CreateGraphics() returns an
// object even when its Vulkan handle is null.
VkPipeline VulkanNativePipeline(const RenderPipeline* pipeline) {
  auto* p = dynamic_cast<const vk::VulkanPipeline*>(pipeline);
  return p ? p->pipeline : VK_NULL_HANDLE;
}
}  // namespace plume
