/*
 * Turns kicks and fences into render-queue operations and lets the title wait on or poll the
 * result. A kick flushes deferred vertices and the queue, then FenceAdvance publishes the current
 * counter as submitted and queues its write-back. Waiters and pollers compare the reported word in
 * guest memory with the counter. Fence values step by 2, and the counter holds the value the next
 * fence will carry, not the last one submitted.
 */
#include "fences.h"

#include <chrono>

#include "command_recording.h"
#include "device_state.h"
#include "callbacks.h"
#include "records.h"
#include "render_queue_ops.h"

namespace norvi::gpu::native {

namespace b = blk;
using guest::Memory;

std::atomic<uint32_t> g_submitted_fence{0};

namespace {
std::atomic<uint32_t> g_scratch_ring{0};
std::atomic<uint32_t> g_inline_area{0};
std::atomic<uint32_t> g_inline_cursor{0};

void CountFenceQuery() {
  if (QueueOps().count_fence_query) QueueOps().count_fence_query();
}
void QueueKickFlush() {
  if (QueueOps().queue_kick_flush) QueueOps().queue_kick_flush();
}
}  // namespace

uint32_t ScratchRing() { return g_scratch_ring.load(std::memory_order_acquire); }
uint32_t InlineArea() { return g_inline_area.load(std::memory_order_acquire); }

bool EnsureRingAndInlineArea() {
  if (g_scratch_ring.load() == 0) g_scratch_ring.store(records::AllocPhysicalBlock(kScratchRingBytes));
  if (g_inline_area.load() == 0) g_inline_area.store(records::AllocPhysicalBlock(kInlineAreaBytes));
  return g_scratch_ring.load() != 0 && g_inline_area.load() != 0;
}

void ResetRingsForTesting() {
  g_scratch_ring = 0;
  g_inline_area = 0;
  g_inline_cursor = 0;
  g_submitted_fence = 0;
}

uint32_t GlobalDevice() {
  const uint32_t cell = Memory().Load32(kDevicePointerCell);
  return cell == 0 ? 0 : Memory().Load32(cell);
}

void RewindRing(Device d) {
  const uint32_t ring = ScratchRing();
  if (!d || ring == 0) return;
  d.SetW(b::kRingWrite, ring);
  d.SetW(b::kRingEnd, ring + kScratchRingBytes);
  d.SetW(b::kRingLimit, ring + 0x3C0000);
}

void FenceAdvance(Device d) {
  const uint32_t f = d.W(b::kFenceCounter);
  const uint32_t a = d.W(b::kFenceReportAddr);
  d.SetW(b::kFenceCounter, f + 2);
  // The submitted value is the one before the step: a counter of 10 submits fence 10 and becomes
  // 12.
  g_submitted_fence.store(f, std::memory_order_release);
  if (QueueOps().queue_fence_completion) QueueOps().queue_fence_completion(a, f, LastCallback());
}

namespace {
// The fence report word the render thread writes while the title polls it
// (an acquire load of aligned words, pairing with the render thread's
// release store).
uint32_t LoadReported(uint32_t address) {
  const uint8_t* p = Memory().Translate(address, 4);
  if (p == nullptr) return 0;
  if (reinterpret_cast<uintptr_t>(p) % 4 != 0) return morvex::util::LoadBE32(p);
  return __builtin_bswap32(__atomic_load_n(reinterpret_cast<const uint32_t*>(p), __ATOMIC_ACQUIRE));
}
}  // namespace

// Both sides are distances back from the counter, so wrap-around cancels out. With counter 10 and
// reported 6, fence 6 gives 4 >= 4 and has passed, while fence 8 gives 2 >= 4 and has not. A value
// ahead of the counter wraps to a huge distance.
bool FencePassed(Device d, uint32_t v) {
  const uint32_t counter = d.W(b::kFenceCounter);
  const uint32_t reported = LoadReported(d.W(b::kFenceReportAddr));
  return counter - v >= counter - reported;
}

namespace {
void Kick(Device d, bool run_callbacks) {
  // While recording, nothing is flushed and no fence advances; only the ring is rewound.
  if (!IsRecordingCommandBuffer(d.guest)) {
    if (run_callbacks) RunReadyCallbacks();
    FlushQueuedDeferredVertices(d.guest);
    QueueKickFlush();
    FenceAdvance(d);
  }
  RewindRing(d);
}
}  // namespace

uint32_t KickOff(uint32_t device) {
  const Device d = DeviceAt(device);
  if (!d) return 0;
  Kick(d, true);
  return d.W(b::kRingWrite);
}

void KickOffSegment(uint32_t device) {
  const Device d = DeviceAt(device);
  if (!d) return;
  Kick(d, false);
}

uint32_t BeginRingBig(uint32_t device, uint32_t dwords) {
  const Device d = DeviceAt(device);
  if (!d) return 0;
  const uint32_t write = d.W(b::kRingWrite);
  // Widened to 64 bits so that a large dword count cannot wrap around the end check.
  if (uint64_t{write} + 4ull * dwords <= d.W(b::kRingEnd)) return write;
  if (ScratchRing() == 0) return write;
  RewindRing(d);
  return ScratchRing();
}

uint32_t InlineAllocate(uint32_t bytes, uint32_t alignment) {
  const uint32_t area = InlineArea();
  if (area == 0 || bytes > kInlineMaxBytes) return 0;
  const bool pow2 = alignment > 3 && (alignment & (alignment - 1)) == 0;
  const uint32_t align = pow2 ? alignment : 4;
  // Reserving bytes plus alignment leaves room for padding. The mask keeps starts in the lower
  // half, so a block of kInlineMaxBytes still fits: old 0x7FFFF with alignment 4 rounds to
  // 0x80000, and 0x80000 more ends exactly at 0x100000.
  const uint32_t old = g_inline_cursor.fetch_add(bytes + align);
  const uint64_t offset = (uint64_t{old & 0x7FFFFu} + align - 1) & ~uint64_t{align - 1};
  // A large alignment can round past the area; such a block is refused.
  if (offset + bytes > kInlineAreaBytes) return 0;
  return area + static_cast<uint32_t>(offset);
}

uint32_t BlockOnFence(uint32_t device, uint32_t v) {
  CountFenceQuery();
  const Device d = DeviceAt(device);
  if (!d || d.W(b::kFenceReportAddr) == 0 || FencePassed(d, v) || d.Flag(b::kFlagB, 1)) return 0;
  // The signed difference survives wrap. A fence newer than the last submitted one has no
  // write-back queued yet, so it needs a kick first.
  if (static_cast<int32_t>(v - g_submitted_fence.load(std::memory_order_acquire)) > 0) {
    if (d.W(b::kNoKickOnWait) != 0) return 0;
    KickOff(device);
  }
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    RunReadyCallbacks();
    if (d.W(b::kFenceReportAddr) == 0 || FencePassed(d, v)) break;
    // Without a render thread nothing will ever write the fence.
    if (QueueOps().wait_for_fence_progress == nullptr || !QueueOps().wait_for_fence_progress(2)) break;
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (QueueOps().on_game_thread_wait) QueueOps().on_game_thread_wait(ms);
  return 0;
}

uint32_t IsFencePending(uint32_t v) {
  CountFenceQuery();
  RunReadyCallbacks();
  const uint32_t device = GlobalDevice();
  const Device d = DeviceAt(device);
  if (v == 0 || !d) return 0;
  // The current counter value has not been submitted, so it needs a kick before it can pass.
  // KickOff can move the counter, which is why it is read again below.
  if (v == d.W(b::kFenceCounter)) KickOff(device);
  if (d.W(b::kFenceReportAddr) == 0) return 0;
  const uint32_t counter = d.W(b::kFenceCounter);
  const uint32_t reported = LoadReported(d.W(b::kFenceReportAddr));
  return counter - v < counter - reported ? 1u : 0u;
}

void SetFence(uint32_t device) {
  const Device d = DeviceAt(device);
  if (!d) return;
  // With this flag set the queue is bypassed: the counter steps here and g_submitted_fence does
  // not move.
  if (d.Flag(b::kFlagB, 1)) {
    if (d.W(b::kWord21740) == 0) {
      const uint32_t report = d.W(b::kFenceReportAddr);
      Memory().Store32(report, d.W(b::kFenceCounter));
      Memory().Store32(report + 4, (d.W(b::kWord15128) & 3) | d.W(b::kRingWrite));
    }
    d.SetW(b::kFenceCounter, d.W(b::kFenceCounter) + 2);
    return;
  }
  if (IsRecordingCommandBuffer(device)) return;
  FlushQueuedDeferredVertices(device);
  QueueKickFlush();
  FenceAdvance(d);
}

void InvalidateConstantsAndWait(Device d) {
  if (!d) return;
  // The current counter is a fence not yet submitted, so BlockOnFence normally kicks and the wait
  // covers the work queued so far.
  const uint32_t counter = d.W(b::kFenceCounter);
  if (counter != 0) BlockOnFence(d.guest, counter);
}

}  // namespace norvi::gpu::native
