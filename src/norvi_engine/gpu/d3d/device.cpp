/*
 * Builds, counts and recycles the guest device block and fills it with the title's defaults.
 * Creation takes a block from the free list or the heap, zeroes it, writes the identity, behaviour
 * and flag words, then runs the GPU defaults, the optional presentation setup and the API
 * defaults, and stores the address in the caller's cell last. The release that finds a count of
 * one unbinds the state and recycles the block, unless the render queue still presents from it.
 * The free list has a mutex; the blocks and their counts have none, so calls on one device must
 * not overlap.
 */
#include "device.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include <rex/kernel/xboxkrnl.h>
#include <rex/logging.h>

#include "device_state.h"
#include "fences.h"
#include "kit_seam.h"
#include "records.h"
#include "render_queue_ops.h"
#include "resources.h"
#include "state_handlers.h"
#include "swap.h"

namespace norvi::gpu::native {

namespace b = blk;
using guest::Memory;

namespace {

// Guards the list alone, not the blocks. TakeBlock leaves the locked scope before it allocates, so
// the mutex is not held across the heap call.
std::mutex g_free_devices_mutex;
std::vector<uint32_t> g_free_devices;

uint8_t* Base() { return Memory().base(); }

// A block for a new device: the most recently released one, else a fresh
// allocation.
uint32_t TakeBlock() {
  {
    std::lock_guard lock(g_free_devices_mutex);
    if (!g_free_devices.empty()) {
      const uint32_t a = g_free_devices.back();
      g_free_devices.pop_back();
      if (a != 0) return a;
    }
  }
  // Reached when the list is empty or its last entry was 0. CreateDevice checks the result through
  // DeviceAt, which gives no device for address 0.
  return records::AllocPhysicalBlock(b::kSize);
}

// A block that creation took but could not finish goes back to the free
// list, so a failed creation leaks nothing.
void ReturnBlock(uint32_t a) {
  if (a == 0) return;
  std::lock_guard lock(g_free_devices_mutex);
  g_free_devices.push_back(a);
}

void CopyTitleWord(Device d, uint32_t off, uint32_t from) { d.SetW(off, Memory().Load32(from)); }

}  // namespace

void InitializeStateTables(Device d) {
  if (!d) return;
  const auto& m = Memory();
  // A table entry is three words: one for each of the two word arrays in the block and the default
  // handed to the setter. Entry 2 starts at 0x821E1508; its first word goes to offset 556, its
  // second to 72, and its third to kRenderStateFns[2].
  for (uint32_t i = 0; i < kRenderStateCount; ++i) {
    const uint32_t e = kRenderStateTable + 12 * i;
    d.SetW(b::kRsWordsB + 4 * i, m.Load32(e + 4));
    d.SetW(b::kRsWordsA + 4 * i, m.Load32(e));
    kRenderStateFns[i](d, m.Load32(e + 8));
  }
  for (uint32_t s = 0; s < kSamplerCount; ++s) {
    for (uint32_t j = 0; j < kSamplerStateCount; ++j) {
      const uint32_t e = kSamplerStateTable + 12 * j;
      // These two stores are indexed by the state j and not by the sampler, so later samplers
      // rewrite the same 20 words with the same values. The setter call is the part that differs
      // per sampler.
      d.SetW(b::kSsWordsB + 4 * j, m.Load32(e + 4));
      d.SetW(b::kSsWordsA + 4 * j, m.Load32(e));
      kSamplerStateFns[j](d, s, m.Load32(e + 8));
    }
    // The old texture is read before the slot is cleared, because its header still has to receive
    // the fence counter.
    const uint32_t t = d.W(b::kTextures + 4 * s);
    d.SetW(b::kTextures + 4 * s, 0);
    const uint32_t counter = d.W(b::kFenceCounter);
    if (t != 0 && counter != 0) m.Store32(t + 8, counter);
  }
}

void XenonGpuInitialize(Device d) {
  if (!d) return;
  d.SetW(b::kWord12000, 0);
  d.SetW(b::kWord12000 + 4, 0xFFFFFFFFu);
  for (uint32_t s = 0; s < 26; ++s) d.SetW(TexSlot(s, 0), d.W(TexSlot(s, 0)) & ~3u);
  // The range starts right behind the 26 texture slots (1152 + 26 * 24 = 1776) and visits 18
  // words. It includes the first fetch word of the 16 streams, which SetStreamSource places from
  // 1912 down to 1792.
  for (uint32_t off = 1776; off <= 1912; off += 8) d.SetW(off, (d.W(off) & ~3u) | 1u);
  d.SetW(10428, 0x20002000u);
  d.SetW(10708, 0x000FF000u);
  d.SetW(10628, 0xE);
  d.SetW(10768, 0xE);
  d.SetW(10772, 0x10);
  d.SetW(10604, 8);
  d.SetW(10712, 0x000FF100u);
  d.SetW(10580, 4);
  d.SetW(10564, d.W(10564) | 0x00080000u);
  d.SetW(10568, d.W(10568) | 0x00010000u);
  d.SetW(10444, 0x00FFFFFFu);
  d.SetW(10688, 4);
  d.SetW(10824, 2);
  // The words above were stored without dirty bits of their own; marking everything dirty covers
  // them.
  ResetAllState(d);
  d.SetW(b::kExtentQueryMode, 0xE);
}

void InitializeApiState(Device d) {
  if (!d) return;
  // The default setters run over the block in InitializeStateTables, so values chosen earlier are
  // saved here and put back below. The interval is word 13 of the presentation record copied by
  // InitializePresentationParameters.
  const uint32_t interval = d.W(b::kPresentInterval);
  const uint32_t behaviour = d.W(b::kBehaviour);
  InitializeStateTables(d);
  // The stores from here to offset 12440 fill the 76-byte declaration inside the block.
  // kVertexDecl then receives its guest address, so the block must not move while that declaration
  // is bound.
  d.SetW(12368, 5);
  d.SetW(12372, 1);
  // This replaces bits 12 and 13 only; on the 0xE left by XenonGpuInitialize the word becomes
  // 0x200E.
  SetScreenExtentQueryMode(d, 2);
  d.SetW(b::kWord12608, 2);
  d.SetW(12424, 0x002A23B9u);
  d.SetH(12428, 0);
  d.SetB(12430, 0);
  d.SetW(12440, 0);
  d.SetW(12432, 0x00FF0000u);
  d.SetW(12436, 0xFFFFFFFFu);
  d.SetW(12392, 1);
  d.SetW(12396, 0);
  d.SetW(12416, 0);
  d.SetW(12420, 0);
  d.SetW(b::kVertexDecl, d.guest + b::kBuiltinDecl);
  d.OrDirty(2, Bit(19));
  d.SetW(b::kPresentInterval, interval);
  d.SetW(b::kBehaviour, (d.W(b::kBehaviour) & ~1u) | (behaviour & 1u));
  // Cleared before UpdateTilePredicated, which would otherwise see active predication and turn the
  // tile flag off.
  d.SetW(b::kPredActive, 0);
  UpdateTilePredicated(d);
  d.SetW(b::kPredValue, 0xFFFFFFFFu);
  d.SetW(b::kWord12888, 0);
  d.SetW(b::kPredication0, 0);
  d.SetW(b::kPredication1, 0);
  if (!d.Flag(b::kFlagA, 7)) SetShaderGPRAllocation(d, 0, 0, 0);
}

// Creates and binds the default surfaces, then copies the record into the block. The record is
// read up to p + 123. On failure the surfaces made so far are unbound and destroyed, and the
// result is false.
bool InitializePresentationParameters(Device d, uint32_t p) {
  if (!d || p == 0) return false;
  const auto& m = Memory();
  const uint32_t width = m.Load32(p), height = m.Load32(p + 4);
  uint32_t fmt = m.Load32(p + 64);
  switch (fmt) {
    case 0: fmt = 0x28280106u; break;
    case 0x18280186u: fmt = 0x18280106u; break;
    case 0x182801B6u: fmt = 0x18280136u; break;
    case 0x28280186u: fmt = 0x28280106u; break;
    case 0x282801B6u: fmt = 0x28280136u; break;
    default: break;
  }
  float refresh = 60.0f;
  uint32_t mode0 = 0, mode1 = 0;
  kit::QueryVideoMode(&refresh, &mode0, &mode1);
  // Rounds to the nearest whole rate: 59.94 becomes 60.44 and is stored as 60. The range test
  // keeps the cast defined, and NaN fails it and gives 0.
  const float hz = refresh + 0.5f;
  d.SetW(b::kRefreshRate, hz > 0.0f && hz < 4294967295.0f ? static_cast<uint32_t>(hz) : 0u);
  d.SetW(b::kDisplayMode, mode0);
  d.SetW(b::kDisplayMode + 4, mode1);
  d.SetW(b::kDisplayMode + 8, mode0);
  // What this call creates is destroyed again when a later step fails, so
  // a failed creation leaks nothing.
  uint32_t made[3] = {0, 0, 0};
  auto fail = [&] {
    if (made[1] != 0) {
      SetRenderTarget(d, 0, 0);
      d.SetW(b::kDefaultColor, 0);
    }
    if (made[2] != 0) {
      SetDepthStencilSurface(d, 0);
      d.SetW(b::kDefaultDepth, 0);
    }
    if (made[0] != 0) d.SetW(b::kFrontBuffer, 0);
    for (uint32_t r : made) {
      if (r != 0) DestroyResource(r);
    }
    return false;
  };
  // The tests differ in sense: a nonzero word at 60 or 56 suppresses the front buffer or the
  // colour surface, while a nonzero word at 36 requests the depth surface.
  if (m.Load32(p + 60) == 0) {
    made[0] = CreateTexture(width, height, 1, 1, 0, fmt, 0, 3);
    if (made[0] == 0) return fail();
    d.SetW(b::kFrontBuffer, made[0]);
  }
  if (m.Load32(p + 56) == 0) {
    made[1] = CreateSurface(width, height, m.Load32(p + 8), m.Load32(p + 16), 0);
    if (made[1] == 0) return fail();
    d.SetW(b::kDefaultColor, made[1]);
    // Colour is bound before depth, so SetDepthStencilSurface finds target 0 in use and leaves the
    // surface info, viewport and scissor taken from the colour surface.
    SetRenderTarget(d, 0, made[1]);
  }
  if (m.Load32(p + 36) != 0) {
    made[2] = CreateSurface(width, height, m.Load32(p + 40), m.Load32(p + 16), 0);
    if (made[2] == 0) return fail();
    d.SetW(b::kDefaultDepth, made[2]);
    SetDepthStencilSurface(d, made[2]);
  }
  for (uint32_t i = 0; i < 31; ++i) d.SetW(b::kPresentParams + 4 * i, m.Load32(p + 4 * i));
  // This must follow the copy loop, which has just put the record's raw format at the same offset
  // (13752 + 64). A raw format of 0 was normalised to 0x28280106, whose bits 18 to 29 are 0xA0A,
  // so 0x28280106 replaces the 0.
  if (((fmt >> 18) & 0xFFF) != 0x924) d.SetW(b::kPresentFormatCopy, 0x28280100u + (fmt & 0x3F));
  for (uint32_t i = 0; i < 24; ++i) d.SetB(b::kPresentBytes + i, m.Load8(p + 96 + i));
  const uint32_t mode = m.Load32(p + 120) != 0 ? 3u : 0u;
  for (uint32_t i = 0; i < 8; ++i) d.SetW(b::kGammaControl + 4 * i, 0);
  d.SetW(b::kGammaControl, mode);
  d.SetW(b::kGammaControl + 16, mode);
  d.SetFlag(b::kFlagC, 4, true);
  const uint32_t low = fmt & 0x3F;
  ApplyIdentityGamma(d, low == 0x36 || low == 7);
  d.SetW(b::kGammaChanged, 0xFFFFFFFFu);
  return true;
}

// Returns 0 or kOutOfMemory. The out cell is zeroed first and filled only at the end, so a failed
// call leaves 0 in it.
uint32_t CreateDevice(uint32_t type, uint32_t behaviour, uint32_t params, uint32_t out_cell) {
  const auto& m = Memory();
  m.Store32(out_cell, 0);  // dropped for cell 0
  if (!records::Init()) return kOutOfMemory;
  const uint32_t a = TakeBlock();
  const bool rings = EnsureRingAndInlineArea();
  const Device d = DeviceAt(a);
  if (!d || !rings) {
    ReturnBlock(d ? a : 0);
    REX_ERROR(rex::LogGpu(), "Direct3D_CreateDevice: guest allocation failed");
    return kOutOfMemory;
  }
  // A recycled block still holds the previous device's state, so it is cleared before the first
  // field is written.
  std::memset(d.host, 0, b::kSize);
  if (uint8_t* ring = m.Translate(ScratchRing(), kScratchRingBytes)) std::memset(ring, 0, kScratchRingBytes);
  d.SetW(b::kRefCount, 1);
  CopyTitleWord(d, b::kTitleWord0, kTitleWordA);
  CopyTitleWord(d, b::kTitleWord1, kTitleWordB);
  d.SetW(b::kOwnerThread, kit::CallGuest(kit::ResolveFunction(kit::kTitleCurrentThread), Base()));
  d.SetW(b::kWord10892, 0);
  d.SetW(b::kWord16936, a + 24320);
  d.SetW(b::kFenceReportAddr, a + b::kFenceReport);
  if (type == 2) {
    d.SetW(b::kWords21768, 0xFFFFFFFFu);
    d.SetW(b::kWords21768 + 4, 0xFFFFFFFFu);
    d.SetW(b::kType2Marker, 0xFFFFFFFFu);
  } else {
    // A behaviour with none of the masked bits gets 0x0C000000 added: 0x40 becomes 0x0C000040,
    // while 0x01000040 stays as it is.
    const uint32_t flags = (behaviour & 0x3F000100u) == 0 ? behaviour + 0x0C000000u : behaviour;
    d.SetW(b::kBehaviour, flags);
    d.SetW(b::kWords21768, 0xFFFFFFFFu);
    d.SetW(b::kWords21768 + 4, 0xFFFFFFFFu);
  }
  d.SetB(b::kFlagA, d.B(b::kFlagA) | 0x80);
  d.SetB(b::kFlagB, d.B(b::kFlagB) | 2);
  RewindRing(d);
  XenonGpuInitialize(d);
  // Type 2 ends here: it gets no critical sections, presentation setup or tick frequency, and
  // neither the title's pointer cell nor the render queue learns of it.
  if (type == 2) {
    InitializeApiState(d);
    RewindRing(d);
    m.Store32(out_cell, a);
    REX_INFO(rex::LogGpu(), "Guest D3D device (type {}) created at {:#010x}", type, a);
    return 0;
  }
  kit::CallGuest(__imp__RtlInitializeCriticalSection, Base(), {a + b::kCritSection0});
  kit::CallGuest(__imp__RtlInitializeCriticalSection, Base(), {a + b::kCritSection1});
  d.SetW(b::kWord16920, 0);
  // kDevicePointerCell holds the address of the cell, not the device, hence the two steps.
  if (const uint32_t cell = m.Load32(kDevicePointerCell); cell != 0) m.Store32(cell, a);
  const uint32_t f = kit::CallGuest(__imp__KeQueryPerformanceFrequency, Base());
  d.SetF(b::kTickFrequency, static_cast<float>(f));
  d.SetF(b::kTickFrequency + 4, f == 0 ? 0.0f : 1.0f / static_cast<float>(f));
  std::memset(d.host + b::kAllOnes, 0xFF, b::kAllOnesBytes);
  if (params != 0 && !InitializePresentationParameters(d, params)) {
    REX_ERROR(rex::LogGpu(), "Direct3D_CreateDevice: InitializePresentationParameters failed");
    // The title's pointer cell must not keep a block that goes back to the
    // free list.
    if (const uint32_t cell = m.Load32(kDevicePointerCell); cell != 0 && m.Load32(cell) == a) {
      m.Store32(cell, 0);
    }
    ReturnBlock(a);
    return kOutOfMemory;
  }
  InitializeApiState(d);
  ResetAllState(d);
  RewindRing(d);
  d.SetFlag(b::kFlagB, 1, false);
  m.Store32(out_cell, a);
  if (QueueOps().set_guest_device) QueueOps().set_guest_device(a);
  REX_INFO(rex::LogGpu(), "Guest D3D device (type {}) created at {:#010x}", type, a);
  return 0;
}

uint32_t AddRefDevice(uint32_t device) {
  const Device d = DeviceAt(device);
  if (!d) return 0;
  const uint32_t n = d.W(b::kRefCount) + 1;
  d.SetW(b::kRefCount, n);
  return n;
}

uint32_t ReleaseDevice(uint32_t device) {
  const Device d = DeviceAt(device);
  if (!d) return 0;
  const uint32_t count = d.W(b::kRefCount);
  if (count != 1) {
    d.SetW(b::kRefCount, count - 1);
    return count - 1;
  }
  FlushQueuedDeferredVertices(device);
  if (d.W(b::kRingWrite) != 0) UnsetAll(d);
  d.SetW(b::kRefCount, 0);
  REX_INFO(rex::LogGpu(), "Guest D3D device at {:#010x} released", device);
  const uint32_t presented = QueueOps().guest_device ? QueueOps().guest_device() : 0;
  // The presented device stays off the free list, since a later CreateDevice could take its block
  // and zero it while the queue still refers to it.
  if (device != presented) {
    std::lock_guard lock(g_free_devices_mutex);
    g_free_devices.push_back(device);
  }
  return 0;
}

void AcquireThreadOwnership(uint32_t device) {
  const Device d = DeviceAt(device);
  if (!d) return;
  d.SetW(b::kOwnerThread, kit::CallGuest(kit::ResolveFunction(kit::kTitleCurrentThread), Base()));
}

void ReleaseThreadOwnership(uint32_t device) {
  const Device d = DeviceAt(device);
  if (!d) return;
  // Orders this thread's earlier writes to the block ahead of the store that gives up ownership.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  d.SetW(b::kOwnerThread, 0);
}

void GetDeviceCaps(uint32_t dest) {
  if (dest == 0) return;
  const uint8_t* src = Memory().Translate(kCapsRecord, kCapsBytes);
  uint8_t* dst = Memory().Translate(dest, kCapsBytes);
  if (src && dst) std::memmove(dst, src, kCapsBytes);
}

void GetDisplayMode(uint32_t device, uint32_t dest) {
  const Device d = DeviceAt(device);
  if (!d || dest == 0) return;
  const auto& m = Memory();
  m.Store32(dest, d.W(13752));
  m.Store32(dest + 4, d.W(13756));
  m.Store32(dest + 8, d.W(b::kRefreshRate));
  m.Store32(dest + 12, d.W(13760));
}

void GetDevice(uint32_t out_cell) {
  const uint32_t device = GlobalDevice();
  // The caller receives a counted reference and must balance it with ReleaseDevice. Without a
  // device the cell gets 0.
  if (device != 0) AddRefDevice(device);
  Memory().Store32(out_cell, device);
}

void ResetDevicesForTesting() {
  std::lock_guard lock(g_free_devices_mutex);
  // Forgets the addresses without returning the blocks to the heap.
  g_free_devices.clear();
}

size_t FreeDeviceCount() {
  std::lock_guard lock(g_free_devices_mutex);
  return g_free_devices.size();
}

}  // namespace norvi::gpu::native
