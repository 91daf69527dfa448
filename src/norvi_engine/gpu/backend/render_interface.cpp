// Render interface and device creation: Vulkan loading, debug layers, the pipeline wrapper and backend helpers.
#include "gpu/backend/render_interface.h"

#include <dlfcn.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <system_error>

#include "gpu/record_proxy.h"
#include "rex/cvar.h"
#include "rex/filesystem.h"
#include "rex/logging.h"

// Brings up Vulkan and answers small backend questions for the rest of the renderer.
// CreateRenderInterface sets the debug-layer environment if asked, loads the library, creates
// plume's interface and then hooks pipeline creation; each step depends on the one before. The
// backend is latched in one atomic, and shader format, buffer flags and shader blob all follow
// from it. LatchBackend itself stores only Vulkan, so the D3D12 and deko3d branches need the
// atomic to be set elsewhere.
REX_FLAG_STRING(norvi_gpu_backend, "d3d12", "Trindelvox/Graphics", "Render backend (always Vulkan on this platform)",
                ::rex::cvar::FlagRegistrar::lifecycle(2), ::rex::cvar::FlagRegistrar::allowed({"d3d12", "vulkan", "deko3d"}))
REX_FLAG_BOOL(norvi_gpu_dred, false, "Trindelvox/Graphics", "D3D12 device-removed diagnostics (no effect here)",
              ::rex::cvar::FlagRegistrar::lifecycle(2))
REX_FLAG_BOOL(norvi_vulkan_debug_layers, false, "Trindelvox/Graphics",
              "Vulkan validation and crash diagnostic layers (needs the Vulkan SDK): API misuse goes to logs/vulkan_validation.log, "
              "and a lost device writes what the GPU was executing to logs/vulkan_crash. Very slow. Takes effect after a restart.",
              ::rex::cvar::FlagRegistrar::lifecycle(2))

namespace norvi::gpu {

namespace detail {

// kD3D12 is 0, so a raw value could not be told from unlatched. Vulkan is stored as 1 + 1 = 2, and
// readers subtract one.
std::atomic<uint8_t> g_backend_plus1{0};

Backend LatchBackend() {
  static std::once_flag once;
  // Always Vulkan here: norvi_gpu_backend is not consulted.
  std::call_once(once, [] { g_backend_plus1.store(static_cast<uint8_t>(Backend::kVulkan) + 1, std::memory_order_release); });
  return static_cast<Backend>(g_backend_plus1.load(std::memory_order_acquire) - 1);
}

namespace {
std::mutex g_factory_mutex;
InterfaceFactory g_factory;
// The wrapper calls this without a null check, so it must be set, by InstallPipelineWrapper or the
// test setter, before the wrapper is reached.
PFN_vkCreateGraphicsPipelines g_saved_pipelines = nullptr;
}  // namespace

void SetInterfaceFactoryForTesting(InterfaceFactory factory) {
  std::lock_guard<std::mutex> lock(g_factory_mutex);
  g_factory = std::move(factory);
}

// What is loaded, by the name the log gives it: MoltenVK itself on Apple
// platforms, the system's Vulkan loader elsewhere.
#if defined(__APPLE__)
static constexpr const char* kVulkanLibrary = "libMoltenVK.dylib";
static constexpr const char* kVulkanLibraryName = "MoltenVK";
static constexpr const char* kNoVulkanLibrary =
    "No MoltenVK: looked beside the executable, in Contents/lib, the Vulkan SDK and Homebrew (brew install molten-vk)";
#else
static constexpr const char* kVulkanLibrary = "libvulkan.so.1";
static constexpr const char* kVulkanLibraryName = "Vulkan loader";
static constexpr const char* kNoVulkanLibrary =
    "No Vulkan loader: looked beside the executable, in ../lib, the Vulkan SDK and the system library folders "
    "(libvulkan.so.1)";
#endif

// Order is priority: copies shipped with the program come before an SDK, and an SDK before the
// system folders. Paths are listed without checking that they exist; LoadVulkanLibrary skips those
// that do not.
std::vector<std::filesystem::path> VulkanLibraryCandidates() {
  namespace fs = std::filesystem;
  const fs::path exe = rex::filesystem::GetExecutableFolder();
  std::vector<fs::path> out;
  out.push_back(exe / ".." / "lib" / kVulkanLibrary);
  out.push_back(exe / kVulkanLibrary);
  for (const char* var : {"REX_VULKAN_SDK", "VULKAN_SDK"}) {
    const char* v = std::getenv(var);
    // An empty variable counts as unset; it would otherwise give the relative path lib/..., which
    // depends on the working directory.
    if (v == nullptr || *v == '\0') continue;
    // An SDK variable may name the folder holding lib or the one above macOS, so both are listed.
    // With VULKAN_SDK=/opt/sdk on Linux that gives /opt/sdk/lib/libvulkan.so.1, then
    // /opt/sdk/macOS/lib/libvulkan.so.1.
    out.push_back(fs::path(v) / "lib" / kVulkanLibrary);
    out.push_back(fs::path(v) / "macOS" / "lib" / kVulkanLibrary);
  }
#if defined(__APPLE__)
  out.push_back("/opt/homebrew/opt/molten-vk/lib/libMoltenVK.dylib");
  out.push_back("/opt/homebrew/lib/libMoltenVK.dylib");
  out.push_back("/usr/local/lib/libMoltenVK.dylib");
#else
  out.push_back(fs::path("/usr/lib/x86_64-linux-gnu") / kVulkanLibrary);
  out.push_back(fs::path("/usr/lib/aarch64-linux-gnu") / kVulkanLibrary);
  out.push_back(fs::path("/usr/local/lib") / kVulkanLibrary);
  out.push_back(fs::path("/usr/lib") / kVulkanLibrary);
#endif
  return out;
}

bool LoadVulkanLibrary(const std::vector<std::filesystem::path>& candidates) {
  for (const auto& path : candidates) {
    // The error_code overload makes an unreadable path a skipped candidate instead of an
    // exception. Symbolic links are followed, so a versioned library link passes the test.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) continue;
    // RTLD_NOW makes unresolved symbols fail here, where the next candidate can still be tried,
    // not at a later call. RTLD_LOCAL keeps the library's symbols from satisfying lookups by
    // others.
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* err = dlerror();
      REX_WARN(rex::LogGpu(), "{} at {} does not load: {}", kVulkanLibraryName, path.string(), err ? err : "?");
      continue;
    }
    auto gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(lib, "vkGetInstanceProcAddr"));
    if (gipa == nullptr) {
      // Left open: a library that loaded once is never closed.
      REX_WARN(rex::LogGpu(), "{} at {} has no vkGetInstanceProcAddr", kVulkanLibraryName, path.string());
      continue;
    }
    // Also sets vkGetInstanceProcAddr, which CreateRenderInterface tests to avoid loading a
    // library twice.
    volkInitializeCustom(gipa);
#if defined(__APPLE__)
    REX_INFO(rex::LogGpu(), "Vulkan: MoltenVK from {}", path.lexically_normal().string());
#else
    REX_INFO(rex::LogGpu(), "Vulkan: loader from {}", path.lexically_normal().string());
#endif
    return true;
  }
  REX_ERROR(rex::LogGpu(), "{}", kNoVulkanLibrary);
  return false;
}

void SetSavedPipelineEntryForTesting(PFN_vkCreateGraphicsPipelines entry) { g_saved_pipelines = entry; }

static bool UsesConstantColour(const VkPipelineColorBlendAttachmentState& a) {
  // With blending off Vulkan ignores the factors, so leftover constant factors do not count.
  if (!a.blendEnable) return false;
  // The four constant factors are consecutive in the Vulkan enum, 10 to 13, so a range test covers
  // the colour and alpha forms and their inverses.
  auto constant = [](VkBlendFactor f) { return f >= VK_BLEND_FACTOR_CONSTANT_COLOR && f <= VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA; };
  return constant(a.srcColorBlendFactor) || constant(a.dstColorBlendFactor) || constant(a.srcAlphaBlendFactor) ||
         constant(a.dstAlphaBlendFactor);
}

static bool NeedsBlendConstants(const VkGraphicsPipelineCreateInfo& info) {
  const VkPipelineColorBlendStateCreateInfo* cb = info.pColorBlendState;
  // A pipeline may have no colour blend state, for example one that writes only depth.
  if (cb == nullptr) return false;
  for (uint32_t i = 0; i < cb->attachmentCount; ++i) {
    if (UsesConstantColour(cb->pAttachments[i])) return true;
  }
  return false;
}

VKAPI_ATTR VkResult VKAPI_CALL CreateGraphicsPipelines(VkDevice device, VkPipelineCache cache, uint32_t count,
                                                       const VkGraphicsPipelineCreateInfo* infos,
                                                       const VkAllocationCallbacks* allocator, VkPipeline* pipelines) {
  bool any = false;
  // Stops at the first pipeline that needs the change; when none does, the call passes straight
  // through without copying anything.
  for (uint32_t i = 0; i < count && !any; ++i) any = NeedsBlendConstants(infos[i]);
  if (!any) return g_saved_pipelines(device, cache, count, infos, allocator, pipelines);
  // Copies live until the call returns.
  std::vector<VkGraphicsPipelineCreateInfo> copies(infos, infos + count);
  // Both vectors get their full size here and must not grow later, because the copies keep
  // pointers to their elements.
  std::vector<VkPipelineDynamicStateCreateInfo> dyn(count);
  std::vector<std::vector<VkDynamicState>> lists(count);
  for (uint32_t i = 0; i < count; ++i) {
    // Pipelines that need nothing keep the caller's own dynamic state, even in a mixed batch.
    if (!NeedsBlendConstants(infos[i])) continue;
    if (infos[i].pDynamicState != nullptr) {
      // The struct is copied whole so that its flags and pNext chain survive; only the count and
      // the list pointer are replaced below.
      dyn[i] = *infos[i].pDynamicState;
      lists[i].assign(dyn[i].pDynamicStates, dyn[i].pDynamicStates + dyn[i].dynamicStateCount);
    } else {
      dyn[i] = {VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    }
    bool listed = false;
    for (VkDynamicState s : lists[i]) listed = listed || s == VK_DYNAMIC_STATE_BLEND_CONSTANTS;
    // Vulkan forbids listing a dynamic state twice, hence the search first. A list of viewport and
    // scissor becomes viewport, scissor and blend constants, with a count of 3.
    if (!listed) lists[i].push_back(VK_DYNAMIC_STATE_BLEND_CONSTANTS);
    dyn[i].dynamicStateCount = static_cast<uint32_t>(lists[i].size());
    // Taken after the push_back, which may have moved the list's storage.
    dyn[i].pDynamicStates = lists[i].data();
    copies[i].pDynamicState = &dyn[i];
  }
  return g_saved_pipelines(device, cache, count, copies.data(), allocator, pipelines);
}

void InstallPipelineWrapper() {
  // Runs on the starting thread before any pipeline exists; a table that
  // was reloaded since gets the wrapper again.
  if (vkCreateGraphicsPipelines != nullptr && vkCreateGraphicsPipelines != &CreateGraphicsPipelines) {
    // The test above keeps the wrapper from being saved as its own target, which would make it
    // call itself without end. It also makes a repeated call harmless.
    g_saved_pipelines = vkCreateGraphicsPipelines;
    vkCreateGraphicsPipelines = &CreateGraphicsPipelines;
  }
}

// Works through environment variables, which the Vulkan loader and the layers read when they
// start, so it must run before the library is loaded and an instance is created. setenv is not
// safe beside other threads reading the environment, so this also relies on running before they
// exist.
static void EnableVulkanDebugLayers() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path logs = fs::absolute("logs", ec);
  const fs::path crash = logs / "vulkan_crash";
  // A failure lands in ec and is ignored: without the folder the logs may be missing, but the
  // renderer still starts.
  fs::create_directories(crash, ec);
  const std::string validation = (logs / "vulkan_validation.log").string();
  // The layers are requested in two ways: by exact name here, and by pattern in the next variable,
  // which newer loaders understand. The final 1 replaces values already in the environment.
  setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation:VK_LAYER_LUNARG_crash_diagnostic", 1);
  setenv("VK_LOADER_LAYERS_ENABLE", "*validation,*crash_diagnostic", 1);
  setenv("VK_KHRONOS_VALIDATION_DEBUG_ACTION", "VK_DBG_LAYER_ACTION_LOG_MSG", 1);
  setenv("VK_KHRONOS_VALIDATION_REPORT_FLAGS", "error,warn", 1);
  setenv("VK_KHRONOS_VALIDATION_LOG_FILENAME", validation.c_str(), 1);
  // Newer validation layers take their output file from a settings file
  // only; a developer's own settings file wins.
  if (std::getenv("VK_LAYER_SETTINGS_PATH") == nullptr) {
    const fs::path settings = logs / "vk_layer_settings.txt";
    std::ofstream out(settings, std::ios::trunc);
    out << "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
        << "khronos_validation.report_flags = error,warn\n"
        << "khronos_validation.log_filename = " << validation << "\n";
    out.close();
    // Tested after close, so a failed open, write or flush leaves the variable unset instead of
    // naming a missing or partial file.
    if (out) setenv("VK_LAYER_SETTINGS_PATH", settings.c_str(), 1);
  }
  setenv("CDL_OUTPUT_PATH", crash.string().c_str(), 1);
  setenv("CDL_TRACK_SEMAPHORES", "1", 1);
  setenv("CDL_DUMP_QUEUE_SUBMITS", "all", 1);
  setenv("CDL_LOG_FILE", (crash / "cdl.log").string().c_str(), 1);
  REX_WARN(rex::LogGpu(), "Vulkan debug layers requested (norvi_vulkan_debug_layers): validation to {}, crash dumps to {}", validation,
           crash.string());
}

}  // namespace detail

const char* BackendName(Backend backend) {
  switch (backend) {
    case Backend::kVulkan: return "Vulkan";
    case Backend::kDeko3d: return "deko3d";
    default: return "D3D12";
  }
}

// One atomic load once latched. The first callers may race into LatchBackend, where the once_flag
// makes them agree.
static Backend Latched() {
  uint8_t b = detail::g_backend_plus1.load(std::memory_order_acquire);
  return b ? static_cast<Backend>(b - 1) : detail::LatchBackend();
}

plume::RenderShaderFormat HostShaderFormat() {
  switch (Latched()) {
    case Backend::kVulkan: return plume::RenderShaderFormat::SPIRV;
    case Backend::kD3D12: return plume::RenderShaderFormat::DXIL;
    default: return static_cast<plume::RenderShaderFormat>(4);
  }
}

uint32_t AddressableBufferFlags() { return Latched() == Backend::kD3D12 ? 0x400u : 0x408u; }
uint32_t StorageBufferFlags() { return Latched() == Backend::kD3D12 ? 0x200u : 0x204u; }

// A non-null object is not enough: on Vulkan the plume wrapper can exist although its image was
// not created, so the native handle decides.
bool TextureCreated(const plume::RenderTexture* texture) {
  return texture != nullptr && plume::VulkanNativeImage(texture) != VK_NULL_HANDLE;
}
// A device without a native Vulkan handle, such as a test backend's, skips the image check, and a
// non-null pointer is then taken as success.
bool TextureMade(plume::RenderDevice* device, const plume::RenderTexture* texture) {
  return texture != nullptr && (plume::VulkanNativeDevice(device) == VK_NULL_HANDLE || TextureCreated(texture));
}
bool GraphicsPipelineCreated(const plume::RenderPipeline* pipeline) {
  return pipeline != nullptr && plume::VulkanNativePipeline(pipeline) != VK_NULL_HANDLE;
}
bool GraphicsPipelineMade(plume::RenderDevice* device, const plume::RenderPipeline* pipeline) {
  return pipeline != nullptr && (plume::VulkanNativeDevice(device) == VK_NULL_HANDLE || GraphicsPipelineCreated(pipeline));
}

namespace {
// Never reset: after one loss ReportDeviceLost answers true for the rest of the process, whatever
// device it is given.
std::atomic<bool> g_device_lost{false};
std::once_flag g_probe_once;
// A fence that is never submitted, kept only to be asked for its status: it reads as not ready on
// a working device and as VK_ERROR_DEVICE_LOST on a lost one.
VkFence g_probe = VK_NULL_HANDLE;
}  // namespace

// Finds a lost device without waiting on the GPU, so PresentLocked can afford to call it on each
// frame.
bool ReportDeviceLost(plume::RenderDevice* device) {
  if (g_device_lost.load(std::memory_order_acquire)) return true;
  if (device == nullptr || Latched() != Backend::kVulkan) return false;
  VkDevice vk_device = plume::VulkanNativeDevice(device);
  if (vk_device == VK_NULL_HANDLE) return g_device_lost.load(std::memory_order_acquire);
  std::call_once(g_probe_once, [vk_device] {
    VkFenceCreateInfo info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    // Not retried after a failure: the probe stays null and this function then detects no loss by
    // itself.
    if (vkCreateFence(vk_device, &info, nullptr, &g_probe) != VK_SUCCESS) g_probe = VK_NULL_HANDLE;
  });
  if (g_probe != VK_NULL_HANDLE && vkGetFenceStatus(vk_device, g_probe) == VK_ERROR_DEVICE_LOST) {
    // The exchange lets exactly one thread see false, so the message is logged once.
    if (!g_device_lost.exchange(true)) {
      REX_ERROR(rex::LogGpu(),
                "Vulkan device lost: the GPU faulted or hung executing an earlier frame; nothing is drawn from here on (plume's "
                "messages are in the stderr log)");
      return true;
    }
  }
  return g_device_lost.load(std::memory_order_acquire);
}

GpuMemory QueryGpuMemory(plume::RenderDevice* device) {
  GpuMemory out;
  if (device == nullptr) return out;
  plume::RenderMemoryBudget b = device->getMemoryBudget();
  // Without a valid budget the result keeps valid false and zero totals; callers must look at
  // valid before reading zero as no memory in use.
  if (!b.valid) return out;
  for (uint32_t i = 0; i < b.heapCount && i < 16; ++i) {
    // Heaps are summed by kind: device-local budgets of 8 GB and 256 MB make one local_budget of
    // 8.25 GB. Where all heaps are device-local, the shared totals stay 0.
    if (b.deviceLocal[i]) {
      out.local_used += b.usage[i];
      out.local_budget += b.budget[i];
    } else {
      out.shared_used += b.usage[i];
      out.shared_budget += b.budget[i];
    }
  }
  out.valid = true;
  return out;
}

bool SetBlendConstant(plume::RenderCommandList* list, float r, float g, float b, float a) {
  // The loader table's entry is null until Vulkan functions have been loaded, as when a test
  // factory supplies the interface.
  if (vkCmdSetBlendConstants == nullptr) return false;
  if (quelm::norvi_gpu::record::IsProxy(list)) return quelm::norvi_gpu::record::SetBlendConstants(list, r, g, b, a) || true;
  VkCommandBuffer cb = plume::VulkanNativeCommandBuffer(list);
  if (cb == VK_NULL_HANDLE) return false;
  const float rgba[4] = {r, g, b, a};
  // Vulkan honours this only for pipelines whose blend constants are dynamic, which is what the
  // CreateGraphicsPipelines wrapper arranges.
  vkCmdSetBlendConstants(cb, rgba);
  return true;
}

std::unique_ptr<plume::RenderShader> CreateHostShader(plume::RenderDevice* device, const HostShaderBlob& blob, const char* name) {
  const Backend backend = Latched();
  const void* data = blob.spirv;
  uint64_t size = blob.spirv_size;
  if (backend == Backend::kD3D12) {
    data = blob.dxil;
    size = blob.dxil_size;
  } else if (backend == Backend::kDeko3d) {
    data = blob.deko3d;
    size = blob.deko3d_size;
  }
  // Checked before creation so that the log names the shader and the backend whose compiled form
  // is absent.
  if (device == nullptr || data == nullptr || size == 0) {
    REX_ERROR(rex::LogGpu(), "Host shader '{}' has no {} blob", name, BackendName(backend));
    return nullptr;
  }
  // HostShaderFormat reads the same latch as the choice above, so the bytes and the declared
  // format agree.
  auto shader = device->createShader(data, size, "main", HostShaderFormat());
  if (!shader) {
    REX_ERROR(rex::LogGpu(), "createShader failed for host shader '{}'", name);
    return nullptr;
  }
  shader->setName(name);
  return shader;
}

std::unique_ptr<plume::RenderInterface> CreateRenderInterface(plume::RenderWindow) {
  {
    std::lock_guard<std::mutex> lock(detail::g_factory_mutex);
    // Returns before any Vulkan step. The factory runs with its mutex held, so it must not call
    // SetInterfaceFactoryForTesting.
    if (detail::g_factory) return detail::g_factory();
  }
  if (norvi_vulkan_debug_layers()) detail::EnableVulkanDebugLayers();
  // A table that is already filled is kept, and no second library is opened.
  if (vkGetInstanceProcAddr == nullptr && !detail::LoadVulkanLibrary(detail::VulkanLibraryCandidates())) return nullptr;
  auto iface = plume::CreateVulkanInterface();
  if (!iface) return nullptr;
  // Comes after the interface: loading the library fills only Vulkan's global functions, and the
  // wrapper is not installed while the pipeline entry is still null.
  detail::InstallPipelineWrapper();
  return iface;
}

}  // namespace norvi::gpu
