// Presentation: PresentLocked, swap-chain rebuilds, the game and overlay-only entry points and the present count.
#include "gpu/backend/present.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "gpu/backend/frame_capture.h"
#include "gpu/backend/gpu_profile.h"
#include "gpu/backend/present_keys.h"
#include "gpu/backend/render_interface.h"
#include "gpu/backend/render_thread.h"
#include "gpu/backend/scanout.h"
#include "gpu/overlay/overlay_drawer.h"
#include "gpu/overlay/overlay_layer.h"
#include "gpu/render/draw_translation.h"
#include "gpu/render/surfaces.h"
#include "gpu/render/textures.h"
#include "gpu/tuning.h"
#include "rex/logging.h"

namespace norvi::gpu::presentation {
namespace {

// Puts one frame on the swap chain: takes up a changed vsync setting or a pending rebuild,
// acquires an image, draws the game picture or black, lays the overlays on top, submits and
// presents. Game frames and overlay-only frames share PresentLocked. Only game frames stamp
// last_present_ms and raise the count, and the overlay-only path reads that stamp to keep away
// while the game is presenting. A failed present does not rebuild on the spot; it raises
// resize_requested, which the next PresentLocked consumes.
std::mutex g_count_mutex;
std::atomic<uint64_t> g_present_count{0};
// [render]: a new swap chain has vertical sync on.
bool g_applied_vsync = true;
std::shared_mutex g_present_wait_lock;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Must run before PresentLocked tests needsResize, so that a switch and the rebuild it asks for
// fall into the same present.
void ApplyVsync(VideoState& s) {
  const bool want = norvi_vsync();
  if (want == g_applied_vsync) return;
  // The swap chain asks for a rebuild, which the present then makes.
  if (s.swap_chain) s.swap_chain->setVsyncEnabled(want);
  g_applied_vsync = want;
  REX_INFO(rex::LogGpu(), "Vsync {}", want ? "on" : "off");
}

void SubmitOpenList(VideoState& s) {
  if (s.list_open) detail::SubmitAndAdvance(s, nullptr, nullptr);
}

bool Acquire(VideoState& s, uint32_t* index) {
  render_thread::WaitScope wait;
  return s.swap_chain->acquireTexture(s.slot_semaphores[s.slot].get(), index);
}

}  // namespace

// The order matters: the open list is submitted and all submitted work waited for before the
// framebuffers go, because the GPU may still be using them. When the resize fails or leaves an
// empty chain, swap_framebuffers stays empty, which PresentLocked reads as nothing to draw to.
void RebuildSwapChain(VideoState& s) {
  SubmitOpenList(s);
  detail::WaitAllSubmitted(s);
  while (!s.swap_framebuffers.empty()) s.swap_framebuffers.pop_back();
  std::unique_lock<std::shared_mutex> lock(g_present_wait_lock);
  bool ok = s.swap_chain && s.swap_chain->resize();
  if (ok) ok = !s.swap_chain->isEmpty() && detail::BuildSwapChainTargets(s);
  // A chain with a zero width or height has no area to show, so that case is not logged as an
  // error.
  if (!ok && s.swap_chain && s.swap_chain->getWidth() != 0 && s.swap_chain->getHeight() != 0) {
    REX_ERROR(rex::LogGpu(), "Swapchain resize failed");
  }
}

void PresentLocked(VideoState& s, const PresentImage* in) {
  ReportDeviceLost(s.device.get());
  PresentImage diag;
  const PresentImage* image = in;
  // A null input stays null and ends as a black frame. Otherwise the diagnostic substitution works
  // on a local copy, and the caller's image is not changed.
  if (in) {
    diag = DiagTextureImageLocked(*in);
    image = &diag;
  }
  if (!s.swap_chain) return;
  ApplyVsync(s);
  // Exchanged before the test below, so the flag is cleared even when needsResize is already true;
  // otherwise the next present would rebuild a second time.
  const bool flagged = s.resize_requested.exchange(false, std::memory_order_acq_rel);
  if (s.swap_chain->needsResize() || flagged) RebuildSwapChain(s);
  PrepareGameGammaLocked(s);
  // Comes before the exits below, so a capture is answered even when there is no swap-chain image
  // to draw to.
  AnswerFrameCaptureLocked(s, image);
  if (s.swap_framebuffers.empty()) {
    // Nothing can be shown, but the work recorded for this frame still has to reach the GPU.
    SubmitOpenList(s);
    return;
  }
  uint32_t index = 0;
  // One failed acquire is answered with one rebuild and one retry; after a second failure the
  // frame is submitted without being shown.
  if (!Acquire(s, &index)) {
    RebuildSwapChain(s);
    if (s.swap_framebuffers.empty() || !Acquire(s, &index)) {
      SubmitOpenList(s);
      return;
    }
  }
  // Read only after the acquire succeeded, since a rebuild may submit the open list and move to
  // another slot.
  plume::RenderCommandSemaphore* acquired = s.slot_semaphores[s.slot].get();
  // Release semaphores belong to the image, not the slot: the present waits on one, and it is
  // known to be free again only once the same image is acquired again.
  plume::RenderCommandSemaphore* release = index < s.swap_semaphores.size() ? s.swap_semaphores[index].get() : nullptr;
  if (!Video::EnsureCommandListLocked() || index >= s.swap_framebuffers.size() || !release) {
    // The image must still go back to the swap chain: an empty submission
    // turns the acquire semaphore into the release one, then present it.
    plume::RenderCommandSemaphore* wait = acquired;
    if (release) {
      s.queue->executeCommandLists(nullptr, 0, &wait, 1, &release, 1, nullptr);
      render_thread::WaitScope scope;
      if (!s.swap_chain->present(index, &release, 1)) s.resize_requested.store(true, std::memory_order_release);
    } else {
      s.resize_requested.store(true, std::memory_order_release);
    }
    return;
  }
  static const uint32_t kLabel = gpu_profile::Label("present and overlays");
  gpu_profile::Mark(s, kLabel);
  plume::RenderCommandList* list = s.list;
  const uint32_t W = s.swap_chain->getWidth();
  const uint32_t H = s.swap_chain->getHeight();
  plume::RenderTexture* color = s.swap_chain->getTexture(index);
  plume::RenderFramebuffer* fb = s.swap_framebuffers[index].get();
  list->barriers(plume::RenderBarrierStage::GRAPHICS, {color, plume::RenderTextureLayout::COLOR_WRITE});
  list->setFramebuffer(fb);
  static const float kBlack[4] = {0.0f, 0.0f, 0.0f, 1.0f};
  if (Presentable(image)) {
    uint32_t w = 0, h = 0;
    ShownSize(*image, &w, &h);
    const ScanOutFit fit = ComputeScanOutFit(W, H, w, h, morvex_fill_crop());
    // Without bars the picture covers the whole target, so the clear is left out.
    if (ScanOutShowsBars(fit, W, H)) list->clearColor(0, kBlack);
    RecordScanOut(s, *image, W, H);
  } else {
    list->clearColor(0, kBlack);
  }
  // The overlays cover the full target, bars included, whatever rectangle the scan-out drew into.
  list->setViewports({0.0f, 0.0f, static_cast<float>(W), static_cast<float>(H), 0.0f, 1.0f});
  list->setScissors({0, 0, static_cast<int32_t>(W), static_cast<int32_t>(H)});
  if (s.overlay_hook) s.overlay_hook(list, fb, W, H);
  overlay::DrawLocked(list, W, H);
  list->setFramebuffer(nullptr);
  list->barriers(plume::RenderBarrierStage::GRAPHICS, {color, plume::RenderTextureLayout::PRESENT});
  detail::SubmitAndAdvance(s, acquired, release);
  render_thread::WaitScope scope;
  if (!s.swap_chain->present(index, &release, 1)) s.resize_requested.store(true, std::memory_order_release);
}

void PresentFrame(const PresentImage* image) {
  VideoState& s = State();
  if (s.shutting_down.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(s.mutex);
  // Tested again under the mutex, because a shutdown may have begun while this thread waited for
  // it.
  if (!s.ready.load(std::memory_order_acquire) || s.shutting_down.load(std::memory_order_acquire)) return;
  PresentLocked(s, image);
  s.last_present_ms.store(SteadyMs(), std::memory_order_release);
  detail::LatencyTrimLocked(s);
  std::lock_guard<std::mutex> count_lock(g_count_mutex);
  g_present_count.fetch_add(1, std::memory_order_release);
}

void PresentOverlayOnly() {
  VideoState& s = State();
  if (s.shutting_down.load(std::memory_order_acquire)) return;
  // A game that presented less than 100 ms ago carries the overlay itself: with a stamp of 5000, a
  // call at 5060 returns and one at 5100 goes on.
  if (s.guest_device.load(std::memory_order_acquire) != 0 &&
      SteadyMs() - s.last_present_ms.load(std::memory_order_acquire) < 100) {
    return;
  }
  std::unique_lock<std::mutex> lock(s.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  if (!s.ready.load(std::memory_order_acquire) || s.shutting_down.load(std::memory_order_acquire)) return;
  const bool stall = quelm::norvi_gpu::StallPresentOn();
  if (s.has_guest_device && !stall && !OverlayDrawer::HasLatest()) return;
  PresentImage image;
  if (s.has_guest_device && s.last_front_buffer != 0) {
    image = FrontBufferImageLocked(s.last_front_buffer);
    // Outside stall mode, a front buffer reported as not written is dropped, and the overlay then
    // goes over black.
    if (image.texture && !stall && !FrontBufferWrittenLocked(s.last_front_buffer)) image = PresentImage{};
  }
  PresentLocked(s, image.texture ? &image : nullptr);
}

uint64_t PresentCount() { return g_present_count.load(std::memory_order_acquire); }

void EndPresentWaitsNow() { std::unique_lock<std::shared_mutex> lock(g_present_wait_lock); }

bool AppliedVsyncForTesting() { return g_applied_vsync; }
void ResetForTesting() { g_applied_vsync = true; }

}  // namespace norvi::gpu::presentation
