/*
 * Keeps the device block's gamma ramp and closes the title's frame. A ramp from the title or from
 * ApplyIdentityGamma goes through a 1024-level table built from the guest display's gamma, then to
 * StoreGamma, which writes it to the block and marks it changed. Swap passes the stored ramp to a
 * queue hook as it ends a frame. Its order matters: fence words and gamma go before the frame is
 * queued, the ring rewind and state reset after it.
 */
#include "swap.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#include <rex/kernel/xboxkrnl.h>

#include "device_state.h"
#include "fences.h"
#include "kit_seam.h"
#include "callbacks.h"
#include "records.h"
#include "render_queue_ops.h"

namespace norvi::gpu::native {

namespace b = blk;
using guest::Memory;

namespace {

std::mutex g_gamma_cell_mutex;
bool g_gamma_cell_tried = false;
uint32_t g_gamma_cell = 0;  // guest address of the 8-byte query cell
std::atomic<uint64_t> g_local_swaps{0};

// Obtained once per run; a failure is not retried (the BT.709 curve stays).
uint32_t GammaCell() {
  std::lock_guard lock(g_gamma_cell_mutex);
  if (!g_gamma_cell_tried) {
    g_gamma_cell_tried = true;
    if (void* p = records::AllocRaw(8)) g_gamma_cell = Memory().ToGuest(p);
  }
  return g_gamma_cell;
}

float Encode(uint32_t type, float gamma, float lin) {
  if (type == 3) return std::pow(lin, 1.0f / gamma);
  if (type == 1) return lin > 0.0031308f ? 1.055f * std::pow(lin, 0.41666666f) - 0.055f : lin * 12.92f;
  return lin < 0.018f ? 4.5f * lin : 1.099f * std::pow(lin, 0.45f) - 0.099f;
}

}  // namespace

void ResetGammaCellForTesting() {
  std::lock_guard lock(g_gamma_cell_mutex);
  g_gamma_cell_tried = false;
  g_gamma_cell = 0;
}

void GammaTableFor(uint32_t type, float gamma, uint16_t* table) {
  for (uint32_t i = 0; i < 1024; ++i) {
    const float c = static_cast<float>(i) * (1.0f / 1023.0f);
    // The index is read as an sRGB-encoded level and made linear: 0.94786733 is 1 / 1.055 and
    // 0.07739938 is 1 / 12.92. Type 1 in Encode is the inverse, so it gives back about the same
    // level.
    const float lin = c > 0.04045f ? std::pow((c + 0.055f) * 0.94786733f, 2.4f) : c * 0.07739938f;
    const float v = Encode(type, gamma, lin) * 1023.0f + 0.5f;
    // NaN and negatives give 0 (a zero or odd display gamma must not reach
    // an undefined conversion).
    uint32_t level = 0;
    // The cap at 1023 keeps a level in ten bits, so the callers' shift by 6 peaks at 65472 and
    // fits 16 bits.
    if (v > 0.0f) level = v >= 1023.0f ? 1023u : static_cast<uint32_t>(v);
    table[i] = static_cast<uint16_t>(level);
  }
}

void GammaTable(uint16_t* table) {
  uint32_t type = 0;
  float gamma = 0.0f;
  if (const uint32_t cell = GammaCell(); cell != 0) {
    kit::CallGuest(__imp__VdGetCurrentDisplayGamma, Memory().base(), {cell, cell + 4});
    type = Memory().Load32(cell);
    gamma = Memory().LoadF32(cell + 4);
  }
  GammaTableFor(type, gamma, table);
}

void StoreGamma(Device d, const uint8_t* ramp) {
  if (!d || ramp == nullptr) return;
  uint8_t* current = d.host + b::kGammaRamp;
  if (std::memcmp(current, ramp, b::kGammaRampBytes) == 0) return;
  const uint32_t process_type = kit::CallGuest(__imp__KeGetCurrentProcessType, Memory().base());
  if (process_type != 2) {
    const uint32_t save = d.W(b::kSavedRampAddr);
    // The top flag bit means a process of a type other than 2 has already replaced the ramp. The
    // first such store copies the old ramp out before it is overwritten below; later ones leave
    // that copy alone.
    if (save != 0 && !(d.W(b::kSavedRampFlag) & 0x80000000u)) {
      if (uint8_t* dst = Memory().Translate(save, b::kGammaRampBytes)) {
        std::memmove(dst, current, b::kGammaRampBytes);
      }
    }
    d.SetW(b::kSavedRampFlag, d.W(b::kSavedRampFlag) | 0x80000000u);
  }
  std::memmove(current, ramp, b::kGammaRampBytes);
  d.SetW(b::kGammaChanged, d.W(b::kGammaChanged) | 2u);
}

void SetGammaRamp(Device d, const uint8_t* ramp_be) {
  if (!d || ramp_be == nullptr) return;
  uint16_t table[1024];
  GammaTable(table);
  uint8_t out[b::kGammaRampBytes];
  for (uint32_t i = 0; i < 768; ++i) {
    // The top ten bits pick the table level and the result goes back to the same place: 0x8000
    // looks up level 512.
    const uint16_t v = morvex::util::LoadBE16(ramp_be + 2 * i);
    morvex::util::StoreBE16(out + 2 * i, static_cast<uint16_t>(table[v >> 6] << 6));
  }
  StoreGamma(d, out);
}

void SetPWLGamma(Device d, const uint16_t* values) {
  if (!d || values == nullptr) return;
  uint16_t table[1024];
  GammaTable(table);
  uint8_t out[b::kGammaRampBytes];
  for (uint32_t seg = 0; seg < 384; ++seg) {
    const uint32_t base = values[2 * seg], delta = values[2 * seg + 1];
    const uint32_t i0 = base >> 6;
    // The curve is not linear, so a delta is corrected as the difference of its two end levels.
    // The cap keeps a segment that runs over the top inside the table.
    const uint32_t i1 = std::min<uint32_t>(i0 + (delta >> 6), 1023);
    morvex::util::StoreBE16(out + 4 * seg, static_cast<uint16_t>(table[i0] << 6));
    morvex::util::StoreBE16(out + 4 * seg + 2, static_cast<uint16_t>((table[i1] - table[i0]) << 6));
  }
  StoreGamma(d, out);
}

void ApplyIdentityGamma(Device d, bool piecewise_linear) {
  if (!d) return;
  if (piecewise_linear) {
    uint16_t values[768];
    for (uint32_t ch = 0; ch < 3; ++ch) {
      for (uint32_t k = 0; k < 128; ++k) {
        // At k = 127 the base is 65535 and next is 66051, past the range; the cap in SetPWLGamma
        // turns that last delta of 516 into 0.
        const uint32_t base = 65535u * k / 127u;
        const uint32_t next = 65535u * (k + 1) / 127u;
        values[ch * 256 + 2 * k] = static_cast<uint16_t>(base);
        values[ch * 256 + 2 * k + 1] = static_cast<uint16_t>(next - base);
      }
    }
    SetPWLGamma(d, values);
  } else {
    uint8_t ramp[b::kGammaRampBytes];
    for (uint32_t ch = 0; ch < 3; ++ch) {
      for (uint32_t i = 0; i < 256; ++i) {
        morvex::util::StoreBE16(ramp + 2 * (ch * 256 + i), static_cast<uint16_t>((1023u * i / 255u) << 6));
      }
    }
    SetGammaRamp(d, ramp);
  }
}

void Swap(uint32_t device, uint32_t front_buffer, uint32_t) {
  const auto& ops = QueueOps();
  if (ops.on_game_frame) ops.on_game_frame();
  const uint64_t swap_number = ops.note_guest_swap ? ops.note_guest_swap() : ++g_local_swaps;
  FlushQueuedDeferredVertices(device);
  if (ops.snapshot_deltas_new_frame) ops.snapshot_deltas_new_frame();
  const Device d = DeviceAt(device);
  // With no device only the block work is skipped; the frame is still queued and the callbacks
  // still run.
  if (d) {
    d.SetW(b::kSwapCounter, d.W(b::kSwapCounter) + 1);
    d.SetW(b::kLastSwapFence, d.W(b::kFenceCounter));
    d.SetW(b::kLastSwapFence2, d.W(b::kFenceCounter));
    // Drops the flag that SynchronizeToPresentationInterval sets, so a request lasts until the
    // next swap.
    d.SetFlag(b::kFlagB, 4, false);
    if (ops.queue_kick_flush) ops.queue_kick_flush();
    FenceAdvance(d);
    if (ops.note_game_gamma) ops.note_game_gamma(d.host + b::kGammaRamp);
  }
  if (ops.queue_frame) ops.queue_frame(front_buffer, swap_number);
  RunReadyCallbacks();
  if (d) {
    RewindRing(d);
    ResetAllState(d);
  }
}

void SynchronizeToPresentationInterval(uint32_t device) {
  const Device d = DeviceAt(device);
  if (!d) return;
  SetPredication(d, 0);
  d.SetFlag(b::kFlagB, 4, true);
}

}  // namespace norvi::gpu::native
