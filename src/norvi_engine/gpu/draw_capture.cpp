// Draw capture and queued draws: whole and delta captures, Begin*Vertices deferral, the render-side rebuild.
#include "gpu/draw_capture.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "gpu/backend/render_thread.h"
#include "gpu/guest_memory.h"
#include "gpu/render/least_services.h"
#include "gpu/tuning.h"
#include "rex/cvar.h"
#include "rex/logging.h"

REX_FLAG_BOOL(quelm_norvi_snapshot_deltas, true, "Quelm/Enhancements", "Draws form a delta chain of the device block (off: every draw is a whole copy)",
              ::rex::cvar::FlagRegistrar::lifecycle(0))
REX_FLAG_BOOL(quelm_norvi_snapshot_deltas_constants, true, "Quelm/Enhancements",
              "Chain draws pass the accumulated dirty constant groups to the constant upload", ::rex::cvar::FlagRegistrar::lifecycle(0))
REX_FLAG_BOOL(quelm_norvi_capture_batches, true, "Quelm/Enhancements", "Batch capture pool hand-overs (no effect: the pool is off)",
              ::rex::cvar::FlagRegistrar::lifecycle(0))
REX_FLAG_BOOL(quelm_norvi_snapshot_deltas_narrow, true, "Quelm/Enhancements", "Compare only the 42 chunks the render side reads (off: all 74)",
              ::rex::cvar::FlagRegistrar::lifecycle(0))
REX_FLAG_BOOL(quelm_norvi_neon_compare, true, "Quelm/Enhancements", "Compare 64-byte chunks with 16-byte vector loads",
              ::rex::cvar::FlagRegistrar::lifecycle(0))
REX_FLAG_BOOL(quelm_norvi_snapshot_deltas_verify, false, "Quelm/Enhancements",
              "Keep a whole copy with every chain draw and count rebuilt images that differ from it", ::rex::cvar::FlagRegistrar::lifecycle(0))
REX_FLAG_BOOL(morvex_norvi_deferred_chain, true, "Morvex/Norvi", "Begin*Vertices draws are deltas of the chain too (off: whole copies)",
              ::rex::cvar::FlagRegistrar::lifecycle(0))

namespace norvi::gpu {

namespace {
constexpr ChunkTable MakeTable(bool all) {
  ChunkTable t{0, {}};
  for (uint32_t c = 0; c < kChunkCount; ++c) {
    if (all || (c >= 18 && c <= 41) || c >= 56) t.chunks[t.count++] = static_cast<uint8_t>(c);
  }
  return t;
}
}  // namespace

ChainHint g_chain_hint;

const ChunkTable kDeltaReadChunks = MakeTable(false);
const ChunkTable kDeltaAllChunks = MakeTable(true);
static_assert(MakeTable(false).count == 42 && MakeTable(true).count == 74);

namespace {

struct Switches {
  bool deltas, constants, narrow, vector_compare, verify, deferred_chain;
};
const Switches& Sw() {
  static const Switches s{quelm_norvi_snapshot_deltas(), quelm_norvi_snapshot_deltas_constants(), quelm_norvi_snapshot_deltas_narrow(),
                          quelm_norvi_neon_compare(), quelm_norvi_snapshot_deltas_verify(), morvex_norvi_deferred_chain()};
  return s;
}

// The game-side chain (g_delta).
struct DeltaChain {
  std::mutex mutex;
  uint8_t* device = nullptr;
  uint64_t pending[2] = {0, 0};
  uint64_t deltas = 0, starts = 0, bytes = 0, chunks = 0, groups = 0, bv_whole = 0, moved = 0;
  uint64_t sequence = 0;
  bool second_device = false;
  uint8_t reference[kDeviceImageBytes] = {};
  // The delta record is built here (under the mutex) and copied out at its
  // real length, instead of sizing every capture for the worst case.
  uint8_t scratch[kDeltaRecordMax] = {};
};
DeltaChain& Chain() {
  static DeltaChain* c = new DeltaChain();
  return *c;
}

struct Deferred {
  std::unique_ptr<DrawCapture> capture;
  const uint8_t* source = nullptr;
  uint32_t bytes = 0;
};
struct DeferredMap {
  std::mutex mutex;
  std::unordered_map<uint32_t, Deferred> entries;
  std::atomic<uint32_t> count{0};
};
DeferredMap& Map() {
  static DeferredMap* m = new DeferredMap();
  return *m;
}

// Render side: touched by locked items only.
struct RenderSide {
  uint8_t device[kDeviceImageBytes] = {};
  uint64_t accumulated[2] = {~0ull, ~0ull};
  uint64_t chain_id = 0;
  uint64_t starts_seen = 0;
  uint64_t last_sequence = 0;
  std::atomic<uint64_t> compared{0}, differ{0};
  uint32_t lines = 0;
};
RenderSide& Render() {
  static RenderSide* r = new RenderSide();
  return *r;
}

// The hook fast paths, latched from quelm_norvi_callbacks_fast.
bool FastPaths() {
  int32_t v = g_hook_fast_paths.load(std::memory_order_acquire);
  if (v == 0) {
    HookFastPathsInit();
    v = g_hook_fast_paths.load(std::memory_order_acquire);
  }
  return v > 0;
}

// Capture pool: reuse is switched off (its key is gated), so Take makes a
// fresh capture and Give destroys it.
std::unique_ptr<DrawCapture> Take() { return std::make_unique<DrawCapture>(); }
void Give(std::unique_ptr<DrawCapture>) {}

void ClearDirtyWords(uint8_t* live) { std::memset(live, 0, 40); }

bool ChunkEqual(const uint8_t* a, const uint8_t* b, uint32_t size) {
  if (size != 64) return std::memcmp(a, b, size) == 0;
  // Eight 64-bit words (the vector form compiles to the same here).
  uint64_t diff = 0;
  for (int i = 0; i < 8; ++i) {
    uint64_t x, y;
    std::memcpy(&x, a + 8 * i, 8);
    std::memcpy(&y, b + 8 * i, 8);
    diff |= x ^ y;
  }
  return diff == 0;
}

void CopyCall(DrawCapture& c, const DrawCall& call) {
  c.call = call;
  c.call.up_vertices = nullptr;
  c.call.up_indices = nullptr;
}

std::unique_ptr<DrawCapture> Capture(uint32_t device, const DrawCall& call) {
  uint8_t* live = GuestToHost(device);
  if (live == nullptr) return nullptr;
  DeltaChain& ch = Chain();
  if (live == ch.device) {
    // The chain's next delta must still carry these groups.
    ch.pending[0] |= LoadBE64(live);
    ch.pending[1] |= LoadBE64(live + 8);
  }
  ClearDirtyWords(live);
  auto c = Take();
  c->image.assign(live, live + kDeviceImageBytes);
  c->kind = 0;
  CopyCall(*c, call);
  return c;
}

// Appends each run of set bits (MSB = group 0) as one copy.
size_t AppendGroups(uint8_t* out, const uint8_t* live, uint32_t base, uint64_t mask) {
  size_t n = 0;
  uint32_t g = 0;
  while (g < 64) {
    if (!((mask >> (63 - g)) & 1)) {
      ++g;
      continue;
    }
    uint32_t run = 0;
    while (g + run < 64 && ((mask >> (63 - (g + run))) & 1)) ++run;
    std::memcpy(out + n, live + base + 64 * g, 64 * run);
    n += 64 * run;
    g += run;
  }
  return n;
}

std::unique_ptr<DrawCapture> CaptureDelta(uint32_t device, const DrawCall& call) {
  uint8_t* live = GuestToHost(device);
  if (live == nullptr) return nullptr;
  DeltaChain& ch = Chain();
  auto c = Take();
  CopyCall(*c, call);
  ch.sequence += 1;
  if (ch.device != nullptr && ch.device != live && !ch.second_device) {
    ch.second_device = true;
    REX_WARN(rex::LogGpu(),
             "[norvi] morvex_norvi_deferred_chain: a second Direct3D device draws; Begin*Vertices draws are whole copies from now on (one delta "
             "chain for every device)");
  }
  if (ch.device != live) {
    ClearDirtyWords(live);
    c->image.assign(live, live + kDeviceImageBytes);
    std::memcpy(ch.reference, live, kDeviceImageBytes);
    ch.pending[0] = ch.pending[1] = 0;
    ch.device = live;
    c->kind = 1;
    ch.starts += 1;
    ch.bytes += kDeviceImageBytes;
  } else {
    const uint64_t vs = ch.pending[0] | LoadBE64(live);
    const uint64_t ps = ch.pending[1] | LoadBE64(live + 8);
    ch.pending[0] = ch.pending[1] = 0;
    ClearDirtyWords(live);
    uint8_t* out = ch.scratch;
    size_t n = 32;
    uint64_t bits[2] = {0, 0};
    const ChunkTable& table = Sw().narrow ? kDeltaReadChunks : kDeltaAllChunks;
    uint32_t appended = 0;
    for (uint32_t i = 0; i < table.count; ++i) {
      const uint32_t chunk = table.chunks[i];
      const uint32_t off = ChunkOffset(chunk), size = ChunkSize(chunk);
      if (ChunkEqual(live + off, ch.reference + off, size)) continue;
      std::memcpy(ch.reference + off, live + off, size);
      std::memcpy(out + n, live + off, size);
      n += size;
      bits[chunk >> 6] |= 1ull << (chunk & 63);
      ++appended;
    }
    n += AppendGroups(out + n, live, kVsConstantsOffset, vs);
    n += AppendGroups(out + n, live, kPsConstantsOffset, ps);
    std::memcpy(out, &bits[0], 8);
    std::memcpy(out + 8, &bits[1], 8);
    std::memcpy(out + 16, &vs, 8);
    std::memcpy(out + 24, &ps, 8);
    c->image.assign(out, out + n);
    c->kind = 2;
    ch.deltas += 1;
    ch.bytes += n;
    ch.chunks += appended;
    ch.groups += static_cast<uint64_t>(__builtin_popcountll(vs) + __builtin_popcountll(ps));
  }
  if (Sw().verify) c->verify.assign(live, live + kDeviceImageBytes);
  return c;
}

void ApplyGroups(uint8_t* device, const uint8_t*& in, uint32_t base, uint64_t mask) {
  for (uint32_t g = 0; g < 64; ++g) {
    if ((mask >> (63 - g)) & 1) {
      std::memcpy(device + base + 64 * g, in, 64);
      in += 64;
    }
  }
}

// The rebuild step; answers the device image to translate.
const uint8_t* DeviceForDraw(DrawCapture& c) {
  RenderSide& r = Render();
  if (c.kind == 0) {
    g_chain_hint = {};
    return c.image.data();
  }
  if (c.kind == 1) {
    std::memcpy(r.device, c.image.data(), kDeviceImageBytes);
    r.starts_seen += 1;
    r.chain_id = r.starts_seen | (1ull << 63);
    r.accumulated[0] = r.accumulated[1] = ~0ull;
    const uint64_t s = NextChainSeq();
    r.last_sequence = s;
    g_chain_hint = {s, {~0ull, ~0ull}};
  } else {
    const uint8_t* rec = c.image.data();
    uint64_t b[2], vs, ps;
    std::memcpy(&b[0], rec, 8);
    std::memcpy(&b[1], rec + 8, 8);
    std::memcpy(&vs, rec + 16, 8);
    std::memcpy(&ps, rec + 24, 8);
    const uint64_t s = NextChainSeq();
    g_chain_hint = s == r.last_sequence + 1 ? ChainHint{s, {b[0], b[1]}} : ChainHint{s, {~0ull, ~0ull}};
    r.last_sequence = s;
    r.accumulated[0] |= vs;
    r.accumulated[1] |= ps;
    const uint8_t* in = rec + 32;
    for (uint32_t chunk = 0; chunk < kChunkCount; ++chunk) {
      if (!((b[chunk >> 6] >> (chunk & 63)) & 1)) continue;
      std::memcpy(r.device + ChunkOffset(chunk), in, ChunkSize(chunk));
      in += ChunkSize(chunk);
    }
    ApplyGroups(r.device, in, kVsConstantsOffset, vs);
    ApplyGroups(r.device, in, kPsConstantsOffset, ps);
  }
  if (!c.verify.empty()) {
    r.compared.fetch_add(1, std::memory_order_relaxed);
    const bool narrow = Sw().narrow;
    auto differs = [&](uint32_t from, uint32_t to) { return std::memcmp(r.device + from, c.verify.data() + from, to - from) != 0; };
    const bool diff = narrow ? (differs(1152, 10880) || differs(11776, kDeviceImageBytes)) : differs(0, kDeviceImageBytes);
    if (diff) {
      r.differ.fetch_add(1, std::memory_order_relaxed);
      if (r.lines < 8) {
        r.lines += 1;
        for (uint32_t i = 0; i < kDeviceImageBytes; ++i) {
          if (narrow && (i < 1152 || (i >= 10880 && i < 11776))) continue;
          if (r.device[i] != c.verify[i]) {
            REX_WARN(rex::LogGpu(),
                     "Device snapshot delta: the rebuilt device differs from the device at +{} ({} draw): {:02X}, the device {:02X} "
                     "(quelm_norvi_snapshot_deltas_verify)",
                     i, c.kind == 1 ? "a whole" : "a delta", r.device[i], c.verify[i]);
            break;
          }
        }
      }
    }
  }
  return r.device;
}

void RunDraw(DrawCapture* c) {
  DrawCall call = c->call;
  if (!c->vertices.empty()) call.up_vertices = c->vertices.data();
  if (!c->indices.empty()) call.up_indices = c->indices.data();
  const uint8_t* image = DeviceForDraw(*c);
  ReplayConstants constants;
  const bool pass = c->kind != 0 && Sw().constants && Sw().deltas;
  if (pass) {
    RenderSide& r = Render();
    constants.vs_dirty = &r.accumulated[0];
    constants.ps_dirty = &r.accumulated[1];
    constants.stream_id = r.chain_id;
  }
  DrawStateLocked(image, call, pass ? &constants : nullptr);
  g_chain_hint = {};
}

void QueueCapture(std::unique_ptr<DrawCapture> capture) {
  DrawCapture* raw = capture.release();
  const void* image = raw->image.data();
  render_thread::QueuePrefetched(raw, image, [raw] {
    std::unique_ptr<DrawCapture> owned(raw);
    RunDraw(raw);
    Give(std::move(owned));
  });
}

}  // namespace

void QueueDraw(uint32_t device, const DrawCall& call, uint32_t vertex_bytes, uint32_t index_bytes) {
  FlushDeferredVertices(device);
  RunReadyCallbacks();
  std::unique_lock<std::mutex> lock;
  std::unique_ptr<DrawCapture> c;
  if (Sw().deltas) {
    lock = std::unique_lock<std::mutex>(Chain().mutex);
    c = CaptureDelta(device, call);
  } else {
    c = Capture(device, call);
  }
  if (!c) return;
  if (call.up_vertices) c->vertices.assign(static_cast<const uint8_t*>(call.up_vertices), static_cast<const uint8_t*>(call.up_vertices) + vertex_bytes);
  if (call.up_indices) c->indices.assign(static_cast<const uint8_t*>(call.up_indices), static_cast<const uint8_t*>(call.up_indices) + index_bytes);
  QueueCapture(std::move(c));
}

void QueueDeferredDraw(uint32_t device, const DrawCall& call, const uint8_t* source, uint32_t byte_count) {
  FlushDeferredVertices(device);
  RunReadyCallbacks();
  DeltaChain& ch = Chain();
  DeferredMap& map = Map();
  if (Sw().deltas && Sw().deferred_chain && source != nullptr) {
    std::unique_lock<std::mutex> lock(ch.mutex);
    if (!ch.second_device) {
      {
        std::lock_guard<std::mutex> mlock(map.mutex);
        auto it = map.entries.find(device);
        if (it != map.entries.end()) {
          // Its delta is already in the reference image: the chain ends.
          Give(std::move(it->second.capture));
          map.entries.erase(it);
          map.count.store(static_cast<uint32_t>(map.entries.size()), std::memory_order_release);
          ch.device = nullptr;
        }
      }
      auto c = CaptureDelta(device, call);
      if (c) {
        c->sequence = ch.sequence;
        std::lock_guard<std::mutex> mlock(map.mutex);
        map.entries[device] = Deferred{std::move(c), source, byte_count};
        map.count.store(static_cast<uint32_t>(map.entries.size()), std::memory_order_release);
      }
      return;
    }
  }
  std::unique_ptr<DrawCapture> c;
  if (Sw().deltas) {
    std::lock_guard<std::mutex> lock(ch.mutex);
    c = Capture(device, call);
    ch.bv_whole += 1;
  } else {
    c = Capture(device, call);
  }
  if (!c) return;
  if (source == nullptr) {
    Give(std::move(c));
    return;
  }
  std::lock_guard<std::mutex> mlock(map.mutex);
  auto it = map.entries.find(device);
  if (it != map.entries.end()) Give(std::move(it->second.capture));
  map.entries[device] = Deferred{std::move(c), source, byte_count};
  map.count.store(static_cast<uint32_t>(map.entries.size()), std::memory_order_release);
}

void FlushDeferredVertices(uint32_t device) {
  FlushRecordedVertices(device);
  DeferredMap& map = Map();
  if (FastPaths() && map.count.load(std::memory_order_acquire) == 0) return;
  DeltaChain& ch = Chain();
  std::unique_lock<std::mutex> lock;
  if (Sw().deltas && Sw().deferred_chain) lock = std::unique_lock<std::mutex>(ch.mutex);
  Deferred entry;
  {
    std::lock_guard<std::mutex> mlock(map.mutex);
    auto it = map.entries.find(device);
    if (it == map.entries.end()) return;
    entry = std::move(it->second);
    map.entries.erase(it);
    map.count.store(static_cast<uint32_t>(map.entries.size()), std::memory_order_release);
  }
  DrawCapture& c = *entry.capture;
  if (lock.owns_lock() && c.kind != 0 && c.sequence != ch.sequence) {
    // Another device's draw moved the chain: send a whole copy.
    if (uint8_t* live = GuestToHost(device)) c.image.assign(live, live + kDeviceImageBytes);
    c.kind = 0;
    c.verify.clear();
    ch.moved += 1;
    ch.bv_whole += 1;
  }
  c.vertices.assign(entry.source, entry.source + entry.bytes);
  QueueCapture(std::move(entry.capture));
}

namespace {
std::unique_ptr<DrawCapture> BlockCopy(uint32_t device) {
  uint8_t* live = GuestToHost(device);
  if (live == nullptr) return nullptr;
  auto c = Take();
  c->image.assign(live, live + kDeviceImageBytes);
  return c;
}
}  // namespace

void QueueClear(uint32_t device, uint32_t flags, const ClearRect* rect, const float* colour, float depth, uint32_t stencil) {
  FlushDeferredVertices(device);
  RunReadyCallbacks();
  auto c = BlockCopy(device);
  if (!c) return;
  c->flags = flags;
  c->has_rect = rect != nullptr;
  if (rect) c->rect = *rect;
  std::memcpy(c->colour, colour, sizeof(c->colour));
  c->depth = depth;
  c->stencil = stencil;
  DrawCapture* raw = c.release();
  render_thread::Queue([raw] {
    std::unique_ptr<DrawCapture> owned(raw);
    ClearStateLocked(raw->image.data(), raw->flags, raw->has_rect ? &raw->rect : nullptr, raw->colour, raw->depth, raw->stencil);
  });
}

void QueueResolve(uint32_t device, uint32_t flags, const ClearRect* rect, uint32_t dest_texture, int32_t x, int32_t y, uint32_t level,
                  uint32_t slice, const float* colour, float depth, uint32_t stencil) {
  FlushDeferredVertices(device);
  RunReadyCallbacks();
  auto c = BlockCopy(device);
  if (!c) return;
  c->flags = flags;
  c->has_rect = rect != nullptr;
  if (rect) c->rect = *rect;
  c->has_colour = colour != nullptr;
  if (colour) std::memcpy(c->colour, colour, sizeof(c->colour));
  c->depth = depth;
  c->stencil = stencil;
  c->dest_texture = dest_texture;
  c->dest_x = x;
  c->dest_y = y;
  c->dest_level = level;
  c->dest_slice = slice;
  if (dest_texture != 0) {
    // The destination texture object's fetch constant, at its byte 28.
    if (const uint8_t* header = GuestToHost(dest_texture)) {
      std::memcpy(c->fetch, header + 28, 24);
      c->has_fetch = 1;
    }
  }
  DrawCapture* raw = c.release();
  render_thread::Queue([raw] {
    std::unique_ptr<DrawCapture> owned(raw);
    ResolveStateLocked(raw->image.data(), raw->flags, raw->has_rect ? &raw->rect : nullptr, raw->dest_texture,
                       raw->has_fetch ? raw->fetch : nullptr, raw->dest_x, raw->dest_y, raw->dest_level, raw->dest_slice,
                       raw->has_colour ? raw->colour : nullptr, raw->depth, raw->stencil);
  });
}

void SnapshotDeltasNewFrame() {
  if (!Sw().deltas) return;
  std::lock_guard<std::mutex> lock(Chain().mutex);
  Chain().device = nullptr;
}

void ForgetSnapshotDeltas() { SnapshotDeltasNewFrame(); }

std::string SnapshotDeltaReport() {
  if (!Sw().deltas) return std::string();
  DeltaChain& ch = Chain();
  std::lock_guard<std::mutex> lock(ch.mutex);
  const uint64_t deltas = ch.deltas, starts = ch.starts, bytes = ch.bytes, chunks = ch.chunks, groups = ch.groups, bv = ch.bv_whole, moved = ch.moved;
  ch.deltas = ch.starts = ch.bytes = ch.chunks = ch.groups = ch.bv_whole = ch.moved = 0;
  const uint64_t draws = deltas + starts;
  if (draws == 0) return std::string();
  const double d = static_cast<double>(deltas ? deltas : 1);
  std::string text = fmt::format(
      "device snapshots (quelm_norvi_snapshot_deltas): {} draws, {:.0f} bytes kept a draw on average (the whole device is {}); {:.1f} chunks and "
      "{:.1f} constant groups a delta; {} whole copies (the frames' first draws); {} Begin*Vertices draws as whole copies",
      draws, static_cast<double>(bytes) / static_cast<double>(draws), kDeviceImageBytes, chunks / d, groups / d, starts, bv);
  if (moved) text += fmt::format(" ({} of them deltas whose base another device's draw had moved)", moved);
  if (Sw().verify) {
    RenderSide& r = Render();
    text += fmt::format("; verify: {} draws checked, {} differ", r.compared.exchange(0), r.differ.exchange(0));
  }
  return text;
}

void SnapshotVerifyCounts(uint64_t* compared, uint64_t* differ) {
  *compared = Render().compared.load();
  *differ = Render().differ.load();
}

}  // namespace norvi::gpu
