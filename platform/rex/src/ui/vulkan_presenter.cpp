// Stand-in for the recompilation kit's own GPU path: a Vulkan presenter
// that clears the window to black and draws the dialog layer over it.
#include <SDL.h>
#include <SDL_vulkan.h>
#include <vulkan/vulkan.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "rex/kit_flags.h"
#include "rex/logging.h"
#include "rex/presenter.h"
#include "rex/ui/window.h"
#include "rex_presenter_fs.h"
#include "rex_presenter_vs.h"

namespace rex {
namespace {

// present_vsync on: FIFO, which every surface has. Off: frames at once
// (immediate, else mailbox), falling back to FIFO.
VkPresentModeKHR ChoosePresentMode(VkPhysicalDevice gpu, VkSurfaceKHR surface, bool vsync) {
  if (vsync) return VK_PRESENT_MODE_FIFO_KHR;
  uint32_t count = 0;
  vkGetPhysicalDeviceSurfacePresentModesKHR(gpu, surface, &count, nullptr);
  std::vector<VkPresentModeKHR> modes(count);
  // The first call only asks for the count. If the surface reports no modes, the list stays empty
  // and the search below ends at FIFO.
  if (count != 0) vkGetPhysicalDeviceSurfacePresentModesKHR(gpu, surface, &count, modes.data());
  for (VkPresentModeKHR want : {VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_MAILBOX_KHR}) {
    if (std::find(modes.begin(), modes.end(), want) != modes.end()) return want;
  }
  return VK_PRESENT_MODE_FIFO_KHR;
}

// Number of frame slots. Each has its own command buffer, fence, semaphores and geometry buffers,
// so one can be written while the GPU still reads the other. It is unrelated to the number of
// swapchain images.
constexpr uint32_t kFrames = 2;

// Gives the plain result number, for example "vkCreateDevice failed (VkResult -3)".
std::string VkText(const char* what, VkResult r) {
  return std::string(what) + " failed (VkResult " + std::to_string(static_cast<int>(r)) + ")";
}

class VulkanPresenter;

// A sampled image with the descriptor set that binds it. The destructor hands the handles back to
// the presenter, which must therefore outlive its textures. Handles stay null until CreateTexture
// reaches them, so a texture abandoned half way can be destroyed too.
class VulkanTexture : public ui::ImmediateTexture {
 public:
  VulkanTexture(VulkanPresenter* owner, uint32_t w, uint32_t h) : ImmediateTexture(w, h), owner(owner) {}
  ~VulkanTexture() override;
  VulkanPresenter* owner;
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  VkSampler sampler = VK_NULL_HANDLE;
  VkDescriptorSet set = VK_NULL_HANDLE;
};

// A host-visible buffer that stays mapped for as long as it exists. A size of 0 means nothing is
// allocated. There is no destructor, so the holder has to call FreeBuffer.
struct Buffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  void* mapped = nullptr;
  VkDeviceSize size = 0;
};

// Records UI draws on the CPU and sends them to the GPU later. Begin, BeginDrawBatch, Draw and End
// only fill pass_; Present uploads it and draws it over a cleared image. Nothing here takes a
// lock, and queue, command pool and pass are shared by the methods, so calls must not overlap.
class VulkanPresenter final : public Presenter {
 public:
  // Only stores the window. Init has to succeed before textures are made or frames presented.
  explicit VulkanPresenter(ui::Window* window) : window_(window) {}
  ~VulkanPresenter() override;

  bool Init(std::string* error);

  std::unique_ptr<ui::ImmediateTexture> CreateTexture(uint32_t width, uint32_t height,
                                                      ui::ImmediateTextureFilter filter, bool repeat,
                                                      const uint8_t* data) override;
  void Begin(ui::UIDrawContext& context, float w, float h) override {
    ImmediateDrawer::Begin(context, w, h);
    // Starts from nothing, so a pass that was not presented yet is dropped: of two passes before
    // one Present, the later is shown.
    pass_ = Pass{};
    // Clip space is 2 units wide, so the UI size is mapped onto 2: with w 1280, x 640 scales to 1.
    // Present pushes the offsets next to these factors.
    pass_.scale[0] = 2.0f / w;
    pass_.scale[1] = -2.0f / h;
    // Scissors are stored in pixels of this target. Present needs its size in case the window's
    // images have another one by then.
    pass_.target_w = float(context.render_target_width);
    pass_.target_h = float(context.render_target_height);
    recording_ = true;
  }
  void BeginDrawBatch(const ui::ImmediateDrawBatch& batch) override;
  void Draw(const ui::ImmediateDraw& draw) override;
  void EndDrawBatch() override {}
  void End() override {
    recording_ = false;
    has_pass_ = true;
    ImmediateDrawer::End();
  }

  bool Present() override;
  uint64_t presented_frames() const override { return presented_; }

  void DestroyTexture(VulkanTexture* t);

 private:
  // One recorded draw. The offsets count from the start of the whole pass, not of its batch, and a
  // null texture stands for white_.
  struct DrawCall {
    uint32_t first_index, count, base_vertex;
    bool indexed;
    VkRect2D scissor;
    VulkanTexture* texture;
  };
  // Everything recorded between Begin and End. The batches are joined into one vertex and one
  // index array, so a frame needs a single buffer of each kind. batch_vertex and batch_index mark
  // where the current batch starts in them.
  struct Pass {
    float scale[2] = {0, 0};
    float target_w = 0, target_h = 0;
    std::vector<ui::ImmediateVertex> vertices;
    std::vector<uint16_t> indices;
    std::vector<DrawCall> draws;
    uint32_t batch_vertex = 0, batch_index = 0;
    bool batch_indexed = false;
  };

  // Also returns true when the window has no area; swapchain_ may then still be null, so callers
  // test it separately.
  bool CreateSwapchain(std::string* error);
  void DestroySwapchain();
  bool CreatePipeline(std::string* error);
  uint32_t FindMemory(uint32_t bits, VkMemoryPropertyFlags props) const;
  bool MakeBuffer(VkDeviceSize size, VkBufferUsageFlags usage, Buffer* out);
  void FreeBuffer(Buffer& b);
  bool Upload(Buffer& b, const void* data, VkDeviceSize size, VkBufferUsageFlags usage);

  ui::Window* window_;
  VkInstance instance_ = VK_NULL_HANDLE;
  VkSurfaceKHR surface_ = VK_NULL_HANDLE;
  VkPhysicalDevice gpu_ = VK_NULL_HANDLE;
  VkDevice device_ = VK_NULL_HANDLE;
  uint32_t queue_family_ = 0;
  VkQueue queue_ = VK_NULL_HANDLE;
  VkCommandPool pool_ = VK_NULL_HANDLE;
  VkSwapchainKHR swapchain_ = VK_NULL_HANDLE;
  // Chosen once in Init. The render pass, the swapchain and its views must all use this same
  // format, so it can't change without rebuilding the pipeline.
  VkFormat format_ = VK_FORMAT_B8G8R8A8_UNORM;
  VkExtent2D extent_{};
  std::vector<VkImage> images_;
  std::vector<VkImageView> views_;
  std::vector<VkFramebuffer> framebuffers_;
  VkRenderPass render_pass_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
  VkDescriptorPool descriptor_pool_ = VK_NULL_HANDLE;
  VkPipelineLayout layout_ = VK_NULL_HANDLE;
  VkPipeline pipeline_ = VK_NULL_HANDLE;
  VkCommandBuffer cmd_[kFrames] = {};
  // Signalled when the GPU has finished a slot's commands; Present waits on it before it reuses
  // anything of that slot.
  VkFence fence_[kFrames] = {};
  // Signalled when the acquired image may be written; the submitted drawing waits on it.
  VkSemaphore acquired_[kFrames] = {};
  // Signalled when the drawing is done; presentation waits on it.
  VkSemaphore rendered_[kFrames] = {};
  Buffer vertex_[kFrames], index_[kFrames];
  // Index of the slot in use, 0 or 1. The swapchain image index comes from the acquire call and
  // may differ.
  uint32_t frame_ = 0;
  // Asks the next Present to rebuild the swapchain before it draws.
  bool swapchain_dirty_ = false;
  // One white pixel bound for draws without a texture, so that a single pipeline and descriptor
  // layout serve both cases.
  std::unique_ptr<ui::ImmediateTexture> white_;
  Pass pass_;
  bool recording_ = false;
  bool has_pass_ = false;
  uint64_t presented_ = 0;
};

VulkanTexture::~VulkanTexture() { owner->DestroyTexture(this); }

VulkanPresenter::~VulkanPresenter() {
  // The last frames may still be running, and nothing they use may be destroyed before they end.
  if (device_ != VK_NULL_HANDLE) vkDeviceWaitIdle(device_);
  // The texture's destructor calls DestroyTexture, which needs the device and the descriptor pool,
  // so it goes before both.
  white_.reset();
  if (device_ != VK_NULL_HANDLE) {
    for (uint32_t i = 0; i < kFrames; ++i) {
      FreeBuffer(vertex_[i]);
      FreeBuffer(index_[i]);
      // Vulkan's destroy calls ignore null handles, so this also clears up after an Init that
      // stopped part way.
      vkDestroyFence(device_, fence_[i], nullptr);
      vkDestroySemaphore(device_, acquired_[i], nullptr);
      vkDestroySemaphore(device_, rendered_[i], nullptr);
    }
    DestroySwapchain();
    vkDestroyPipeline(device_, pipeline_, nullptr);
    vkDestroyPipelineLayout(device_, layout_, nullptr);
    vkDestroyDescriptorPool(device_, descriptor_pool_, nullptr);
    vkDestroyDescriptorSetLayout(device_, set_layout_, nullptr);
    vkDestroyRenderPass(device_, render_pass_, nullptr);
    vkDestroyCommandPool(device_, pool_, nullptr);
    vkDestroyDevice(device_, nullptr);
  }
  // The surface belongs to the instance and has to go before it, but after the swapchain made from
  // it.
  if (surface_ != VK_NULL_HANDLE) vkDestroySurfaceKHR(instance_, surface_, nullptr);
  if (instance_ != VK_NULL_HANDLE) vkDestroyInstance(instance_, nullptr);
}

bool VulkanPresenter::Init(std::string* error) {
  SDL_Window* sdl = window_ != nullptr ? window_->sdl_window() : nullptr;
  // The comma expression stores the message and returns false. The pointer is written without a
  // test, so error must not be null; Presenter::Create passes a local string.
  if (sdl == nullptr) return (*error = "no window"), false;
  unsigned count = 0;
  if (!SDL_Vulkan_GetInstanceExtensions(sdl, &count, nullptr)) {
    return (*error = std::string("SDL has no Vulkan: ") + SDL_GetError()), false;
  }
  std::vector<const char*> exts(count);
  SDL_Vulkan_GetInstanceExtensions(sdl, &count, exts.data());
  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.pApplicationName = "rex presenter";
  app.apiVersion = VK_API_VERSION_1_1;
  VkInstanceCreateInfo ici{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  ici.pApplicationInfo = &app;
  ici.enabledExtensionCount = count;
  ici.ppEnabledExtensionNames = exts.data();
  VkResult r = vkCreateInstance(&ici, nullptr, &instance_);
  if (r != VK_SUCCESS) return (*error = VkText("vkCreateInstance", r)), false;
  // The surface is needed before a device can be chosen, because presentation support is asked for
  // each queue family and surface together.
  if (!SDL_Vulkan_CreateSurface(sdl, instance_, &surface_)) {
    return (*error = std::string("window surface: ") + SDL_GetError()), false;
  }
  uint32_t ngpu = 0;
  vkEnumeratePhysicalDevices(instance_, &ngpu, nullptr);
  std::vector<VkPhysicalDevice> gpus(ngpu);
  vkEnumeratePhysicalDevices(instance_, &ngpu, gpus.data());
  for (VkPhysicalDevice g : gpus) {
    uint32_t nq = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(g, &nq, nullptr);
    std::vector<VkQueueFamilyProperties> qs(nq);
    vkGetPhysicalDeviceQueueFamilyProperties(g, &nq, qs.data());
    for (uint32_t i = 0; i < nq && gpu_ == VK_NULL_HANDLE; ++i) {
      VkBool32 present = VK_FALSE;
      vkGetPhysicalDeviceSurfaceSupportKHR(g, i, surface_, &present);
      // Wants one family that can both draw and present, so a single queue does all the work and
      // images need no ownership transfer. The first match in enumeration order wins; devices
      // aren't ranked by speed.
      if ((qs[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) && present) gpu_ = g, queue_family_ = i;
    }
    if (gpu_ != VK_NULL_HANDLE) break;
  }
  if (gpu_ == VK_NULL_HANDLE) return (*error = "no Vulkan device can present to the window"), false;
  float prio = 1.0f;
  VkDeviceQueueCreateInfo qci{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  qci.queueFamilyIndex = queue_family_;
  qci.queueCount = 1;
  qci.pQueuePriorities = &prio;
  const char* dev_exts[] = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
  VkDeviceCreateInfo dci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  dci.queueCreateInfoCount = 1;
  dci.pQueueCreateInfos = &qci;
  dci.enabledExtensionCount = 1;
  dci.ppEnabledExtensionNames = dev_exts;
  r = vkCreateDevice(gpu_, &dci, nullptr, &device_);
  if (r != VK_SUCCESS) return (*error = VkText("vkCreateDevice", r)), false;
  vkGetDeviceQueue(device_, queue_family_, 0, &queue_);
  VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  // Allows Present to reset the command buffer of one slot while the other slot's is still in use.
  pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pci.queueFamilyIndex = queue_family_;
  vkCreateCommandPool(device_, &pci, nullptr, &pool_);
  VkCommandBufferAllocateInfo cai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  cai.commandPool = pool_;
  cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  cai.commandBufferCount = kFrames;
  vkAllocateCommandBuffers(device_, &cai, cmd_);
  for (uint32_t i = 0; i < kFrames; ++i) {
    VkFenceCreateInfo fci{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    // Present waits on the fence before its first submission. Created unsignalled, the fence would
    // make that wait last for ever.
    fci.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    vkCreateFence(device_, &fci, nullptr, &fence_[i]);
    VkSemaphoreCreateInfo sci{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    vkCreateSemaphore(device_, &sci, nullptr, &acquired_[i]);
    vkCreateSemaphore(device_, &sci, nullptr, &rendered_[i]);
  }
  // The surface format decides the render pass, so it comes first.
  uint32_t nf = 0;
  vkGetPhysicalDeviceSurfaceFormatsKHR(gpu_, surface_, &nf, nullptr);
  std::vector<VkSurfaceFormatKHR> formats(nf);
  vkGetPhysicalDeviceSurfaceFormatsKHR(gpu_, surface_, &nf, formats.data());
  if (formats.empty()) return (*error = "the window surface offers no format"), false;
  // Falls back to the first format offered. The loop prefers plain 8-bit UNORM, which stores
  // colours as they are written, where an sRGB format would convert them.
  format_ = formats[0].format;
  for (const auto& f : formats) {
    if (f.format == VK_FORMAT_B8G8R8A8_UNORM || f.format == VK_FORMAT_R8G8B8A8_UNORM) {
      format_ = f.format;
      break;
    }
  }
  if (!CreatePipeline(error)) return false;
  if (!CreateSwapchain(error)) return false;
  static const uint8_t kWhite[4] = {255, 255, 255, 255};
  // Comes last because CreateTexture uses the command pool, the queue, the descriptor pool and the
  // set layout.
  white_ = CreateTexture(1, 1, ui::ImmediateTextureFilter::kNearest, false, kWhite);
  if (!white_) return (*error = "white texture could not be made"), false;
  return true;
}

// Builds the render pass, the descriptor objects and the one pipeline. They depend on format_ but
// not on the window's size, so a resize rebuilds only the swapchain.
bool VulkanPresenter::CreatePipeline(std::string* error) {
  VkAttachmentDescription color{};
  color.format = format_;
  color.samples = VK_SAMPLE_COUNT_1_BIT;
  color.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  color.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  color.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  // The old contents of the image aren't needed, as it is cleared at the start of the pass.
  color.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  // The render pass itself moves the image to the layout that presentation requires, so Present
  // records no barrier for it.
  color.finalLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
  VkAttachmentReference ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkSubpassDescription sub{};
  sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  sub.colorAttachmentCount = 1;
  sub.pColorAttachments = &ref;
  // Makes the layout change wait for the colour output stage, the one at which the submission
  // waits for the acquired image. Without this the change could run before the image is ready.
  VkSubpassDependency dep{};
  dep.srcSubpass = VK_SUBPASS_EXTERNAL;
  dep.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  dep.dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  dep.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  VkRenderPassCreateInfo rpi{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
  rpi.attachmentCount = 1;
  rpi.pAttachments = &color;
  rpi.subpassCount = 1;
  rpi.pSubpasses = &sub;
  rpi.dependencyCount = 1;
  rpi.pDependencies = &dep;
  VkResult r = vkCreateRenderPass(device_, &rpi, nullptr, &render_pass_);
  if (r != VK_SUCCESS) return (*error = VkText("vkCreateRenderPass", r)), false;

  VkDescriptorSetLayoutBinding b{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                                 VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
  VkDescriptorSetLayoutCreateInfo dli{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  dli.bindingCount = 1;
  dli.pBindings = &b;
  vkCreateDescriptorSetLayout(device_, &dli, nullptr, &set_layout_);
  // At most 256 textures can hold a descriptor set at once, white_ among them. When the pool is
  // full, CreateTexture returns null.
  VkDescriptorPoolSize ps{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 256};
  VkDescriptorPoolCreateInfo dpi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  // Lets DestroyTexture give back single sets; otherwise they could only be released by resetting
  // the whole pool.
  dpi.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
  dpi.maxSets = 256;
  dpi.poolSizeCount = 1;
  dpi.pPoolSizes = &ps;
  vkCreateDescriptorPool(device_, &dpi, nullptr, &descriptor_pool_);
  // 16 bytes are the four floats that Present pushes: two scale factors and two offsets. Both
  // places have to change together.
  VkPushConstantRange pcr{VK_SHADER_STAGE_VERTEX_BIT, 0, 16};
  VkPipelineLayoutCreateInfo pli{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  pli.setLayoutCount = 1;
  pli.pSetLayouts = &set_layout_;
  pli.pushConstantRangeCount = 1;
  pli.pPushConstantRanges = &pcr;
  vkCreatePipelineLayout(device_, &pli, nullptr, &layout_);

  auto module = [&](const uint32_t* code, size_t size) {
    VkShaderModuleCreateInfo mi{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    mi.codeSize = size;
    mi.pCode = code;
    VkShaderModule m = VK_NULL_HANDLE;
    vkCreateShaderModule(device_, &mi, nullptr, &m);
    return m;
  };
  VkShaderModule vs = module(rex_presenter_vs, sizeof(rex_presenter_vs));
  VkShaderModule fs = module(rex_presenter_fs, sizeof(rex_presenter_fs));
  VkPipelineShaderStageCreateInfo stages[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                               {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = vs;
  stages[0].pName = "main";
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = fs;
  stages[1].pName = "main";
  VkVertexInputBindingDescription vb{0, sizeof(ui::ImmediateVertex), VK_VERTEX_INPUT_RATE_VERTEX};
  // Two floats at 0, two floats at 8 and four colour bytes at 16 make 20 bytes. This must agree
  // with the layout of ImmediateVertex and with the inputs of the vertex shader.
  VkVertexInputAttributeDescription va[3] = {{0, 0, VK_FORMAT_R32G32_SFLOAT, 0},
                                             {1, 0, VK_FORMAT_R32G32_SFLOAT, 8},
                                             {2, 0, VK_FORMAT_R8G8B8A8_UNORM, 16}};
  VkPipelineVertexInputStateCreateInfo vi{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  vi.vertexBindingDescriptionCount = 1;
  vi.pVertexBindingDescriptions = &vb;
  vi.vertexAttributeDescriptionCount = 3;
  vi.pVertexAttributeDescriptions = va;
  VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  // Only the counts are fixed here; the rectangles are dynamic state and are set while recording.
  vp.viewportCount = 1;
  vp.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  rs.polygonMode = VK_POLYGON_MODE_FILL;
  // Triangles are drawn whichever way they wind.
  rs.cullMode = VK_CULL_MODE_NONE;
  rs.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  VkPipelineColorBlendAttachmentState ba{};
  ba.blendEnable = VK_TRUE;
  // Colour is weighted by its own alpha: white at alpha 0.25 over black gives 0.25.
  ba.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
  ba.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
  ba.colorBlendOp = VK_BLEND_OP_ADD;
  // Alpha adds up instead, so an opaque target stays opaque: 0.25 + 1 * 0.75 = 1.
  ba.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
  ba.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
  ba.alphaBlendOp = VK_BLEND_OP_ADD;
  ba.colorWriteMask = 0xF;
  VkPipelineColorBlendStateCreateInfo cb{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  cb.attachmentCount = 1;
  cb.pAttachments = &ba;
  VkDynamicState dyn[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  VkPipelineDynamicStateCreateInfo ds{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  ds.dynamicStateCount = 2;
  ds.pDynamicStates = dyn;
  VkGraphicsPipelineCreateInfo gpi{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  gpi.stageCount = 2;
  gpi.pStages = stages;
  gpi.pVertexInputState = &vi;
  gpi.pInputAssemblyState = &ia;
  gpi.pViewportState = &vp;
  gpi.pRasterizationState = &rs;
  gpi.pMultisampleState = &ms;
  gpi.pColorBlendState = &cb;
  gpi.pDynamicState = &ds;
  gpi.layout = layout_;
  gpi.renderPass = render_pass_;
  r = vkCreateGraphicsPipelines(device_, VK_NULL_HANDLE, 1, &gpi, nullptr, &pipeline_);
  // Modules are needed only while the pipeline is being created. Destroying them before the result
  // is tested covers both outcomes.
  vkDestroyShaderModule(device_, vs, nullptr);
  vkDestroyShaderModule(device_, fs, nullptr);
  if (r != VK_SUCCESS) return (*error = VkText("vkCreateGraphicsPipelines", r)), false;
  return true;
}

// Replaces the swapchain with one of the current window size. The old views and framebuffers are
// destroyed on the way, so the GPU must be idle; Present waits for that before it calls.
bool VulkanPresenter::CreateSwapchain(std::string* error) {
  VkSurfaceCapabilitiesKHR caps{};
  vkGetPhysicalDeviceSurfaceCapabilitiesKHR(gpu_, surface_, &caps);
  VkExtent2D extent = caps.currentExtent;
  // In Vulkan this value means that the surface has no size of its own and takes that of the
  // swapchain. The window's pixel size is used then, at least 1 by 1.
  if (extent.width == 0xFFFFFFFFu) {
    extent = {std::max(1u, window_->GetPixelWidth()), std::max(1u, window_->GetPixelHeight())};
  }
  if (extent.width == 0 || extent.height == 0) {
    swapchain_dirty_ = true;  // minimised: try again later
    return true;
  }
  // Asks for two images, or more if the surface needs them. A maximum of 0 means no limit: minimum
  // 3 and maximum 0 give 3, while a maximum of 1 gives 1.
  uint32_t image_count = std::max(2u, caps.minImageCount);
  if (caps.maxImageCount != 0) image_count = std::min(image_count, caps.maxImageCount);
  VkSwapchainCreateInfoKHR sci{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
  sci.surface = surface_;
  sci.minImageCount = image_count;
  sci.imageFormat = format_;
  sci.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  sci.imageExtent = extent;
  sci.imageArrayLayers = 1;
  sci.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  sci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  sci.preTransform = caps.currentTransform;
  sci.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  // The setting is read only here, so a change to it takes effect at the next rebuild.
  sci.presentMode = ChoosePresentMode(gpu_, surface_, flags::present_vsync());
  sci.clipped = VK_TRUE;
  // The old swapchain is handed over to be replaced, so it has to exist until the create call
  // returns. It is destroyed right after that.
  sci.oldSwapchain = swapchain_;
  VkSwapchainKHR next = VK_NULL_HANDLE;
  VkResult r = vkCreateSwapchainKHR(device_, &sci, nullptr, &next);
  // Done before the result is tested. After a failure swapchain_ is null, which makes the next
  // Present try again.
  DestroySwapchain();
  if (r != VK_SUCCESS) return (*error = VkText("vkCreateSwapchainKHR", r)), false;
  swapchain_ = next;
  extent_ = extent;
  uint32_t n = 0;
  // The driver may create more images than were asked for, so the real number is read back.
  vkGetSwapchainImagesKHR(device_, swapchain_, &n, nullptr);
  images_.resize(n);
  vkGetSwapchainImagesKHR(device_, swapchain_, &n, images_.data());
  // Views and framebuffers are added in image order, so the index returned by the acquire call
  // selects the matching framebuffer.
  for (VkImage img : images_) {
    VkImageViewCreateInfo vci{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vci.image = img;
    vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vci.format = format_;
    vci.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView view = VK_NULL_HANDLE;
    vkCreateImageView(device_, &vci, nullptr, &view);
    views_.push_back(view);
    VkFramebufferCreateInfo fci{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    fci.renderPass = render_pass_;
    fci.attachmentCount = 1;
    fci.pAttachments = &view;
    fci.width = extent.width;
    fci.height = extent.height;
    fci.layers = 1;
    VkFramebuffer fb = VK_NULL_HANDLE;
    vkCreateFramebuffer(device_, &fci, nullptr, &fb);
    framebuffers_.push_back(fb);
  }
  swapchain_dirty_ = false;
  return true;
}

// Goes from the users to what they use: framebuffers, views, swapchain. The images belong to the
// swapchain, so their list is only cleared.
void VulkanPresenter::DestroySwapchain() {
  for (VkFramebuffer fb : framebuffers_) vkDestroyFramebuffer(device_, fb, nullptr);
  for (VkImageView v : views_) vkDestroyImageView(device_, v, nullptr);
  framebuffers_.clear();
  views_.clear();
  images_.clear();
  if (swapchain_ != VK_NULL_HANDLE) vkDestroySwapchainKHR(device_, swapchain_, nullptr);
  swapchain_ = VK_NULL_HANDLE;
}

// Finds the first memory type that the resource allows and that has all the wanted properties. Bit
// i of the mask stands for type i, so 6 allows types 1 and 2. UINT32_MAX means none fits.
uint32_t VulkanPresenter::FindMemory(uint32_t bits, VkMemoryPropertyFlags props) const {
  VkPhysicalDeviceMemoryProperties mp;
  vkGetPhysicalDeviceMemoryProperties(gpu_, &mp);
  for (uint32_t i = 0; i < mp.memoryTypeCount; ++i) {
    if ((bits & (1u << i)) && (mp.memoryTypes[i].propertyFlags & props) == props) return i;
  }
  return UINT32_MAX;
}

// Creates a buffer and maps it. The output must be empty on entry, since its handles are
// overwritten. Coherent memory is required, so that a plain memcpy reaches the GPU without a
// flush.
bool VulkanPresenter::MakeBuffer(VkDeviceSize size, VkBufferUsageFlags usage, Buffer* out) {
  VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  bci.size = size;
  bci.usage = usage;
  if (vkCreateBuffer(device_, &bci, nullptr, &out->buffer) != VK_SUCCESS) return false;
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(device_, out->buffer, &req);
  VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  mai.allocationSize = req.size;
  mai.memoryTypeIndex =
      FindMemory(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
  if (mai.memoryTypeIndex == UINT32_MAX || vkAllocateMemory(device_, &mai, nullptr, &out->memory) != VK_SUCCESS) {
    // The buffer object already exists at this point, so it is released and the output is empty
    // again.
    FreeBuffer(*out);
    return false;
  }
  vkBindBufferMemory(device_, out->buffer, out->memory, 0);
  // Stays mapped until FreeBuffer; freeing the memory also ends the mapping.
  vkMapMemory(device_, out->memory, 0, size, 0, &out->mapped);
  out->size = size;
  return true;
}

void VulkanPresenter::FreeBuffer(Buffer& b) {
  if (b.memory != VK_NULL_HANDLE) vkFreeMemory(device_, b.memory, nullptr);
  if (b.buffer != VK_NULL_HANDLE) vkDestroyBuffer(device_, b.buffer, nullptr);
  // Back to the empty state, so a second call finds nothing to free and Upload sees a size of 0.
  b = Buffer{};
}

// Copies data into a slot's buffer and enlarges it when needed. The old buffer may be freed or
// overwritten here, so the slot's fence must have been waited on first.
bool VulkanPresenter::Upload(Buffer& b, const void* data, VkDeviceSize size, VkBufferUsageFlags usage) {
  // Leaves the buffer as it is, which may mean that none exists yet; Present checks for this
  // before it binds the indices.
  if (size == 0) return true;
  if (b.size < size) {
    FreeBuffer(b);
    // Doubling spares a new allocation for each small growth: 40000 bytes get 80000, and 1000
    // bytes get the minimum of 65536.
    if (!MakeBuffer(std::max<VkDeviceSize>(size * 2, 65536), usage, &b)) return false;
  }
  std::memcpy(b.mapped, data, size);
  return true;
}

// Uploads RGBA pixels, four bytes each and with no gaps between rows, and returns only when the
// GPU has them, so the caller's data is free to go afterwards. On an early return the unique_ptr
// destroys the texture and whatever handles it has by then.
std::unique_ptr<ui::ImmediateTexture> VulkanPresenter::CreateTexture(uint32_t w, uint32_t h,
                                                                     ui::ImmediateTextureFilter filter,
                                                                     bool repeat, const uint8_t* data) {
  if (w == 0 || h == 0 || data == nullptr) return nullptr;
  auto t = std::make_unique<VulkanTexture>(this, w, h);
  VkImageCreateInfo ici{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  ici.imageType = VK_IMAGE_TYPE_2D;
  ici.format = VK_FORMAT_R8G8B8A8_UNORM;
  ici.extent = {w, h, 1};
  ici.mipLevels = 1;
  ici.arrayLayers = 1;
  ici.samples = VK_SAMPLE_COUNT_1_BIT;
  ici.tiling = VK_IMAGE_TILING_OPTIMAL;
  ici.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  if (vkCreateImage(device_, &ici, nullptr, &t->image) != VK_SUCCESS) return nullptr;
  VkMemoryRequirements req;
  vkGetImageMemoryRequirements(device_, t->image, &req);
  VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  mai.allocationSize = req.size;
  mai.memoryTypeIndex = FindMemory(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  // Device-local memory is only a preference; any type the image accepts will do.
  if (mai.memoryTypeIndex == UINT32_MAX) mai.memoryTypeIndex = FindMemory(req.memoryTypeBits, 0);
  if (vkAllocateMemory(device_, &mai, nullptr, &t->memory) != VK_SUCCESS) return nullptr;
  vkBindImageMemory(device_, t->image, t->memory, 0);

  Buffer staging;
  // The image has a tiling private to the driver and can't be filled by memcpy, so the pixels go
  // through a buffer and a copy command. A 512 by 64 image takes 131072 bytes.
  if (!MakeBuffer(VkDeviceSize(w) * h * 4, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, &staging)) return nullptr;
  std::memcpy(staging.mapped, data, size_t(w) * h * 4);
  VkCommandBufferAllocateInfo cai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  cai.commandPool = pool_;
  cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  cai.commandBufferCount = 1;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  vkAllocateCommandBuffers(device_, &cai, &cmd);
  VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(cmd, &bi);
  VkImageMemoryBarrier bar{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  bar.srcQueueFamilyIndex = bar.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  bar.image = t->image;
  bar.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  // Starting from the undefined layout discards what the image held, which is fine as the copy
  // fills all of it.
  bar.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  bar.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  bar.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                       nullptr, 0, nullptr, 1, &bar);
  VkBufferImageCopy copy{};
  copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  copy.imageExtent = {w, h, 1};
  vkCmdCopyBufferToImage(cmd, staging.buffer, t->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
  // The second barrier makes the copied pixels visible to the fragment shader and moves the image
  // to the layout named in the descriptor below.
  bar.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  bar.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  bar.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  bar.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0,
                       0, nullptr, 0, nullptr, 1, &bar);
  vkEndCommandBuffer(cmd);
  VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  si.commandBufferCount = 1;
  si.pCommandBuffers = &cmd;
  vkQueueSubmit(queue_, 1, &si, VK_NULL_HANDLE);
  // The staging buffer and the command buffer are freed next, so the copy has to be finished. This
  // stalls the queue, frames under way included.
  vkQueueWaitIdle(queue_);
  vkFreeCommandBuffers(device_, pool_, 1, &cmd);
  FreeBuffer(staging);

  VkImageViewCreateInfo vci{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  vci.image = t->image;
  vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
  vci.format = VK_FORMAT_R8G8B8A8_UNORM;
  vci.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCreateImageView(device_, &vci, nullptr, &t->view);
  VkSamplerCreateInfo sci{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  const VkFilter f = filter == ui::ImmediateTextureFilter::kNearest ? VK_FILTER_NEAREST : VK_FILTER_LINEAR;
  sci.magFilter = sci.minFilter = f;
  const VkSamplerAddressMode mode =
      repeat ? VK_SAMPLER_ADDRESS_MODE_REPEAT : VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  sci.addressModeU = sci.addressModeV = sci.addressModeW = mode;
  vkCreateSampler(device_, &sci, nullptr, &t->sampler);
  VkDescriptorSetAllocateInfo dai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  dai.descriptorPool = descriptor_pool_;
  dai.descriptorSetCount = 1;
  dai.pSetLayouts = &set_layout_;
  if (vkAllocateDescriptorSets(device_, &dai, &t->set) != VK_SUCCESS) return nullptr;
  VkDescriptorImageInfo ii{t->sampler, t->view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  VkWriteDescriptorSet wr{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  // The set is written once and then stays the same, so a draw has only to bind it.
  wr.dstSet = t->set;
  wr.descriptorCount = 1;
  wr.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  wr.pImageInfo = &ii;
  vkUpdateDescriptorSets(device_, 1, &wr, 0, nullptr);
  return t;
}

void VulkanPresenter::DestroyTexture(VulkanTexture* t) {
  // Textures go rarely (font rebuilds): waiting for the GPU is simplest.
  vkDeviceWaitIdle(device_);
  // A recorded pass that waits for Present holds raw pointers. Its draws lose this texture and use
  // white_ instead.
  for (auto& d : pass_.draws) {
    if (d.texture == t) d.texture = nullptr;
  }
  if (t->set != VK_NULL_HANDLE) vkFreeDescriptorSets(device_, descriptor_pool_, 1, &t->set);
  vkDestroySampler(device_, t->sampler, nullptr);
  vkDestroyImageView(device_, t->view, nullptr);
  vkDestroyImage(device_, t->image, nullptr);
  vkFreeMemory(device_, t->memory, nullptr);
}

// Copies the caller's arrays, which need to live only until this returns. Draw calls that follow
// refer to this batch until the next one begins.
void VulkanPresenter::BeginDrawBatch(const ui::ImmediateDrawBatch& batch) {
  if (!recording_) return;
  pass_.batch_vertex = static_cast<uint32_t>(pass_.vertices.size());
  pass_.batch_index = static_cast<uint32_t>(pass_.indices.size());
  if (batch.vertices != nullptr && batch.vertex_count > 0) {
    pass_.vertices.insert(pass_.vertices.end(), batch.vertices, batch.vertices + batch.vertex_count);
  }
  // Without indices, the draws of this batch take their vertices in order.
  pass_.batch_indexed = batch.indices != nullptr && batch.index_count > 0;
  if (pass_.batch_indexed) {
    pass_.indices.insert(pass_.indices.end(), batch.indices, batch.indices + batch.index_count);
  }
}

// Records one draw of the current batch. Calls outside Begin and End, empty draws and draws
// clipped away entirely leave no entry.
void VulkanPresenter::Draw(const ui::ImmediateDraw& draw) {
  if (!recording_ || draw.count == 0) return;
  uint32_t l, t, w, h;
  if (!ScissorToRenderTarget(draw, &l, &t, &w, &h)) return;
  DrawCall d;
  d.indexed = pass_.batch_indexed;
  // If earlier batches left 100 vertices and 150 indices, an index offset of 30 becomes 180 and a
  // base vertex of 0 becomes 100. The GPU adds the base to each index, so 16-bit indices still
  // work when the whole pass has more than 65536 vertices.
  d.first_index = pass_.batch_index + draw.index_offset;
  d.count = draw.count;
  d.base_vertex = pass_.batch_vertex + draw.base_vertex;
  d.scissor = {{int32_t(l), int32_t(t)}, {w, h}};
  d.texture = static_cast<VulkanTexture*>(draw.texture);
  pass_.draws.push_back(d);
}

// Shows one frame, black if no pass is waiting. The early returns up to the acquire leave the pass
// in place, so a later call can still show it.
bool VulkanPresenter::Present() {
  if (swapchain_dirty_ || swapchain_ == VK_NULL_HANDLE) {
    // Rebuilding destroys framebuffers and views that earlier frames may still be using.
    vkDeviceWaitIdle(device_);
    std::string error;
    if (!CreateSwapchain(&error)) {
      REX_WARN(LogGpu(), "Presenter: {}", error);
      return false;
    }
    // The window has no area and there was no earlier swapchain, so there is nothing to draw to.
    if (swapchain_ == VK_NULL_HANDLE) return false;
  }
  const uint32_t f = frame_;
  // After this the GPU no longer reads this slot's command buffer, vertices or indices, and they
  // may be rewritten.
  vkWaitForFences(device_, 1, &fence_[f], VK_TRUE, UINT64_MAX);
  uint32_t image = 0;
  // The timeout is in nanoseconds, so this waits up to one second.
  VkResult r = vkAcquireNextImageKHR(device_, swapchain_, 1000000000ull, acquired_[f], VK_NULL_HANDLE, &image);
  // Returns before the fence is reset. It stays signalled, so the next call doesn't wait for work
  // that was not submitted.
  if (r == VK_ERROR_OUT_OF_DATE_KHR) {
    swapchain_dirty_ = true;
    return false;
  }
  // A suboptimal image has still been acquired and can be shown, so the frame goes on. A timeout
  // ends here as a failure.
  if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR) return false;
  vkResetFences(device_, 1, &fence_[f]);

  // If an upload fails, the frame is still presented, but with the clear colour alone.
  const bool draw_pass = has_pass_ && !pass_.draws.empty() &&
      Upload(vertex_[f], pass_.vertices.data(), pass_.vertices.size() * sizeof(ui::ImmediateVertex),
             VK_BUFFER_USAGE_VERTEX_BUFFER_BIT) &&
      Upload(index_[f], pass_.indices.data(), pass_.indices.size() * sizeof(uint16_t),
             VK_BUFFER_USAGE_INDEX_BUFFER_BIT);

  VkCommandBuffer cmd = cmd_[f];
  vkResetCommandBuffer(cmd, 0);
  VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(cmd, &bi);
  VkClearValue clear{};
  clear.color = {{0.0f, 0.0f, 0.0f, 1.0f}};
  VkRenderPassBeginInfo rbi{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
  rbi.renderPass = render_pass_;
  rbi.framebuffer = framebuffers_[image];
  rbi.renderArea = {{0, 0}, extent_};
  rbi.clearValueCount = 1;
  rbi.pClearValues = &clear;
  vkCmdBeginRenderPass(cmd, &rbi, VK_SUBPASS_CONTENTS_INLINE);
  if (draw_pass) {
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_);
    VkViewport vp{0, 0, float(extent_.width), float(extent_.height), 0, 1};
    vkCmdSetViewport(cmd, 0, 1, &vp);
    const float push[4] = {pass_.scale[0], pass_.scale[1], -1.0f, 1.0f};
    vkCmdPushConstants(cmd, layout_, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(push), push);
    VkDeviceSize zero = 0;
    vkCmdBindVertexBuffers(cmd, 0, 1, &vertex_[f].buffer, &zero);
    // A pass made only of batches without indices may find no index buffer to bind.
    if (index_[f].buffer != VK_NULL_HANDLE) vkCmdBindIndexBuffer(cmd, index_[f].buffer, 0, VK_INDEX_TYPE_UINT16);
    // The pass was recorded for the target size of its own frame.
    const float sx = pass_.target_w > 0 ? float(extent_.width) / pass_.target_w : 1.0f;
    const float sy = pass_.target_h > 0 ? float(extent_.height) / pass_.target_h : 1.0f;
    for (const DrawCall& d : pass_.draws) {
      // With a target of 1280 and an image of 1920 pixels, sx is 1.5: a scissor at x 10 with width
      // 21 runs from 15 to 47. The far edge is rounded to the nearest pixel and the near one down,
      // then both are held inside the image.
      int32_t x0 = std::max(0, int32_t(d.scissor.offset.x * sx));
      int32_t y0 = std::max(0, int32_t(d.scissor.offset.y * sy));
      int32_t x1 = std::min(int32_t(extent_.width), int32_t((d.scissor.offset.x + d.scissor.extent.width) * sx + 0.5f));
      int32_t y1 = std::min(int32_t(extent_.height), int32_t((d.scissor.offset.y + d.scissor.extent.height) * sy + 0.5f));
      if (x1 <= x0 || y1 <= y0) continue;
      VkRect2D sc{{x0, y0}, {uint32_t(x1 - x0), uint32_t(y1 - y0)}};
      vkCmdSetScissor(cmd, 0, 1, &sc);
      VulkanTexture* tex = d.texture != nullptr ? d.texture : static_cast<VulkanTexture*>(white_.get());
      vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout_, 0, 1, &tex->set, 0, nullptr);
      if (d.indexed) {
        vkCmdDrawIndexed(cmd, d.count, 1, d.first_index, int32_t(d.base_vertex), 0);
      } else {
        // Without indices, the base vertex is simply the first vertex to draw.
        vkCmdDraw(cmd, d.count, 1, d.base_vertex, 0);
      }
    }
  }
  vkCmdEndRenderPass(cmd);
  vkEndCommandBuffer(cmd);
  // Each pass is shown once: a frame without dialogs shows none.
  has_pass_ = false;
  // The emptied list also drops the raw texture pointers. The vertices and indices stay until the
  // next Begin replaces the pass.
  pass_.draws.clear();

  // Only colour output waits for the image, so the GPU may start on the vertices before that.
  VkPipelineStageFlags wait = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  si.waitSemaphoreCount = 1;
  si.pWaitSemaphores = &acquired_[f];
  si.pWaitDstStageMask = &wait;
  si.commandBufferCount = 1;
  si.pCommandBuffers = &cmd;
  si.signalSemaphoreCount = 1;
  si.pSignalSemaphores = &rendered_[f];
  r = vkQueueSubmit(queue_, 1, &si, fence_[f]);
  if (r != VK_SUCCESS) return false;
  VkPresentInfoKHR pi{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
  pi.waitSemaphoreCount = 1;
  pi.pWaitSemaphores = &rendered_[f];
  pi.swapchainCount = 1;
  pi.pSwapchains = &swapchain_;
  pi.pImageIndices = &image;
  r = vkQueuePresentKHR(queue_, &pi);
  // The slot moves on only after a successful submission, because only then will its fence be
  // signalled again.
  frame_ = (frame_ + 1) % kFrames;
  // The swapchain no longer matches the window; the next call rebuilds it.
  if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_SUBOPTIMAL_KHR) swapchain_dirty_ = true;
  ++presented_;
  return r == VK_SUCCESS || r == VK_SUBOPTIMAL_KHR;
}

}  // namespace

// Returns a presenter that is ready for use, or null with the reason in error, which may itself be
// null. After a failed Init the destructor releases what had been created.
std::unique_ptr<Presenter> Presenter::Create(ui::Window* window, std::string* error) {
  auto p = std::make_unique<VulkanPresenter>(window);
  std::string why;
  if (!p->Init(&why)) {
    if (error) *error = why;
    return nullptr;
  }
  return p;
}

}  // namespace rex
