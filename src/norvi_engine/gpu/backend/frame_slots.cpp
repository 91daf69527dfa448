// Frame slots and submission: opening lists, submit-and-advance, submit-and-wait, slot waits, drains and retirement.
#include <atomic>
#include <cstring>

#include "gpu/backend/gpu_profile.h"
#include "gpu/backend/render_interface.h"
#include "gpu/backend/render_thread.h"
#include "gpu/backend/video_state.h"
#include "gpu/draw_timing.h"
#include "gpu/record_proxy.h"
#include "gpu/render/draw_translation.h"
#include "gpu/stats/frame_stats.h"
#include "rex/latency.h"

namespace norvi::gpu {
namespace {
// Latency bookkeeping; touched under the state mutex.
uint64_t g_presenting_swap = 0;
// The swap each slot's last submission presented, handed to the latency log once its fence has
// been waited for.
uint64_t g_slot_swap[2] = {};
// True when a slot has nothing left to report: already reported, or submitted without a swap.
bool g_gpu_done_noted[2] = {};
std::atomic<double> g_last_gpu_ms{0.0};

// A kick list stands in for the slot's own list until a wait on the slot clears it.
plume::RenderCommandList* SlotList(VideoState& s, uint32_t slot) {
  return s.kick_list[slot] ? s.kick_list[slot] : s.slot_lists[slot].get();
}

// Copies one texel into each layer from the same upload. The row width of 64 texels at 4 bytes is
// the 256 bytes the caller allocates.
void FillNullTexture(VideoState& s, plume::RenderTexture* texture, const UploadRing::Allocation& a, uint32_t layers) {
  s.list->barriers(plume::RenderBarrierStage::COPY, {texture, plume::RenderTextureLayout::COPY_DEST});
  for (uint32_t layer = 0; layer < layers; ++layer) {
    s.list->copyTextureRegion(plume::RenderTextureCopyLocation::Subresource(texture, layer),
                              plume::RenderTextureCopyLocation::PlacedFootprint(a.buffer, plume::RenderFormat::R8G8B8A8_UNORM, 1, 1, 1,
                                                                                64, a.offset));
  }
  s.list->barriers(plume::RenderBarrierStage::GRAPHICS, {texture, plume::RenderTextureLayout::SHADER_READ});
}

void Execute(VideoState& s, uint32_t slot, plume::RenderCommandSemaphore* wait, plume::RenderCommandSemaphore* signal) {
  const plume::RenderCommandList* lists[2];
  uint32_t n = 0;
  // Earlier recorded work goes first in the same submission, so the slot's fence covers both
  // lists.
  if (s.pending_kick_list) lists[n++] = s.pending_kick_list;
  lists[n++] = SlotList(s, slot);
  s.pending_kick_list = nullptr;
  const bool timing = morvex::norvi_timing::On();
  const uint64_t t0 = timing ? morvex::norvi_timing::SteadyNs() : 0;
  s.queue->executeCommandLists(lists, n, wait ? &wait : nullptr, wait ? 1 : 0, signal ? &signal : nullptr, signal ? 1 : 0,
                               s.slot_fences[slot].get());
  if (timing) morvex::norvi_timing::Add(morvex::norvi_timing::Part::kSubmit, morvex::norvi_timing::SteadyNs() - t0);
}

// The order matters: closing timestamps are recorded while the list still accepts commands, and
// the uploads are published before Execute hands the list to the queue.
void EndForSubmit(VideoState& s, uint32_t slot, bool final) {
  detail::FinishRecordingLocked(s);
  detail::EndListTiming(s, final);
  quelm::norvi_gpu::record::Drain();
  SlotList(s, slot)->end();
  s.uploads[slot].Publish();
}


}  // namespace

// Held until the next SubmitAndAdvance, which ties it to the submitted slot and sets it back to 0.
void Video::NotePresentingSwap(uint64_t swap) { g_presenting_swap = swap; }

namespace detail {

double LastGpuFrameMs() { return g_last_gpu_ms.load(std::memory_order_relaxed); }

void BeginListTiming(VideoState& s) {
  gpu_profile::BeginList(s);
  s.frame_timing_open = false;
  const uint32_t slot = s.slot;
  // The pool's 64 queries hold 32 start and end pairs. Pair 31 uses queries 62 and 63; further
  // lists in the frame go untimed.
  if (s.frame_queries[slot] && s.frame_query_count[slot] <= 31) {
    // Reset only ahead of the first pair, since later lists of the same frame add theirs to the
    // pool.
    if (s.frame_query_count[slot] == 0) s.list->resetQueryPool(s.frame_queries[slot].get(), 0, 64);
    s.list->writeTimestamp(s.frame_queries[slot].get(), 2 * s.frame_query_count[slot]);
    s.frame_timing_open = true;
  }
}

void EndListTiming(VideoState& s, bool final) {
  gpu_profile::EndList(s, final);
  const uint32_t slot = s.slot;
  // The open flag ensures that an end is written only where BeginListTiming wrote a start.
  if (s.frame_queries[slot] && s.frame_timing_open) {
    s.list->writeTimestamp(s.frame_queries[slot].get(), 2 * s.frame_query_count[slot] + 1);
    s.frame_query_count[slot] += 1;
    // Only the pairs written are read back (WaitSlotLocked), so the rest of
    // the pool needs no value: filling it cost a pipeline flush per query
    // on software drivers, most of an empty frame's time.
    s.frame_timing_open = false;
    (void)final;
  }
}

// Ends the frame and moves to the other of the two slots, first waiting for that slot's previous
// submission. With no list open nothing is submitted and the semaphores go unused, but the slot
// still changes.
void SubmitAndAdvance(VideoState& s, plume::RenderCommandSemaphore* wait, plume::RenderCommandSemaphore* signal) {
  const uint32_t cur = s.slot;
  if (s.list_open) {
    EndForSubmit(s, cur, true);
    s.list_open = false;
    s.list = nullptr;
    Execute(s, cur, wait, signal);
    s.slot_submitted[cur] = true;
    g_slot_swap[cur] = g_presenting_swap;
    g_gpu_done_noted[cur] = g_presenting_swap == 0;
  }
  g_presenting_swap = 0;
  s.slot = 1 - cur;
  // The wait must come before the drain, which destroys objects and resets the upload ring that
  // the slot's earlier lists may use.
  WaitSlotLocked(s, s.slot);
  CompleteMemExportsLocked(s.slot);
  // WaitSlotLocked leaves the count alone when the slot was not marked submitted, so it is cleared
  // here too.
  s.frame_query_count[s.slot] = 0;
  DrainSlot(s, s.slot);
}

// Runs what has been recorded and carries on in the same slot with a new list. The slot is not
// drained, so retired objects and upload space are kept until it comes round again.
void SubmitAndWaitLocked(VideoState& s) {
  if (!s.list_open) return;
  const uint32_t cur = s.slot;
  EndForSubmit(s, cur, false);
  Execute(s, cur, nullptr, nullptr);
  {
    render_thread::WaitScope wait;
    s.queue->waitForCommandFence(s.slot_fences[cur].get());
  }
  // The fence has just been waited for, so WaitSlotLocked must not wait for it again.
  s.slot_submitted[cur] = false;
  s.kicks[cur] = 0;
  s.kick_list[cur] = nullptr;
  s.list = quelm::norvi_gpu::record::Wrap(s.slot_lists[cur].get());
  s.list->begin();
  s.list_draws = 0;
  s.lists_opened += 1;
  // Opens a further timestamp pair; the frame's GPU time becomes the sum over its lists.
  BeginListTiming(s);
}

// After this the GPU has finished the slot's submission, and its timings have been collected. A
// slot with no submission outstanding returns at once.
void WaitSlotLocked(VideoState& s, uint32_t slot) {
  if (!s.slot_submitted[slot]) return;
  {
    render_thread::WaitScope wait;
    s.queue->waitForCommandFence(s.slot_fences[slot].get());
  }
  if (!g_gpu_done_noted[slot]) {
    g_gpu_done_noted[slot] = true;
    rex::latency::NoteGpuDone(g_slot_swap[slot]);
  }
  s.slot_submitted[slot] = false;
  const uint32_t c = s.frame_query_count[slot];
  s.frame_query_count[slot] = 0;
  if (s.frame_queries[slot] && c > 0) {
    s.frame_queries[slot]->queryResults(2 * c);
    const uint64_t* t = s.frame_queries[slot]->getResults();
    uint64_t sum = 0;
    for (uint32_t k = 0; k < c; ++k) {
      // Pairs of 1000 to 4000 and 5000 to 7000 ns add up to 5000 ns, or 0.005 ms. A pair whose end
      // is not after its start is skipped, as the unsigned difference would wrap.
      if (t[2 * k + 1] > t[2 * k]) sum += t[2 * k + 1] - t[2 * k];
    }
    const double ms = static_cast<double>(sum) / 1000000.0;
    g_last_gpu_ms.store(ms, std::memory_order_relaxed);
    norvi::frame_stats::OnGpuFrame(ms);
  }
  gpu_profile::Collect(s, slot);
  s.kicks[slot] = 0;
  s.kick_list[slot] = nullptr;
}

// The other slot is also drained. The current one is only waited for, because its open list may
// still name its uploads and retired objects.
void WaitAllSubmitted(VideoState& s) {
  const uint32_t other = 1 - s.slot;
  if (s.slot_submitted[other]) {
    WaitSlotLocked(s, other);
    CompleteMemExportsLocked(other);
    DrainSlot(s, other);
  }
  if (s.slot_submitted[s.slot]) {
    WaitSlotLocked(s, s.slot);
    CompleteMemExportsLocked(s.slot);
  }
}

// Call only once the slot's fence has been waited for. A view retired in slot 0 moves to
// late_views[1] when slot 0 drains and is destroyed when slot 1 next drains.
void DrainSlot(VideoState& s, uint32_t slot) {
  // Freed table entries first: a retired view must be out of the table
  // before it is destroyed.
  for (uint32_t e : s.freed_texture_slots[slot]) {
    // Entries 0 to 2 are never rewritten or freed here, and numbers beyond the table are ignored.
    if (e < 3 || e >= s.texture_table_size) continue;
    // The entry is pointed at a texture that stays alive, so the table does not keep naming a view
    // about to be destroyed.
    if (s.poison_texture && s.poison_texture_view) {
      s.texture_set->setTexture(e, s.poison_texture.get(), plume::RenderTextureLayout::SHADER_READ, s.poison_texture_view.get());
    } else {
      s.texture_set->setTexture(e, s.null_texture.get(), plume::RenderTextureLayout::SHADER_READ, s.null_texture_view.get());
    }
    // Tested before clearing, so an entry listed twice lowers the count once.
    const bool was = s.texture_slots_used.Test(e);
    s.texture_slots_used.Clear(e);
    if (was && s.texture_slots_in_use > 0) s.texture_slots_in_use -= 1;
  }
  s.freed_texture_slots[slot].clear();
  auto drain = [](auto& list) {
    while (!list.empty()) list.pop_back();
  };
  // Handed over by the other slot's last drain; this slot's fence covered
  // every list that could still name them.
  drain(s.late_views[slot]);
  drain(s.late_textures[slot]);
  drain(s.retired_framebuffers[slot]);
  // The other slot's open or pending list was recorded with the table as it
  // was before the rewrite above: views and textures wait for its fence.
  const uint32_t other = 1 - slot;
  for (auto& v : s.retired_views[slot]) s.late_views[other].push_back(std::move(v));
  s.retired_views[slot].clear();
  for (auto& t : s.retired_textures[slot]) s.late_textures[other].push_back(std::move(t));
  s.retired_textures[slot].clear();
  drain(s.retired_buffers[slot]);
  drain(s.retired_sets[slot]);
  ReleaseCacheCopiesLocked(slot);
  // Only the fill levels restart; the buffers themselves stay for the next frame in this slot.
  s.memexport_scratch_used[slot] = 0;
  s.exported_streams_used[slot] = 0;
  s.fetch_data_used[slot] = 0;
  s.uploads[slot].Reset();
}

void LatencyTrimLocked(VideoState&) {}
std::string LatencyTrimReport() { return std::string(); }

}  // namespace detail

// Callers must check the result before using s.list: it is false before the renderer is ready and
// during shutdown.
bool Video::EnsureCommandListLocked() {
  VideoState& s = State();
  if (s.list_open) return true;
  if (!s.ready.load(std::memory_order_acquire) || s.shutting_down.load(std::memory_order_acquire)) return false;
  s.list = quelm::norvi_gpu::record::Wrap(SlotList(s, s.slot));
  s.list->begin();
  s.list_open = true;
  s.list_draws = 0;
  s.lists_opened += 1;
  detail::BeginListTiming(s);
  if (!s.null_textures_filled) {
    UploadRing& ring = s.uploads[s.slot];
    UploadRing::Allocation a = ring.Allocate(256, 512);
    // The list is open and usable even though the fill failed; the flag stays false, so the fill
    // is tried again when this method next opens a list.
    if (a.host == nullptr) return true;
    std::memset(a.host, 0, 256);
    FillNullTexture(s, s.null_texture.get(), a, 1);
    FillNullTexture(s, s.null_texture_3d.get(), a, 1);
    FillNullTexture(s, s.null_texture_cube.get(), a, 6);
    bool filled = true;
    if (s.poison_texture) {
      UploadRing::Allocation p = ring.Allocate(256, 512);
      if (p.host == nullptr) {
        filled = false;
      } else {
        const uint32_t magenta = 0xFFFF00FFu;  // bytes FF 00 FF FF: red 255, green 0, blue 255, alpha 255
        std::memset(p.host, 0, 256);
        std::memcpy(p.host, &magenta, 4);
        FillNullTexture(s, s.poison_texture.get(), p, 1);
      }
    }
    s.null_textures_filled = filled;
  }
  return true;
}

void Video::KickLocked() {
  // Mid-frame submission belongs to the console backend only.
  VideoState& s = State();
  if (!s.list_open || detail::LatchBackend() != Backend::kDeko3d) return;
}

// Files the object under the current slot, whose list may still name it, to be destroyed after a
// later fence wait. Null is ignored, so callers can retire members without checking them.
template <class T>
static void Retire(std::vector<std::unique_ptr<T>> (&lists)[2], std::unique_ptr<T> object) {
  if (!object) return;
  lists[State().slot].push_back(std::move(object));
}

void Video::RetireLocked(std::unique_ptr<plume::RenderTexture> o) { Retire(State().retired_textures, std::move(o)); }
void Video::RetireLocked(std::unique_ptr<plume::RenderTextureView> o) { Retire(State().retired_views, std::move(o)); }
void Video::RetireLocked(std::unique_ptr<plume::RenderBuffer> o) { Retire(State().retired_buffers, std::move(o)); }
void Video::RetireLocked(std::unique_ptr<plume::RenderFramebuffer> o) { Retire(State().retired_framebuffers, std::move(o)); }
void Video::RetireLocked(std::unique_ptr<plume::RenderDescriptorSet> o) { Retire(State().retired_sets, std::move(o)); }

}  // namespace norvi::gpu
