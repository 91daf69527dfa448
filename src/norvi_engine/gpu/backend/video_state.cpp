// Renderer state and host device set-up: the record's lifetime, the Video accessors, CreateHostDevice and BeginShutdown.
#include "gpu/backend/video_state.h"

#include "gpu/backend/present.h"

#include <cstdlib>

#include "gpu/backend/bindless.h"
#include "gpu/backend/builtin_shaders.h"
#include "gpu/backend/native_window.h"
#include "gpu/backend/render_interface.h"
#include "gpu/backend/render_thread.h"
#include "gpu/render/draw_translation.h"
#include "gpu/render/surfaces.h"
#include "gpu/render/textures.h"
#include "gpu/runtime_exports.h"
#include "gpu/tuning.h"
#include "rex/logging.h"

namespace norvi::gpu {

// Keeps the single renderer record and takes the host device from nothing to ready, then to idle
// at shutdown. The first State() call creates the record through StateSlow and publishes it in
// g_state; later calls just load that pointer. CreateHostDevice fills the record under its mutex,
// from interface to device, queue, frame slots, swap chain and built-in pipelines, and stores
// ready last. A failed attempt leaves its partial objects behind, and the next attempt clears them
// with ReleaseHostObjects. Shutdown and process exit both stop the render thread before they take
// the mutex and wait for the GPU.
std::atomic<VideoState*> g_state{nullptr};

VideoState::VideoState() {
  resolve_copy_pipelines.max_load_factor(1.0f);
  // Both tables start with every slot free, one bit per entry: 8,192 textures take 128 words of 64
  // bits, 256 samplers take 4.
  texture_slots_used.Reset(kTextureDescriptorCount);
  sampler_slots_used.Reset(kSamplerDescriptorCount);
}

// Members go in reverse declaration order: children before the device, the
// device before the interface.
VideoState::~VideoState() = default;

// Threads that race here on first use get the same record, because the language runs a local
// static's initializer once and makes the others wait for it.
VideoState* StateSlow() {
  // Kept to the end of the process: the render thread is never joined, and
  // the Vulkan driver's own exit handlers may run before ours would.
  static VideoState* state = new VideoState();
  // Release pairs with the acquire load in State(), so a thread that sees the pointer also sees
  // the constructed record. A late racer stores the same pointer again, which changes nothing.
  g_state.store(state, std::memory_order_release);
  return state;
}

namespace {
// Registered once the Vulkan library is loaded, so it runs before the
// driver's exit handlers: the render thread ends and the GPU goes idle.
void QuiesceAtExit() {
  // Stop comes before the lock: the render thread's items take the same mutex, so waiting for them
  // while holding it could deadlock.
  render_thread::Stop();
  VideoState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The queue is null when set-up failed before making one; then nothing was submitted and there
  // is nothing to wait for.
  if (s.queue) detail::WaitAllSubmitted(s);
}
}  // namespace

namespace {

// Destroys every host object an earlier attempt made, children before
// their parents (the reverse of the declaration order).
void ReleaseHostObjects(VideoState& s) {
  // The translation's textures and targets first: they hold slots and views.
  DropTexturesLocked();
  DropSurfacesLocked();
  // The stream cache's pool buffers retire into the lists emptied below.
  DropStreamCacheLocked();
  // Popping from the back fixes a last-to-first order, which a vector's clear() does not promise.
  // The plain slot numbers own nothing, so clear() is enough for them.
  for (int i = 1; i >= 0; --i) {
    while (!s.late_views[i].empty()) s.late_views[i].pop_back();
    while (!s.late_textures[i].empty()) s.late_textures[i].pop_back();
    s.freed_texture_slots[i].clear();
    while (!s.retired_sets[i].empty()) s.retired_sets[i].pop_back();
    while (!s.retired_framebuffers[i].empty()) s.retired_framebuffers[i].pop_back();
    while (!s.retired_buffers[i].empty()) s.retired_buffers[i].pop_back();
    while (!s.retired_views[i].empty()) s.retired_views[i].pop_back();
    while (!s.retired_textures[i].empty()) s.retired_textures[i].pop_back();
  }
  s.target_readback_pipeline.reset();
  s.target_readback_cs.reset();
  s.target_readback_layout.reset();
  for (int i = 1; i >= 0; --i) s.fetch_data[i].reset(), s.exported_streams[i].reset();
  s.zero_stream.reset();
  s.stream_convert_set.reset();
  s.stream_convert_pipeline.reset();
  s.stream_convert_cs.reset();
  s.stream_convert_layout.reset();
  for (int i = 1; i >= 0; --i) s.memexport_scratch[i].reset(), s.memexport_readbacks[i].reset(), s.memexport_buffers[i].reset();
  s.draw_layout.reset();
  s.point_sprite_ds.reset();
  s.point_sprite_hs.reset();
  s.point_sprite_gs.reset();
  s.rectangle_list_ds.reset();
  s.rectangle_list_hs.reset();
  s.rectangle_list_gs.reset();
  s.texture_mip_ps.reset();
  for (int i = 1; i >= 0; --i) s.depth_only_resolve_pipelines[i].reset(), s.depth_resolve_pipelines[i].reset();
  s.resolve_copy_pipelines.clear();
  s.resolve_copy_ps.reset();
  s.depth_resolve_ms_ps.reset();
  s.depth_resolve_ps.reset();
  s.present_pipeline.reset();
  s.present_ps.reset();
  s.present_vs.reset();
  s.utility_layout.reset();
  s.point_clamp_sampler.reset();
  s.linear_clamp_sampler.reset();
  s.poison_texture_view.reset();
  s.poison_texture.reset();
  s.null_texture_cube_view.reset();
  s.null_texture_cube.reset();
  s.null_texture_3d_view.reset();
  s.null_texture_3d.reset();
  s.null_texture_view.reset();
  s.null_texture.reset();
  // The next set-up makes new null textures, so the first list after it has to fill them again.
  s.null_textures_filled = false;
  s.sampler_set.reset();
  s.texture_set.reset();
  while (!s.swap_semaphores.empty()) s.swap_semaphores.pop_back();
  while (!s.swap_framebuffers.empty()) s.swap_framebuffers.pop_back();
  // The framebuffers popped above were built on this chain's own images, so the chain has to
  // outlive them.
  s.swap_chain.reset();
  for (int i = 1; i >= 0; --i) {
    s.frame_queries[i].reset();
    s.frame_query_count[i] = 0;
    for (int k = 5; k >= 0; --k) s.kick_lists[i][k].reset();
  }
  // This is a non-owning pointer; it is cleared before the slot lists below are destroyed so that
  // it cannot dangle.
  s.list = nullptr;
  s.list_open = false;
  for (int i = 1; i >= 0; --i) {
    s.uploads[i].Init(nullptr, "upload", false, false);
    s.slot_semaphores[i].reset();
    s.slot_fences[i].reset();
    s.slot_lists[i].reset();
    // The fence of this slot is gone, and the one a later set-up makes has no submission behind it
    // yet.
    s.slot_submitted[i] = false;
  }
  s.slot = 0;
  s.queue.reset();
  s.device.reset();
  s.render_interface.reset();
}

// Leaves the partly built objects in the record; the lock is released when the caller returns, and
// the next CreateHostDevice call cleans up.
bool Fail(std::unique_lock<std::mutex>&) { return false; }

}  // namespace

// Takes the mutex for the whole set-up, so it must not be called with it held. Calling it again
// once ready is set returns true without touching anything; after a failure it can be called
// again.
bool Video::CreateHostDevice() {
  VideoState& s = State();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.ready.load(std::memory_order_acquire)) return true;
  // A retry starts from nothing: an earlier attempt's objects go first,
  // children before parents.
  if (s.render_interface || s.device) ReleaseHostObjects(s);

  plume::RenderWindow window;
  // The window is asked for before any host object exists, so a failure here leaves nothing to
  // release.
  if (!GetNativeRenderWindow(&window)) return Fail(lock);
  quelm::norvi_gpu::BeforeDeviceCreated();
  s.render_interface = CreateRenderInterface(window);
  if (!s.render_interface) {
    REX_ERROR(rex::LogGpu(), "{} render interface creation failed", "Vulkan");
    return Fail(lock);
  }
  s.device = s.render_interface->createDevice(std::string());
  if (!s.device) {
    REX_ERROR(rex::LogGpu(), "{} device creation failed", "Vulkan");
    return Fail(lock);
  }
  quelm::norvi_gpu::OnDeviceCreated(s.device.get());
  static std::once_flag exit_once;
  // Retries and repeated set-ups in one process pass here again, and call_once keeps the exit
  // handler from being registered twice.
  std::call_once(exit_once, [] { std::atexit(&QuiesceAtExit); });
  s.description = std::string("Vulkan") + " on " + s.device->getDescription().name;
  REX_INFO(rex::LogGpu(), "Renderer: {}", s.description);
  s.queue = s.device->createCommandQueue(plume::RenderCommandListType::DIRECT);
  if (!s.queue) {
    REX_ERROR(rex::LogGpu(), "Command queue creation failed");
    return Fail(lock);
  }
  static const char* kRingNames[2] = {"upload ring 0", "upload ring 1"};
  for (uint32_t i = 0; i < 2; ++i) {
    s.slot_lists[i] = s.queue->createCommandList();
    s.slot_fences[i] = s.device->createCommandFence();
    s.slot_semaphores[i] = s.device->createCommandSemaphore();
    if (!s.slot_lists[i] || !s.slot_fences[i] || !s.slot_semaphores[i]) {
      REX_ERROR(rex::LogGpu(), "Frame {} command objects creation failed", i);
      return Fail(lock);
    }
    if (!s.uploads[i].Init(s.device.get(), kRingNames[i], true, quelm::norvi_gpu::UploadCached())) return Fail(lock);
    // Timing is optional: without timestamp support the pool stays null and set-up carries on.
    if (s.device->getCapabilities().timestampQuery) s.frame_queries[i] = s.device->createQueryPool(64);
  }
  const uint32_t n = morvex_norvi_double_buffer() ? 2 : 3;
  REX_INFO(rex::LogGpu(), "Swapchain: {} images (morvex_norvi_double_buffer {})", n, morvex_norvi_double_buffer() ? "on" : "off");
  plume::RenderSwapChainDesc swap_desc;
  swap_desc.renderWindow = window;
  swap_desc.format = plume::RenderFormat::B8G8R8A8_UNORM;
  swap_desc.textureCount = n;
  swap_desc.presentWait = detail::PresentWaitWanted(s.device.get());
  swap_desc.maxFrameLatency = 2;
  s.swap_chain = s.queue->createSwapChain(swap_desc);
  if (!s.swap_chain) {
    REX_ERROR(rex::LogGpu(), "Swapchain creation failed");
    return Fail(lock);
  }
  if (detail::LatchBackend() == Backend::kVulkan) s.swap_chain->resize();
  // Targets are built only if the chain is not empty. When that test or the build fails, the
  // chain's size decides: at 1280x720 it is a real failure and set-up ends, while at 0x0 the
  // window is taken as minimized and set-up goes on without framebuffers.
  if (!(!s.swap_chain->isEmpty() && detail::BuildSwapChainTargets(s))) {
    if (s.swap_chain->getWidth() != 0 && s.swap_chain->getHeight() != 0) {
      REX_ERROR(rex::LogGpu(), "Swapchain creation failed");
      return Fail(lock);
    }
    REX_INFO(rex::LogGpu(), "Swapchain: the window has no size yet (minimized); presenting starts when it has one");
  }

  struct Step {
    const char* name;
    bool (*run)(VideoState&);
  };
  // These steps run in the listed order, and the first one that returns false ends the set-up with
  // ready still unset.
  static const Step kFatal[] = {
      {"utility layout", &BuildUtilityLayout},       {"samplers", &BuildSamplers},
      {"null texture", &BuildNullTexture},           {"present pipeline", &BuildPresentPipeline},
      {"depth resolve pipelines", &BuildDepthResolvePipelines}, {"draw layout", &BuildDrawLayout},
  };
  for (const Step& step : kFatal) {
    REX_INFO(rex::LogGpu(), "Host device: {}", step.name);
    if (!step.run(s)) {
      REX_ERROR(rex::LogGpu(), "Host device: {} failed", step.name);
      return Fail(lock);
    }
  }
  // From here on no result is checked, so a shader or pipeline that could not be made does not
  // keep the device from becoming ready.
  REX_INFO(rex::LogGpu(), "Host device: {}", "rectangle list shader");
  BuildRectangleListShader(s);
  REX_INFO(rex::LogGpu(), "Host device: {}", "stream convert pipeline");
  BuildStreamConvertPipeline(s);
  REX_INFO(rex::LogGpu(), "Host device: {}", "target readback pipeline");
  BuildTargetReadbackPipeline(s);
  REX_INFO(rex::LogGpu(), "Host device: {}", "texture mip shader");
  s.texture_mip_ps = CreateHostShader(s.device.get(), BuiltinBlob(BuiltinShader::kTextureMipPs), "texture_mip_ps");
  REX_INFO(rex::LogGpu(), "Host device: {}", "pipeline prebuild");
  StartPipelinePrebuild();
  REX_INFO(rex::LogGpu(), "Host device: {}", "ready");
  // Stored last, with release order, so a thread that reads true with acquire order also sees
  // everything built above.
  s.ready.store(true, std::memory_order_release);
  return true;
}

namespace detail {

// Rebuilds one framebuffer and one semaphore per swap-chain image, with index i in both vectors
// belonging to image i. The old ones are dropped first, so the GPU must be done with them. On
// failure no framebuffers are left; semaphores already made stay until the next call clears them.
bool BuildSwapChainTargets(VideoState& s) {
  while (!s.swap_framebuffers.empty()) s.swap_framebuffers.pop_back();
  while (!s.swap_semaphores.empty()) s.swap_semaphores.pop_back();
  const uint32_t n = s.swap_chain->getTextureCount();
  for (uint32_t i = 0; i < n; ++i) {
    const plume::RenderTexture* color = s.swap_chain->getTexture(i);
    plume::RenderFramebufferDesc desc;
    desc.colorAttachments = &color;
    desc.colorAttachmentsCount = 1;
    auto fb = s.device->createFramebuffer(desc);
    if (!fb) {
      REX_ERROR(rex::LogGpu(), "Swapchain framebuffer {} creation failed", i);
      while (!s.swap_framebuffers.empty()) s.swap_framebuffers.pop_back();
      return false;
    }
    s.swap_framebuffers.push_back(std::move(fb));
    s.swap_semaphores.push_back(s.device->createCommandSemaphore());
  }
  uint32_t w = 0, h = 0;
  // The window size is only logged; the targets take their size from the chain's images.
  if (!GetRenderWindowPixelSize(&w, &h)) w = h = 0;
  REX_INFO(rex::LogGpu(), "Swapchain: {}x{} ({} images), window {}x{} pixels", s.swap_chain->getWidth(), s.swap_chain->getHeight(), n, w,
           h);
  // A chain without images counts as a failure, although no creation call failed.
  return n != 0;
}

// Takes the mutex itself. The wait has to come before the release, since submitted lists may still
// use the objects being destroyed.
void ResetStateForTesting() {
  VideoState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.queue) WaitAllSubmitted(s);
  ReleaseHostObjects(s);
  s.ready.store(false, std::memory_order_release);
  s.shutting_down.store(false, std::memory_order_release);
  s.texture_slots_in_use = 0;
  s.lists_opened = 0;
  s.list_draws = 0;
}

// The answer is false for every device, so CreateHostDevice asks for a swap chain without present
// wait.
bool PresentWaitWanted(plume::RenderDevice*) { return false; }
// A swap-chain rebuild in progress has finished once the lock is had.
void EndPresentWaits() { presentation::EndPresentWaitsNow(); }

}  // namespace detail

// The order matters: the flag is raised before anything stops, and the prebuild and render thread
// end before the mutex is taken, because the render thread needs it to finish its items. Only then
// is the GPU waited for. Nothing is destroyed here, so the device still exists when
// BeforeDeviceDestroyed runs.
void Video::BeginShutdown() {
  VideoState& s = State();
  s.shutting_down.store(true, std::memory_order_release);
  detail::EndPresentWaits();
  StopPipelinePrebuild();
  render_thread::Stop();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.queue) detail::WaitAllSubmitted(s);
  quelm::norvi_gpu::BeforeDeviceDestroyed();
}

plume::RenderDevice* Video::Device() { return State().device.get(); }

// Address 0 means no guest device. Both fields change under the mutex so the present sees them
// agree, while GuestDevice() reads the atomic alone without locking.
void Video::SetGuestDevice(uint32_t address) {
  VideoState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.guest_device.store(address, std::memory_order_release);
  s.has_guest_device = address != 0;
}

uint32_t Video::GuestDevice() { return State().guest_device.load(std::memory_order_acquire); }
// Only raises a flag, so any thread may call it without the mutex and without waiting for a
// present.
void Video::RequestResize() { State().resize_requested.store(true, std::memory_order_seq_cst); }

// The mutex keeps the hook from being replaced while a present that holds it is using the old one.
void Video::SetOverlayHook(OverlayHook hook) {
  VideoState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.overlay_hook = std::move(hook);
}

// The accessors ending in Locked do not lock: the caller must already hold the mutex, and taking
// it here would deadlock because it is not recursive.
plume::RenderCommandList* Video::CommandListLocked() { return State().list; }
// The ring belongs to the current frame slot: with slot 1 this is uploads[1]. A pointer kept after
// the slot changes names the other frame's ring, so ask again for each use.
UploadRing* Video::UploadsLocked() {
  VideoState& s = State();
  return &s.uploads[s.slot];
}
void Video::NoteDrawLocked() { State().list_draws += 1; }
std::string Video::LatencyTrimReport() { return std::string(); }

// Because it takes the mutex, a call made during CreateHostDevice waits for the set-up to end and
// then reports its outcome. It must not be called with the mutex held.
bool Video::HostReady() {
  VideoState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.ready.load(std::memory_order_acquire);
}

}  // namespace norvi::gpu
