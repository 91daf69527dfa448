// Draw capture and queued draws: whole and delta captures, Begin*Vertices deferral, the render-side rebuild.
#include "gpu/draw_capture.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "gpu/backend/render_thread.h"
#include "gpu/guest/guest_memory.h"
#include "gpu/d3d/callbacks.h"
#include "gpu/d3d/command_recording.h"
#include "gpu/render/draw_translation.h"
#include "gpu/stats/stats_report.h"
#include "gpu/tuning.h"
#include "rex/cvar.h"
#include "rex/logging.h"
#include "util/byte_order.h"

// Packs game-side draws, clears and resolves into heap blocks that the render thread replays
// later. In the delta chain the first draw carries the whole device block and later ones just what
// changed against DeltaChain's reference image; RenderSide applies them in turn to its own copy.
// The two copies agree only if records run in capture order, so a direct draw holds the chain
// mutex from capture to queueing. A Begin*Vertices draw waits in DeferredMap for a flush, which
// checks its sequence number first. Where both mutexes are needed, the chain's is taken before the
// map's.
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
// Lists chunk numbers in ascending order. The narrow form takes 18-41 (24 chunks) and 56-73 (18
// chunks), 42 in total; the order matters because ChangedChunks handles the final entry
// separately.
constexpr ChunkTable MakeTable(bool all) {
  ChunkTable t{0, {}};
  for (uint32_t c = 0; c < kChunkCount; ++c) {
    if (all || (c >= 18 && c <= 41) || c >= 56) t.chunks[t.count++] = static_cast<uint8_t>(c);
  }
  return t;
}
}  // namespace

// Set by DeviceForDraw for the draw being replayed and reset at the end of RunDraw, so a hint does
// not outlive its draw. A set bit marks a chunk that may differ from the previous chain image.
ChainHint g_chain_hint;

const ChunkTable kDeltaReadChunks = MakeTable(false);
const ChunkTable kDeltaAllChunks = MakeTable(true);
static_assert(MakeTable(false).count == 42 && MakeTable(true).count == 74);

namespace {

// The live device block of a guest device, or null when it is not wholly
// backed.
uint8_t* DeviceBlock(uint32_t device) { return guest::Memory().Translate(device, kDeviceImageBytes); }

struct Switches {
  bool deltas, constants, narrow, vector_compare, verify, deferred_chain;
};
// The flags are read once, on the first call. Both threads then see the same choices for the whole
// run, which matters because the narrow switch decides what the capture compares and what the
// verify step may check.
const Switches& Sw() {
  static const Switches s{quelm_norvi_snapshot_deltas(), quelm_norvi_snapshot_deltas_constants(), quelm_norvi_snapshot_deltas_narrow(),
                          quelm_norvi_neon_compare(), quelm_norvi_snapshot_deltas_verify(), morvex_norvi_deferred_chain()};
  return s;
}

// The game-side chain (g_delta).
struct DeltaChain {
  std::mutex mutex;
  uint8_t* device = nullptr;
  // Dirty constant groups taken from the live block by whole copies but not yet carried by a
  // delta: [0] vertex, [1] pixel, with the top bit standing for group 0.
  uint64_t pending[2] = {0, 0};
  uint64_t deltas = 0, starts = 0, bytes = 0, chunks = 0, groups = 0, bv_whole = 0, moved = 0;
  // Counts chain captures, starts and deltas alike. A deferred draw remembers its number, and a
  // mismatch at flush time shows that another record has been captured since.
  uint64_t sequence = 0;
  bool second_device = false;
  // What the render side will hold once the captured records have been applied. Deltas refresh
  // just the chunks they find changed; constant groups are not updated here, because they are
  // selected by dirty bits and not by comparison.
  uint8_t reference[kDeviceImageBytes] = {};
};
DeltaChain& Chain() {
  static DeltaChain* c = new DeltaChain();
  return *c;
}

struct CaptureDeleter {
  // Frees the storage without running a destructor, matching the raw operator new in Take.
  // DrawCapture must therefore hold no member that needs destroying.
  void operator()(DrawCapture* c) const { ::operator delete(c); }
};
using CapturePtr = std::unique_ptr<DrawCapture, CaptureDeleter>;

struct Deferred {
  uint32_t device = 0;
  CapturePtr capture;
  const uint8_t* source = nullptr;
  uint32_t bytes = 0;
};
// A handful of devices at most: a flat list keeps Begin*Vertices draws
// free of node allocations once it has grown.
struct DeferredMap {
  std::mutex mutex;
  std::vector<Deferred> entries;
  std::atomic<uint32_t> count{0};

  // The caller holds the mutex. The pointer is good only until the next Take or Store, since both
  // can move entries.
  Deferred* Find(uint32_t device) {
    for (Deferred& e : entries) {
      if (e.device == device) return &e;
    }
    return nullptr;
  }
  Deferred Take(Deferred* e) {
    Deferred out = std::move(*e);
    // The last entry fills the gap, so order is not kept. The test avoids moving an entry onto
    // itself when it is already the last.
    if (e != &entries.back()) *e = std::move(entries.back());
    entries.pop_back();
    count.store(static_cast<uint32_t>(entries.size()), std::memory_order_release);
    return out;
  }
  void Store(Deferred entry) {
    if (Deferred* e = Find(entry.device)) {
      *e = std::move(entry);  // the capture still stored is given back here
    } else {
      entries.push_back(std::move(entry));
    }
    count.store(static_cast<uint32_t>(entries.size()), std::memory_order_release);
  }
};
DeferredMap& Map() {
  static DeferredMap* m = new DeferredMap();
  return *m;
}

// Render side: touched by locked items only.
struct RenderSide {
  uint8_t device[kDeviceImageBytes] = {};
  // Constant groups changed so far, gathered over the deltas. Set to all ones at each chain start,
  // when any group may have changed.
  uint64_t accumulated[2] = {~0ull, ~0ull};
  uint64_t chain_id = 0;
  uint64_t starts_seen = 0;
  uint64_t last_sequence = 0;
  // Atomic because the report functions read and reset them without being on the render side.
  std::atomic<uint64_t> compared{0}, differ{0};
  uint32_t lines = 0;
};
RenderSide& Render() {
  static RenderSide* r = new RenderSide();
  return *r;
}

// The hook fast paths, latched from quelm_norvi_callbacks_fast.
bool FastPaths() { return HookFastPathsOn(); }

// Capture pool: reuse is switched off (its key is gated), so Take makes a
// fresh, zeroed capture with room for its arrays and Give destroys it.
CapturePtr Take(uint32_t image, uint32_t vertices, uint32_t indices, uint32_t verify) {
  // One allocation holds the header followed by room for the image, vertices, indices and verify
  // copy. Only the header is initialised; the callers fill the arrays. The sizes are widened to
  // size_t before they are added.
  const size_t bytes = sizeof(DrawCapture) + size_t{image} + vertices + indices + verify;
  CapturePtr c(::new (::operator new(bytes)) DrawCapture());
  c->image_bytes = image;
  c->vertex_bytes = vertices;
  c->index_bytes = indices;
  c->verify_bytes = verify;
  return c;
}
void Give(CapturePtr) {}

// The first 40 bytes of the block hold dirty words, the first two being the vertex and pixel
// constant masks. Callers that need those masks must read them before this call.
void ClearDirtyWords(uint8_t* live) { std::memset(live, 0, 40); }

// 64-byte chunk compares: four 16-byte vector loads a side, or eight
// 64-bit words (quelm_norvi_neon_compare off).
typedef uint64_t Vec16 __attribute__((vector_size(16)));
inline Vec16 Load16(const uint8_t* p) {
  Vec16 v;
  std::memcpy(&v, p, 16);
  return v;
}
inline bool Equal64Vector(const uint8_t* a, const uint8_t* b) {
  // XOR leaves set bits where the sides differ, and OR folds the four results into one vector.
  // There is no early exit, so the cost is the same for equal and unequal chunks.
  const Vec16 d = (Load16(a) ^ Load16(b)) | (Load16(a + 16) ^ Load16(b + 16)) | (Load16(a + 32) ^ Load16(b + 32)) | (Load16(a + 48) ^ Load16(b + 48));
  return (d[0] | d[1]) == 0;
}
inline bool Equal64Words(const uint8_t* a, const uint8_t* b) {
  uint64_t diff = 0;
  for (int i = 0; i < 8; ++i) {
    uint64_t x, y;
    std::memcpy(&x, a + 8 * i, 8);
    std::memcpy(&y, b + 8 * i, 8);
    diff |= x ^ y;
  }
  return diff == 0;
}

// Both tables end with the short chunk 73, so the loop compares only
// 64-byte chunks and the last one is done apart.
constexpr bool EndsWithShortChunk(const ChunkTable& t) {
  for (uint32_t i = 0; i + 1 < t.count; ++i) {
    if (t.chunks[i] == kChunkCount - 1) return false;
  }
  return t.count > 0 && t.chunks[t.count - 1] == kChunkCount - 1;
}
static_assert(EndsWithShortChunk(MakeTable(false)) && EndsWithShortChunk(MakeTable(true)));

// The chunk bitmap of the table's chunks that differ between the two images.
template <bool kVector>
void ChangedChunks(const uint8_t* live, const uint8_t* reference, const ChunkTable& table, uint64_t bits[2]) {
  const uint32_t last = table.count - 1;
  for (uint32_t i = 0; i < last; ++i) {
    const uint32_t chunk = table.chunks[i];
    const uint32_t off = ChunkOffset(chunk);
    const bool equal = kVector ? Equal64Vector(live + off, reference + off) : Equal64Words(live + off, reference + off);
    // Adds a bit without a branch. Chunk 70, for example, goes to word 1 (70 >> 6), bit 6 (70 &
    // 63).
    bits[chunk >> 6] |= uint64_t{!equal} << (chunk & 63);
  }
  constexpr uint32_t kShort = kChunkCount - 1;
  // The short chunk is compared at its own size, because a 64-byte load would run past it. 73 & 63
  // puts its bit at 9 of word 1.
  if (std::memcmp(live + ChunkOffset(kShort), reference + ChunkOffset(kShort), ChunkSize(kShort)) != 0) bits[1] |= 1ull << (kShort & 63);
}

// Sums bits in pairs, then nibbles, then bytes, and the multiply adds the eight bytes into the top
// one. For all ones the fields are 2, 4 and 8, giving 64, which still fits a byte.
inline uint32_t BitCount(uint64_t v) {
  // Without a population-count instruction in the baseline target the
  // builtin is a library call.
  v = v - ((v >> 1) & 0x5555555555555555ull);
  v = (v & 0x3333333333333333ull) + ((v >> 2) & 0x3333333333333333ull);
  v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<uint32_t>((v * 0x0101010101010101ull) >> 56);
}

// Calls fn(chunk) for each chunk of the bitmap, ascending.
template <typename Fn>
inline void ForEachChunk(const uint64_t bits[2], Fn&& fn) {
  for (uint32_t w = 0; w < 2; ++w) {
    // Word 1 carries chunks 64-73 only.
    for (uint64_t b = w == 0 ? bits[0] : bits[1] & ((1ull << (kChunkCount - 64)) - 1); b != 0; b &= b - 1) {
      fn(64 * w + static_cast<uint32_t>(__builtin_ctzll(b)));
    }
  }
}

// Fixed-size copies: a variable size would become a string move, whose
// start-up costs more than the 64 bytes themselves.
inline void CopyChunk(uint8_t* to, const uint8_t* from, uint32_t chunk) {
  if (chunk == kChunkCount - 1) {
    std::memcpy(to, from, ChunkSize(kChunkCount - 1));
  } else {
    std::memcpy(to, from, 64);
  }
}

// Record length: a 32-byte header, the changed chunks, then 64 bytes for each constant group. Two
// full chunks, two vertex groups and one pixel group give 32 + 128 + 192 = 352. It must equal what
// CaptureDelta writes, since the allocation is made from it.
uint32_t RecordBytes(const uint64_t bits[2], uint64_t vs, uint64_t ps) {
  uint32_t n = 32;
  ForEachChunk(bits, [&](uint32_t chunk) { n += ChunkSize(chunk); });
  return n + 64 * static_cast<uint32_t>(BitCount(vs) + BitCount(ps));
}

// Calls fn(first group, run length) for each run of set bits of a group
// mask (MSB = group 0), from group 0 up.
template <typename Fn>
inline void ForEachRun(uint64_t mask, Fn&& fn) {
  while (mask != 0) {
    const uint32_t g = static_cast<uint32_t>(__builtin_clzll(mask));
    // Shifting the run to the top and inverting turns its length into a leading-zero count. For
    // mask 0x6000000000000000, g is 1, the shifted mask is 0xC000000000000000 and the inverse has
    // two leading zeros, so fn(1, 2) is called.
    const uint64_t rest = ~(mask << g);
    // A zero rest means all 64 groups are set, which can happen only with g at 0. It is handled
    // apart because the builtin is undefined for 0.
    const uint32_t run = rest == 0 ? 64 - g : static_cast<uint32_t>(__builtin_clzll(rest));
    fn(g, run);
    // Clears the run just reported: for g 1 and run 2, the value 3 shifted left by 61. A run of 64
    // needs its own case because shifting a 64-bit value by 64 is undefined.
    mask &= ~((run == 64 ? ~0ull : ((1ull << run) - 1)) << (64 - g - run));
  }
}

// Appends each run of set bits as one copy.
size_t AppendGroups(uint8_t* out, const uint8_t* live, uint32_t base, uint64_t mask) {
  size_t n = 0;
  ForEachRun(mask, [&](uint32_t g, uint32_t run) {
    std::memcpy(out + n, live + base + 64 * g, 64 * run);
    n += 64 * run;
  });
  return n;
}

// The caller's vertex and index pointers are dropped because the draw runs later. RunDraw points
// them at the bytes stored in the capture.
void CopyCall(DrawCapture& c, const DrawCall& call) {
  c.call = call;
  c.call.up_vertices = nullptr;
  c.call.up_indices = nullptr;
}

// Room for the draw's vertex and index bytes is made with the capture; the
// caller fills it.
CapturePtr Capture(uint32_t device, const DrawCall& call, uint32_t vertex_bytes, uint32_t index_bytes) {
  // A whole copy that stands outside the chain (kind 0). It neither reads nor changes the
  // reference image. When deltas are on, the caller must hold the chain mutex, because the pending
  // masks may be changed here.
  uint8_t* live = DeviceBlock(device);
  if (live == nullptr) return nullptr;
  DeltaChain& ch = Chain();
  if (live == ch.device) {
    // The chain's next delta must still carry these groups.
    ch.pending[0] |= morvex::util::LoadBE64(live);
    ch.pending[1] |= morvex::util::LoadBE64(live + 8);
  }
  ClearDirtyWords(live);
  auto c = Take(kDeviceImageBytes, vertex_bytes, index_bytes, 0);
  std::memcpy(c->image(), live, kDeviceImageBytes);
  c->kind = 0;
  CopyCall(*c, call);
  return c;
}

// Adds one record to the chain: kind 1 (whole, starts the chain) if the chain is not on this
// device, else kind 2 (delta). The caller holds the chain mutex. The reference image moves on at
// once, so a record that is then dropped must also end the chain.
CapturePtr CaptureDelta(uint32_t device, const DrawCall& call, uint32_t vertex_bytes, uint32_t index_bytes) {
  uint8_t* live = DeviceBlock(device);
  if (live == nullptr) return nullptr;
  DeltaChain& ch = Chain();
  const uint32_t verify = Sw().verify ? kDeviceImageBytes : 0;
  ch.sequence += 1;
  if (ch.device != nullptr && ch.device != live && !ch.second_device) {
    ch.second_device = true;
    REX_WARN(rex::LogGpu(),
             "[norvi] morvex_norvi_deferred_chain: a second Direct3D device draws; Begin*Vertices draws are whole copies from now on (one delta "
             "chain for every device)");
  }
  CapturePtr c;
  if (ch.device != live) {
    ClearDirtyWords(live);
    c = Take(kDeviceImageBytes, vertex_bytes, index_bytes, verify);
    std::memcpy(c->image(), live, kDeviceImageBytes);
    std::memcpy(ch.reference, live, kDeviceImageBytes);
    // The whole image already contains the current constants, so groups still pending need not be
    // sent again.
    ch.pending[0] = ch.pending[1] = 0;
    ch.device = live;
    c->kind = 1;
    ch.starts += 1;
    ch.bytes += kDeviceImageBytes;
  } else {
    // The masks must be taken before the dirty words are cleared. Pending groups are included
    // because an earlier whole copy cleared their bits without updating the render side's chain
    // image.
    const uint64_t vs = ch.pending[0] | morvex::util::LoadBE64(live);
    const uint64_t ps = ch.pending[1] | morvex::util::LoadBE64(live + 8);
    ch.pending[0] = ch.pending[1] = 0;
    ClearDirtyWords(live);
    // Compare first, so the record is made at its real length and the
    // changed chunks go straight into it.
    uint64_t bits[2] = {0, 0};
    const ChunkTable& table = Sw().narrow ? kDeltaReadChunks : kDeltaAllChunks;
    if (Sw().vector_compare) {
      ChangedChunks<true>(live, ch.reference, table, bits);
    } else {
      ChangedChunks<false>(live, ch.reference, table, bits);
    }
    const uint32_t length = RecordBytes(bits, vs, ps);
    c = Take(length, vertex_bytes, index_bytes, verify);
    uint8_t* out = c->image();
    // Record layout: two words of chunk bitmap, the vertex mask, the pixel mask, then the data.
    // The words are in host byte order and DeviceForDraw reads them back the same way.
    std::memcpy(out, &bits[0], 8);
    std::memcpy(out + 8, &bits[1], 8);
    std::memcpy(out + 16, &vs, 8);
    std::memcpy(out + 24, &ps, 8);
    size_t n = 32;
    uint32_t appended = 0;
    ForEachChunk(bits, [&](uint32_t chunk) {
      const uint32_t off = ChunkOffset(chunk), size = ChunkSize(chunk);
      // Updates the reference along with the record, so the next delta is measured against the
      // image the render side will have after this one.
      CopyChunk(ch.reference + off, live + off, chunk);
      CopyChunk(out + n, live + off, chunk);
      n += size;
      ++appended;
    });
    // Vertex groups come before pixel groups, the order in which DeviceForDraw consumes them.
    n += AppendGroups(out + n, live, kVsConstantsOffset, vs);
    n += AppendGroups(out + n, live, kPsConstantsOffset, ps);
    c->kind = 2;
    ch.deltas += 1;
    ch.bytes += n;
    ch.chunks += appended;
    ch.groups += static_cast<uint64_t>(BitCount(vs) + BitCount(ps));
  }
  CopyCall(*c, call);
  // Taken after the dirty words were cleared, so those words are zero here just as they are in the
  // chain image.
  if (verify) std::memcpy(c->verify(), live, kDeviceImageBytes);
  return c;
}

// The read position is passed by reference, so the pixel call continues where the vertex call
// stopped.
void ApplyGroups(uint8_t* device, const uint8_t*& in, uint32_t base, uint64_t mask) {
  ForEachRun(mask, [&](uint32_t g, uint32_t run) {
    std::memcpy(device + base + 64 * g, in, 64 * run);
    in += 64 * run;
  });
}

// The rebuild step; answers the device image to translate.
const uint8_t* DeviceForDraw(DrawCapture& c) {
  RenderSide& r = Render();
  // A whole copy is used directly and leaves the chain image alone, so the next delta still
  // applies to the base it was measured against.
  if (c.kind == 0) {
    g_chain_hint = {};
    return c.image();
  }
  if (c.kind == 1) {
    std::memcpy(r.device, c.image(), kDeviceImageBytes);
    r.starts_seen += 1;
    // A new id for each chain start; the top bit is set on all of them.
    r.chain_id = r.starts_seen | (1ull << 63);
    r.accumulated[0] = r.accumulated[1] = ~0ull;
    const uint64_t s = NextChainSeq();
    r.last_sequence = s;
    g_chain_hint = {s, {~0ull, ~0ull}};
  } else {
    const uint8_t* rec = c.image();
    uint64_t b[2], vs, ps;
    std::memcpy(&b[0], rec, 8);
    std::memcpy(&b[1], rec + 8, 8);
    std::memcpy(&vs, rec + 16, 8);
    std::memcpy(&ps, rec + 24, 8);
    const uint64_t s = NextChainSeq();
    // The changed-chunk bitmap describes the step from the previous chain image only, so it is
    // passed on just when this number directly follows the last. After a gap, every bit is set to
    // say that anything may have changed.
    g_chain_hint = s == r.last_sequence + 1 ? ChainHint{s, {b[0], b[1]}} : ChainHint{s, {~0ull, ~0ull}};
    r.last_sequence = s;
    r.accumulated[0] |= vs;
    r.accumulated[1] |= ps;
    const uint8_t* in = rec + 32;
    ForEachChunk(b, [&](uint32_t chunk) {
      CopyChunk(r.device + ChunkOffset(chunk), in, chunk);
      in += ChunkSize(chunk);
    });
    ApplyGroups(r.device, in, kVsConstantsOffset, vs);
    ApplyGroups(r.device, in, kPsConstantsOffset, ps);
  }
  if (c.verify_bytes != 0) {
    const uint8_t* verify = c.verify();
    r.compared.fetch_add(1, std::memory_order_relaxed);
    const bool narrow = Sw().narrow;
    auto differs = [&](uint32_t from, uint32_t to) { return std::memcmp(r.device + from, verify + from, to - from) != 0; };
    // In narrow mode the chunks left out go stale in the rebuilt image and must not count as
    // differences. The gaps match the table: 1152 bytes are the 18 chunks 0-17, and 10880 to 11776
    // is 896 bytes, the 14 chunks 42-55.
    const bool diff = narrow ? (differs(1152, 10880) || differs(11776, kDeviceImageBytes)) : differs(0, kDeviceImageBytes);
    if (diff) {
      r.differ.fetch_add(1, std::memory_order_relaxed);
      // At most eight warnings are logged in a run, each giving the first differing byte; the
      // differ counter goes on counting.
      if (r.lines < 8) {
        r.lines += 1;
        for (uint32_t i = 0; i < kDeviceImageBytes; ++i) {
          if (narrow && (i < 1152 || (i >= 10880 && i < 11776))) continue;
          if (r.device[i] != verify[i]) {
            REX_WARN(rex::LogGpu(),
                     "Device snapshot delta: the rebuilt device differs from the device at +{} ({} draw): {:02X}, the device {:02X} "
                     "(quelm_norvi_snapshot_deltas_verify)",
                     i, c.kind == 1 ? "a whole" : "a delta", r.device[i], verify[i]);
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
  // Tests the stored size, not the old pointer, so a deferred draw whose bytes were filled in at
  // flush time gets its vertices too.
  if (c->vertex_bytes != 0) call.up_vertices = c->vertices();
  if (c->index_bytes != 0) call.up_indices = c->indices();
  const uint8_t* image = DeviceForDraw(*c);
  quelm::norvi_gpu::CountDrawSource(0);
  ReplayConstants constants;
  // Only chain draws pass masks, because a whole copy (kind 0) has no part in the accumulated
  // groups.
  const bool pass = c->kind != 0 && Sw().constants && Sw().deltas;
  if (pass) {
    RenderSide& r = Render();
    constants.changed_vs = &r.accumulated[0];
    constants.changed_ps = &r.accumulated[1];
    constants.sequence = r.chain_id;
  }
  DrawStateLocked(image, call, pass ? &constants : nullptr);
  g_chain_hint = {};
}

void QueueCapture(CapturePtr capture) {
  DrawCapture* raw = capture.release();
  // Ownership passes through a raw pointer: released here, then taken back as the first step of
  // the queued item, which frees the block after the draw.
  render_thread::QueuePrefetched(raw, raw->image(), [raw] {
    CapturePtr owned(raw);
    RunDraw(raw);
    Give(std::move(owned));
  });
}

}  // namespace

// The waiting Begin*Vertices draw goes first to keep the draw order, and because this capture
// would otherwise be a delta on top of one not yet queued.
void QueueDraw(uint32_t device, const DrawCall& call, uint32_t vertex_bytes, uint32_t index_bytes) {
  FlushDeferredVertices(device);
  RunReadyCallbacks();
  const uint32_t vertices = call.up_vertices ? vertex_bytes : 0;
  const uint32_t indices = call.up_indices ? index_bytes : 0;
  // Held until return, past QueueCapture. If it were released after the capture, another thread
  // could queue a later delta ahead of this one.
  std::unique_lock<std::mutex> lock;
  CapturePtr c;
  if (Sw().deltas) {
    lock = std::unique_lock<std::mutex>(Chain().mutex);
    c = CaptureDelta(device, call, vertices, indices);
  } else {
    c = Capture(device, call, vertices, indices);
  }
  if (!c) return;
  if (vertices) std::memcpy(c->vertices(), call.up_vertices, vertices);
  if (indices) std::memcpy(c->indices(), call.up_indices, indices);
  QueueCapture(std::move(c));
}

// Captures the device state now but leaves the vertex bytes for FlushDeferredVertices to read from
// source, which must stay readable until then. The draw joins the chain when that is switched on,
// source is given and no second device has been seen; otherwise it is a whole copy.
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
        if (Deferred* e = map.Find(device)) {
          // Its delta is already in the reference image: the chain ends.
          Give(map.Take(e).capture);
          ch.device = nullptr;
        }
      }
      auto c = CaptureDelta(device, call, byte_count, 0);
      if (c) {
        c->sequence = ch.sequence;
        std::lock_guard<std::mutex> mlock(map.mutex);
        map.Store(Deferred{device, std::move(c), source, byte_count});
      }
      return;
    }
  }
  const uint32_t vertices = source != nullptr ? byte_count : 0;
  CapturePtr c;
  if (Sw().deltas) {
    // Capture may add to the pending masks, which the chain mutex guards.
    std::lock_guard<std::mutex> lock(ch.mutex);
    c = Capture(device, call, vertices, 0);
    ch.bv_whole += 1;
  } else {
    c = Capture(device, call, vertices, 0);
  }
  if (!c) return;
  // With no source there is nothing to draw. The capture has still cleared the dirty words, but
  // for the chain's device their constant groups were saved in pending.
  if (source == nullptr) {
    Give(std::move(c));
    return;
  }
  std::lock_guard<std::mutex> mlock(map.mutex);
  map.Store(Deferred{device, std::move(c), source, byte_count});
}

void FlushDeferredVertices(uint32_t device) {
  FlushRecordedVertices(device);
  DeferredMap& map = Map();
  // Skips both mutexes when nothing is waiting for any device. The acquire load pairs with the
  // release stores in DeferredMap.
  if (FastPaths() && map.count.load(std::memory_order_acquire) == 0) return;
  DeltaChain& ch = Chain();
  std::unique_lock<std::mutex> lock;
  // Held until the capture is queued, so no other chain record can slip in between the sequence
  // check and the hand-over.
  if (Sw().deltas && Sw().deferred_chain) lock = std::unique_lock<std::mutex>(ch.mutex);
  Deferred entry;
  {
    std::lock_guard<std::mutex> mlock(map.mutex);
    Deferred* e = map.Find(device);
    if (e == nullptr) return;
    entry = map.Take(e);
  }
  // A kind 0 entry needs no chain base and goes out as it is. A new frame alone does not change
  // the sequence, so a delta left waiting across it still follows its base.
  if (lock.owns_lock() && entry.capture->kind != 0 && entry.capture->sequence != ch.sequence) {
    // Another device's draw moved the chain: send a whole copy.
    uint8_t* live = DeviceBlock(device);
    if (live == nullptr) return;  // the block is gone: nothing to draw from
    // Copies the header alone, keeping the draw's parameters and array sizes. Nothing is lost from
    // the old arrays, as the vertices are not yet filled in.
    DrawCapture header = *entry.capture;
    header.kind = 0;
    header.image_bytes = kDeviceImageBytes;
    header.verify_bytes = 0;
    CapturePtr whole = Take(kDeviceImageBytes, header.vertex_bytes, header.index_bytes, 0);
    *whole = header;
    std::memcpy(whole->image(), live, kDeviceImageBytes);
    entry.capture = std::move(whole);
    ch.moved += 1;
    ch.bv_whole += 1;
  }
  // The vertex bytes are read at this point and not at Begin, so what was written to source in the
  // meantime is included.
  std::memcpy(entry.capture->vertices(), entry.source, entry.capture->vertex_bytes);
  QueueCapture(std::move(entry.capture));
}

namespace {
// Leaves the dirty words and the chain untouched, unlike the draw captures, so the next draw still
// finds its changed constants marked.
CapturePtr BlockCopy(uint32_t device) {
  uint8_t* live = DeviceBlock(device);
  if (live == nullptr) return nullptr;
  auto c = Take(kDeviceImageBytes, 0, 0, 0);
  std::memcpy(c->image(), live, kDeviceImageBytes);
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
  // The colour is copied without a test, so a clear must pass one; in QueueResolve it may be null.
  std::memcpy(c->colour, colour, sizeof(c->colour));
  c->depth = depth;
  c->stencil = stencil;
  DrawCapture* raw = c.release();
  render_thread::Queue([raw] {
    CapturePtr owned(raw);
    ClearStateLocked(raw->image(), raw->flags, raw->has_rect ? &raw->rect : nullptr, raw->colour, raw->depth, raw->stencil);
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
    if (const uint8_t* header = guest::Memory().Translate(dest_texture, 28 + 24)) {
      // Copied at call time, so later changes to the texture header do not affect the queued
      // resolve. If the header cannot be translated, has_fetch stays 0 and the resolve gets a null
      // fetch pointer.
      std::memcpy(c->fetch, header + 28, 24);
      c->has_fetch = 1;
    }
  }
  DrawCapture* raw = c.release();
  render_thread::Queue([raw] {
    CapturePtr owned(raw);
    ResolveStateLocked(raw->image(), raw->flags, raw->has_rect ? &raw->rect : nullptr, raw->dest_texture, raw->has_fetch ? raw->fetch : nullptr,
                       raw->dest_x, raw->dest_y, raw->dest_level, raw->dest_slice, raw->has_colour ? raw->colour : nullptr, raw->depth,
                       raw->stencil);
  });
}

void SnapshotDeltasNewFrame() {
  if (!Sw().deltas) return;
  std::lock_guard<std::mutex> lock(Chain().mutex);
  // With no device set, the next chain draw becomes a whole copy and starts a new chain. The
  // sequence and the second-device mark are kept.
  Chain().device = nullptr;
}

void ForgetSnapshotDeltas() { SnapshotDeltasNewFrame(); }

std::string SnapshotDeltaReport() {
  if (!Sw().deltas) return std::string();
  DeltaChain& ch = Chain();
  std::lock_guard<std::mutex> lock(ch.mutex);
  const uint64_t deltas = ch.deltas, starts = ch.starts, bytes = ch.bytes, chunks = ch.chunks, groups = ch.groups, bv = ch.bv_whole, moved = ch.moved;
  // Each report covers the time since the last one. The counters are reset even when there were no
  // chain draws and the text comes back empty.
  ch.deltas = ch.starts = ch.bytes = ch.chunks = ch.groups = ch.bv_whole = ch.moved = 0;
  const uint64_t draws = deltas + starts;
  if (draws == 0) return std::string();
  // Avoids dividing by zero when each draw in the interval was a chain start.
  const double d = static_cast<double>(deltas ? deltas : 1);
  std::string text = fmt::format(
      "device snapshots (quelm_norvi_snapshot_deltas): {} draws, {:.0f} bytes kept a draw on average (the whole device is {}); {:.1f} chunks and "
      "{:.1f} constant groups a delta; {} whole copies (the frames' first draws); {} Begin*Vertices draws as whole copies",
      draws, static_cast<double>(bytes) / static_cast<double>(draws), kDeviceImageBytes, chunks / d, groups / d, starts, bv);
  if (moved) text += fmt::format(" ({} of them deltas whose base another device's draw had moved)", moved);
  if (Sw().verify) {
    RenderSide& r = Render();
    // The exchange reads and resets in one step, so a count added meanwhile by the render side is
    // not lost. SnapshotVerifyCounts therefore gives totals since the last such report.
    text += fmt::format("; verify: {} draws checked, {} differ", r.compared.exchange(0), r.differ.exchange(0));
  }
  return text;
}

void SnapshotVerifyCounts(uint64_t* compared, uint64_t* differ) {
  *compared = Render().compared.load();
  *differ = Render().differ.load();
}

}  // namespace norvi::gpu
