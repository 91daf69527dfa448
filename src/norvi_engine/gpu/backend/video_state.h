// Renderer state and host device set-up: the one VideoState record and the static operations of Video.
//
// Ownership: every host GPU object of the renderer lives here. Fields marked
// [render] are touched only with `mutex` held (the render thread's locked
// items, the present, the set-up on the UI thread, the memory report).
// Atomics are read without it. The record is created on first use and kept
// to the end of the process; at exit the render thread is stopped and the
// GPU waited for before the Vulkan driver's own exit handlers run.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "gpu/render/upload_ring.h"
#include "plume/plume_render_interface.h"

namespace norvi::gpu {

struct PresentImage;

inline constexpr uint32_t kTextureDescriptorCount = 8192;
inline constexpr uint32_t kSamplerDescriptorCount = 256;

// Bits of a bindless table, one per entry.
class SlotBits {
 public:
  void Reset(uint32_t n) { words_.assign((n + 63) / 64, 0); size_ = n; }
  bool Test(uint32_t i) const { return i < size_ && ((words_[i >> 6] >> (i & 63)) & 1); }
  void Set(uint32_t i) { if (i < size_) words_[i >> 6] |= 1ull << (i & 63); }
  void Clear(uint32_t i) { if (i < size_) words_[i >> 6] &= ~(1ull << (i & 63)); }
  uint32_t size() const { return size_; }

 private:
  std::vector<uint64_t> words_;
  uint32_t size_ = 0;
};

using OverlayHook = std::function<void(plume::RenderCommandList*, plume::RenderFramebuffer*, uint32_t, uint32_t)>;

struct VideoState {
  VideoState();
  ~VideoState();
  VideoState(const VideoState&) = delete;
  VideoState& operator=(const VideoState&) = delete;

  // [render] fields, in declaration order (destroyed in reverse). Every
  // access holds `mutex`. Who writes them:
  //   set-up: the host device set-up on the UI thread, before `ready` is
  //     stored; afterwards only read (and destroyed at shutdown);
  //   render: the render thread (its locked items and the present), after
  //     the set-up made them;
  //   any: any thread, under the mutex.
  // The memory report and the statistics only read, under the mutex.
  //
  // set-up: the device and its queue.
  std::unique_ptr<plume::RenderInterface> render_interface;
  std::unique_ptr<plume::RenderDevice> device;
  std::unique_ptr<plume::RenderCommandQueue> queue;
  std::string description;
  // render: the two frame slots, their lists, kick lists, uploads and
  // timing queries.
  std::unique_ptr<plume::RenderCommandList> slot_lists[2];
  std::unique_ptr<plume::RenderCommandFence> slot_fences[2];
  std::unique_ptr<plume::RenderCommandSemaphore> slot_semaphores[2];
  bool slot_submitted[2] = {};
  UploadRing uploads[2];
  uint32_t slot = 0;
  plume::RenderCommandList* list = nullptr;
  bool list_open = false;
  std::unique_ptr<plume::RenderCommandList> kick_lists[2][6];
  plume::RenderCommandList* kick_list[2] = {};
  uint32_t kicks[2] = {};
  plume::RenderCommandList* pending_kick_list = nullptr;
  uint64_t cleaner_seq = 0;
  uint32_t list_draws = 0;
  uint64_t lists_opened = 0;
  std::unique_ptr<plume::RenderQueryPool> frame_queries[2];
  uint32_t frame_query_count[2] = {};
  bool frame_timing_open = false;
  // render (the present): the swap chain and its images; set-up makes the
  // first ones. resize_requested is an atomic any thread sets.
  std::unique_ptr<plume::RenderSwapChain> swap_chain;
  std::vector<std::unique_ptr<plume::RenderFramebuffer>> swap_framebuffers;
  std::vector<std::unique_ptr<plume::RenderCommandSemaphore>> swap_semaphores;
  std::atomic<bool> resize_requested{false};
  // render: the bindless tables and their slot bits (set-up makes them).
  std::unique_ptr<plume::RenderDescriptorSet> texture_set;
  std::unique_ptr<plume::RenderDescriptorSet> sampler_set;
  SlotBits texture_slots_used;
  uint32_t texture_slots_in_use = 0;
  SlotBits sampler_slots_used;
  // set-up: table sizes in force, the full 8,192 textures and 256 samplers
  // where the device allows, smaller where its descriptor limits are lower.
  uint32_t texture_table_size = kTextureDescriptorCount;
  uint32_t sampler_table_size = kSamplerDescriptorCount;
  // set-up: the null and poison textures; the render thread fills them once
  // (null_textures_filled) on its first list.
  std::unique_ptr<plume::RenderTexture> null_texture;
  std::unique_ptr<plume::RenderTextureView> null_texture_view;
  std::unique_ptr<plume::RenderTexture> null_texture_3d;
  std::unique_ptr<plume::RenderTextureView> null_texture_3d_view;
  std::unique_ptr<plume::RenderTexture> null_texture_cube;
  std::unique_ptr<plume::RenderTextureView> null_texture_cube_view;
  std::unique_ptr<plume::RenderTexture> poison_texture;
  std::unique_ptr<plume::RenderTextureView> poison_texture_view;
  bool null_textures_filled = false;
  // set-up: the built-in samplers, layouts, shaders and pipelines.
  std::unique_ptr<plume::RenderSampler> linear_clamp_sampler;
  std::unique_ptr<plume::RenderSampler> point_clamp_sampler;
  std::unique_ptr<plume::RenderPipelineLayout> utility_layout;
  std::unique_ptr<plume::RenderShader> present_vs;
  std::unique_ptr<plume::RenderShader> present_ps;
  std::unique_ptr<plume::RenderPipeline> present_pipeline;
  float default_gamma = 1.0f;
  // render: the front buffer the last present showed.
  uint32_t last_front_buffer = 0;
  std::unique_ptr<plume::RenderShader> depth_resolve_ps;
  std::unique_ptr<plume::RenderShader> depth_resolve_ms_ps;
  std::unique_ptr<plume::RenderShader> resolve_copy_ps;
  // render: resolve-copy pipelines made per format as resolves need them.
  std::unordered_map<uint32_t, std::unique_ptr<plume::RenderPipeline>> resolve_copy_pipelines;
  std::unique_ptr<plume::RenderPipeline> depth_resolve_pipelines[2];
  std::unique_ptr<plume::RenderPipeline> depth_only_resolve_pipelines[2];
  std::unique_ptr<plume::RenderShader> texture_mip_ps;
  std::unique_ptr<plume::RenderShader> rectangle_list_gs;
  std::unique_ptr<plume::RenderShader> rectangle_list_hs;
  std::unique_ptr<plume::RenderShader> rectangle_list_ds;
  std::unique_ptr<plume::RenderShader> point_sprite_gs;
  std::unique_ptr<plume::RenderShader> point_sprite_hs;
  std::unique_ptr<plume::RenderShader> point_sprite_ds;
  std::unique_ptr<plume::RenderPipelineLayout> draw_layout;
  // render: the draw translation's per-slot buffers (memory export, stream
  // conversion, fetch data), grown as draws need them; the compute
  // layouts, shaders and pipelines are set-up's.
  std::unique_ptr<plume::RenderBuffer> memexport_buffers[2];
  uint64_t memexport_buffer_size[2] = {};
  std::unique_ptr<plume::RenderBuffer> memexport_readbacks[2];
  uint64_t memexport_readback_size[2] = {};
  std::unique_ptr<plume::RenderBuffer> memexport_scratch[2];
  uint64_t memexport_scratch_size[2] = {};
  uint64_t memexport_scratch_used[2] = {};
  std::unique_ptr<plume::RenderPipelineLayout> stream_convert_layout;
  std::unique_ptr<plume::RenderShader> stream_convert_cs;
  std::unique_ptr<plume::RenderPipeline> stream_convert_pipeline;
  std::unique_ptr<plume::RenderDescriptorSet> stream_convert_set;
  plume::RenderBuffer* stream_convert_set_buffers[3] = {};
  std::unique_ptr<plume::RenderBuffer> exported_streams[2];
  uint64_t exported_streams_size[2] = {};
  uint64_t exported_streams_used[2] = {};
  // The sixteen zero bytes unfed vertex inputs read (made on first use).
  std::unique_ptr<plume::RenderBuffer> zero_stream;
  std::unique_ptr<plume::RenderBuffer> fetch_data[2];
  uint64_t fetch_data_size[2] = {};
  uint64_t fetch_data_used[2] = {};
  std::unique_ptr<plume::RenderPipelineLayout> target_readback_layout;
  std::unique_ptr<plume::RenderShader> target_readback_cs;
  std::unique_ptr<plume::RenderPipeline> target_readback_pipeline;
  // render (any thread retires under the mutex; the slot's drain on the
  // render thread destroys): objects waiting for their slot's fence.
  std::vector<std::unique_ptr<plume::RenderTexture>> retired_textures[2];
  std::vector<std::unique_ptr<plume::RenderTextureView>> retired_views[2];
  std::vector<std::unique_ptr<plume::RenderBuffer>> retired_buffers[2];
  std::vector<std::unique_ptr<plume::RenderFramebuffer>> retired_framebuffers[2];
  std::vector<std::unique_ptr<plume::RenderDescriptorSet>> retired_sets[2];
  std::vector<uint32_t> freed_texture_slots[2];
  // Views and textures a slot's drain took out of the table: lists of the
  // other slot recorded before that drain may still name them through the
  // table, so they die at the other slot's next drain.
  std::vector<std::unique_ptr<plume::RenderTextureView>> late_views[2];
  std::vector<std::unique_ptr<plume::RenderTexture>> late_textures[2];
  // any: the overlay drawn into each present (Video::SetOverlayHook).
  OverlayHook overlay_hook;
  // any: whether the title made its device (Video::SetGuestDevice, beside
  // guest_device); the present reads it.
  bool has_guest_device = false;

  // The renderer's state mutex (not recursive).
  std::mutex mutex;
  // Shared flags, read without the mutex with acquire order. ready: stored
  // by the set-up (UI thread) and by shutdown; guest_device: stored by the
  // hooks' device creation on a guest thread; last_present_ms: stored by
  // the present on the render thread; shutting_down: stored by shutdown.
  std::atomic<bool> ready{false};
  std::atomic<uint32_t> guest_device{0};
  std::atomic<int64_t> last_present_ms{0};
  std::atomic<bool> shutting_down{false};
};

// The record, or null before its first use (then call StateSlow).
extern std::atomic<VideoState*> g_state;
VideoState* StateSlow();
inline VideoState& State() {
  VideoState* s = g_state.load(std::memory_order_acquire);
  return s ? *s : *StateSlow();
}

class Video {
 public:
  // Host device set-up; UI thread. True when the device is ready.
  static bool CreateHostDevice();
  // Stops queueing, the prebuild, the render thread and waits for the GPU.
  static void BeginShutdown();
  static plume::RenderDevice* Device();
  static void SetGuestDevice(uint32_t address);
  static uint32_t GuestDevice();
  static void RequestResize();
  static void SetOverlayHook(OverlayHook hook);
  static plume::RenderCommandList* CommandListLocked();
  static UploadRing* UploadsLocked();
  static void NoteDrawLocked();
  static void NotePresentingSwap(uint64_t swap);
  static std::string LatencyTrimReport();
  static bool HostReady();

  // Frame slots.
  static bool EnsureCommandListLocked();
  static void KickLocked();
  static void RetireLocked(std::unique_ptr<plume::RenderTexture> object);
  static void RetireLocked(std::unique_ptr<plume::RenderTextureView> object);
  static void RetireLocked(std::unique_ptr<plume::RenderBuffer> object);
  static void RetireLocked(std::unique_ptr<plume::RenderFramebuffer> object);
  static void RetireLocked(std::unique_ptr<plume::RenderDescriptorSet> object);

  // Bindless tables.
  static uint32_t AllocateTextureSlotLocked();
  static void SetTextureSlotLocked(uint32_t slot, plume::RenderTexture* texture, plume::RenderTextureView* view);
  static void FreeTextureSlotLocked(uint32_t slot);
  static uint32_t TextureSlotsInUseLocked();
  static bool UploadRGBA8Locked(plume::RenderTexture* texture, uint32_t width, uint32_t height, const uint8_t* pixels);

  // Presentation (render thread unless noted; see backend/present.h).
  static void Present(const PresentImage* image);
  static void PresentOverlayOnly();
  static uint64_t PresentCount();
  // Any thread: keeps the game's 3 x 256 ramp for the next present.
  static void NoteGameGamma(const uint8_t* ramp);
  static bool PresentWaitOn();
  static int64_t WaitPresentShown(uint64_t a, uint64_t b, int64_t* out);
  static int64_t PresentDone(uint64_t value);
};

namespace detail {
bool BuildSwapChainTargets(VideoState& state);
void SubmitAndAdvance(VideoState& state, plume::RenderCommandSemaphore* wait, plume::RenderCommandSemaphore* signal);
void SubmitAndWaitLocked(VideoState& state);
void WaitSlotLocked(VideoState& state, uint32_t slot);
void WaitAllSubmitted(VideoState& state);
void DrainSlot(VideoState& state, uint32_t slot);
void BeginListTiming(VideoState& state);
void EndListTiming(VideoState& state, bool final);
void LatencyTrimLocked(VideoState& state);
std::string LatencyTrimReport();
// Presentation hooks of the present (not built here): answer false / nothing.
bool PresentWaitWanted(plume::RenderDevice* device);
void EndPresentWaits();
// Destroys every host object and clears the flags, as before the first
// set-up (tests run several set-ups in one process).
void ResetStateForTesting();
// The last frame GPU time reported (milliseconds; for tests and statistics).
double LastGpuFrameMs();
}  // namespace detail

}  // namespace norvi::gpu
