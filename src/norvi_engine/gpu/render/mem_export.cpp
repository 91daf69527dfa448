// Memory export: export regions, their seeding and copy-back, the exported-stream conversion and the export waits.
#include "gpu/render/mem_export.h"

#include <algorithm>
#include <bitset>
#include <cstring>
#include <vector>

#include "gpu/backend/builtin_shaders.h"
#include "gpu/backend/gpu_profile.h"
#include "gpu/backend/render_interface.h"
#include "gpu/backend/video_state.h"
#include "gpu/guest/guest_memory.h"
#include "gpu/render/draw_translation.h"
#include "gpu/render/stream_cache.h"
#include "gpu/render/texture_level_layout.h"
#include "rex/cvar.h"
#include "rex/logging.h"
#include "shader_cache.h"
#include "shader_records.h"
#include "util/byte_order.h"

// When set, ConvertExportedStreamsLocked returns before it looks for any stream, so the caller's
// streams stay as they were.
REX_DECLARE_FLAG_BOOL(quelm_norvi_diag_no_stream_convert);

namespace norvi::gpu {
namespace {

using morvex::util::LoadBE32;

// Device image: vertex fetch constant k (two words) at 1152 + 8k, texture
// fetch constant i (six words) at 1152 + 24i; the index buffer object.
constexpr uint32_t kFetchConstants = 1152;
constexpr uint32_t kImageIndexBuffer = 12612;
// Shared constants: export stream i (address, length, buffer offset) at
// 976 + 16i.
constexpr uint32_t kSharedExportStreams = 976;
// Regions in the export buffers start on this boundary, and the staging memory is allocated with
// the same one.
constexpr uint64_t kRegionAlign = 256;
constexpr uint32_t kMaxExportLength = 64u << 20;
constexpr uint32_t kMaxFetchLength = 32u << 20;
constexpr uint32_t kPageShift = 16;
constexpr uint32_t kPages = guest::kPhysicalSize >> kPageShift;  // 8,192 pages of 64 KiB

// Rounds up by division, so `a` need not be a power of two: Align(300, 256) is 555 / 256 * 256 =
// 512. Zero stays zero.
uint64_t Align(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// Pending exports of each frame slot and the bytes used of its export
// buffer; the page map marks every page a pending export of either covers.
struct ExportSlots {
  // Entries stay in the order they were recorded; the searches for the newest export and the
  // copy-back both rely on it.
  std::vector<PendingExport> pending[2];
  uint64_t used[2] = {};
  // A coarse filter: a clear bit rules out a pending export on that page, while a set bit still
  // needs the exact range test. Two exports may share a page, so bits are not cleared singly;
  // CompleteMemExportsLocked rebuilds the map.
  std::bitset<kPages> pages;
};
ExportSlots g_exports;

uint32_t g_unexported_warnings = 0;
uint32_t g_wait_warnings = 0;

// Guest address to the physical address the exports are kept by.
uint32_t Physical(uint32_t address) {
  if (address < guest::kPhysicalSize) return address;
  // Bringing the views down to one physical address lets a range exported under one address be
  // found when a draw names it by another.
  return (address + (address >= guest::kShiftedViewBase ? guest::kShiftedViewOffset : 0u)) & guest::kPhysicalMask;
}

void MarkPages(std::bitset<kPages>& pages, uint32_t address, uint32_t length) {
  // Needed because of the `length - 1` below: address 0 with length 0 would wrap round and mark
  // the whole map.
  if (length == 0) return;
  // Address 0x1FF00 with length 0x200 ends at byte 0x200FF, so pages 1 and 2 are marked. A range
  // that runs past physical memory is cut at the last page, which keeps the index inside the
  // bitset.
  const uint32_t first = (address >> kPageShift) & (kPages - 1);
  const uint32_t last = std::min<uint64_t>((uint64_t{address} + length - 1) >> kPageShift, kPages - 1);
  for (uint32_t p = first; p <= last; ++p) pages.set(p);
}

// Half-open ranges: [0, 16) and [16, 32) only touch and do not overlap. An empty range lying
// inside another would count as overlapping, so callers turn away length 0 first. The 64-bit sums
// cannot wrap for 32-bit addresses and lengths.
bool Overlaps(uint64_t a, uint64_t a_len, uint64_t b, uint64_t b_len) { return a < b + b_len && b < a + a_len; }

// The export constant's element count (bits 0-22 of its fourth word).
uint32_t ElementCount(uint32_t word3) { return word3 & 0x7FFFFFu; }

// Xenos texture formats by bits per element, 1 x 1 blocks only (0: a
// block or sub-word format, or one with no fixed element).
uint32_t ElementBits(uint32_t format) {
  switch (format) {
    case 6: case 7: case 13: case 14: case 16: case 17: case 22: case 23: case 25: case 28: case 31: case 33: case 36: case 42:
    case 48: case 50: case 54: case 55: case 56: case 62: case 63:
      return 32;
    case 21: case 26: case 29: case 32: case 34: case 37:
      return 64;
    case 57:
      return 96;
    case 35: case 38:
      return 128;
    default:
      return 0;
  }
}

// The range of vertex fetch constant k: address with the type bits
// cleared, size (at most 32 MiB).
void FetchRange(const uint8_t* image, uint32_t k, uint32_t& address, uint32_t& size) {
  const uint8_t* f = image + kFetchConstants + 8 * k;
  // The low two bits of both words are dropped: 0x10000003 names address 0x10000000. The size
  // field can hold almost 64 MiB, hence the cap.
  address = LoadBE32(f) & ~3u;
  size = std::min(LoadBE32(f + 4) & 0x3FFFFFCu, kMaxFetchLength);
}

plume::RenderBufferDesc ExportBufferDesc() {
  // The size of 0 is a placeholder that EnsureBuffer replaces with the size it chooses.
  return plume::RenderBufferDesc::DefaultBuffer(0, StorageBufferFlags() | AddressableBufferFlags());
}

// The stream-convert set is compared with its buffers by address: a buffer
// replaced by a grown one is forgotten there, so that a later buffer made at
// the same address cannot pass for it.
void ForgetConvertSetBuffer(VideoState& s, const plume::RenderBuffer* replaced) {
  // Goes through all entries without stopping, since one buffer can fill several bindings: the
  // output buffer stands in for an export buffer that does not exist.
  for (plume::RenderBuffer*& b : s.stream_convert_set_buffers) {
    if (b == replaced) b = nullptr;
  }
}

// EnsureBuffer for a buffer whose first `keep` bytes hold data still
// needed: the grown buffer gets them by a copy on the open list (the old
// one lives on in the retire list until the slot's fence).
bool GrowKeeping(VideoState& s, std::unique_ptr<plume::RenderBuffer>& buffer, uint64_t& capacity, uint64_t needed,
                 const plume::RenderBufferDesc& desc, const char* name, uint64_t keep) {
  if (buffer && capacity >= needed) return true;
  // This raw pointer is used after EnsureBuffer has moved the owner to the retire list. That holds
  // only because a retired buffer is destroyed later, not at once.
  plume::RenderBuffer* old = buffer.get();
  const uint64_t old_capacity = capacity;
  if (!EnsureBuffer(buffer, capacity, needed, desc, name)) {
    // On failure the old buffer is already retired, so its address has to be forgotten on this
    // path as well.
    ForgetConvertSetBuffer(s, old);
    return false;
  }
  ForgetConvertSetBuffer(s, old);
  // Without an open list there is nowhere to record the copy, and the grown buffer starts without
  // the old bytes.
  if (old != nullptr && keep > 0 && s.list != nullptr) {
    const plume::RenderBufferBarrier b[2] = {{old}, {buffer.get()}};
    s.list->barriers(plume::RenderBarrierStage::COPY, b, 2, nullptr, 0);
    // Bounded by the old capacity so that the copy cannot read past the old buffer. Both buffers
    // are left in the copy stage; the caller moves the new one on.
    s.list->copyBufferRegion(buffer.get(), 0, old, 0, std::min(keep, old_capacity));
  }
  return true;
}

void Barrier(VideoState& s, uint32_t stage, std::initializer_list<const plume::RenderBuffer*> buffers) {
  plume::RenderBufferBarrier b[4];
  uint32_t n = 0;
  for (const plume::RenderBuffer* buffer : buffers) {
    // Null buffers are skipped, so callers can name a scratch or other-slot buffer that may not
    // exist. Anything past four would be dropped; the callers here pass three at most.
    if (buffer != nullptr && n < 4) b[n++].buffer = buffer;
  }
  if (n > 0) s.list->barriers(stage, b, n, nullptr, 0);
}

// One piece of an older export copied into a new region.
struct SeedPiece {
  // Decides the route of the copy: pieces of the open slot go through the scratch buffer, those of
  // the other slot are copied directly.
  uint32_t slot = 0;
  uint64_t source = 0;       // offset in that slot's export buffer
  uint64_t destination = 0;  // offset in the open slot's export buffer
  uint64_t length = 0;
};

// The parts of [begin, end) no interval of `covered` holds.
void Uncovered(uint64_t begin, uint64_t end, const std::vector<std::pair<uint64_t, uint64_t>>& covered,
               std::vector<std::pair<uint64_t, uint64_t>>& out) {
  std::vector<std::pair<uint64_t, uint64_t>> sorted = covered;
  std::sort(sorted.begin(), sorted.end());
  // `at` is the first byte not yet accounted for. For [0, 100) with [20, 40) and [30, 60) covered,
  // the first interval yields [0, 20) and moves `at` to 40, the second only moves it to 60, and
  // the line after the loop adds [60, 100).
  uint64_t at = begin;
  for (const auto& [b, e] : sorted) {
    if (e <= at || b >= end) continue;
    if (b > at) out.emplace_back(at, b);
    at = std::max(at, e);
    if (at >= end) return;
  }
  if (at < end) out.emplace_back(at, end);
}

// Seed pieces of stream `st` (region at `region`): newest exports first, so
// where exports overlap the latest result lands and older ones fill only
// what it left.
void SeedPieces(uint32_t open, const MemExportStream& st, uint64_t region, std::vector<SeedPiece>& out) {
  // What newer exports have already supplied. Nothing in it is seeded again, so the pieces of one
  // stream do not overlap at their destination and may be copied in any order.
  std::vector<std::pair<uint64_t, uint64_t>> covered;
  const uint64_t begin = st.address, end = uint64_t{st.address} + st.length;
  for (uint32_t pass = 0; pass < 2; ++pass) {
    // The open slot holds the later recordings, so it is searched before the other one, and each
    // list is read from its back.
    const uint32_t slot = pass == 0 ? open : 1 - open;
    const std::vector<PendingExport>& list = g_exports.pending[slot];
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      const uint64_t b = std::max<uint64_t>(begin, it->address), e = std::min<uint64_t>(end, uint64_t{it->address} + it->length);
      if (b >= e) continue;
      std::vector<std::pair<uint64_t, uint64_t>> parts;
      Uncovered(b, e, covered, parts);
      for (const auto& [pb, pe] : parts) {
        // For a stream at 0x1000 of 0x100 bytes with its region at 0x800, an older export at
        // 0x1080 stored at offset 0x400 shares [0x1080, 0x1100). That gives source 0x400,
        // destination 0x880 and length 0x80.
        out.push_back({slot, it->offset + (pb - it->address), region + (pb - begin), pe - pb});
      }
      // The whole overlap is entered, even where newer exports had taken parts of it or all of it.
      covered.emplace_back(b, e);
    }
  }
}

}  // namespace

// Gives 4, 8 or 16 bytes. Zero stands for a format that cannot be exported, which includes the
// 96-bit one although ElementBits knows its size.
uint32_t MemExportElementBytes(uint32_t format) {
  const uint32_t bits = ElementBits(format & 0x3F);
  return (bits != 0 && bits % 32 == 0 && bits <= 128 && bits != 96) ? bits / 8 : 0;
}

// Leaves a buffer that is large enough alone; otherwise replaces it without keeping its contents.
// Callers that still need the old bytes go through GrowKeeping.
bool EnsureBuffer(std::unique_ptr<plume::RenderBuffer>& buffer, uint64_t& capacity, uint64_t needed, const plume::RenderBufferDesc& desc,
                  const char* name) {
  if (buffer && capacity >= needed) return true;
  // Doubling keeps the number of replacements low: with 4 MiB present and 9 MiB needed the size
  // starts at 8 MiB and ends at 16 MiB.
  uint64_t size = std::max<uint64_t>(0x400000, capacity * 2);
  while (size < needed) size *= 2;
  // Retired instead of destroyed, since commands already recorded may still refer to it.
  if (buffer) Video::RetireLocked(std::move(buffer));
  plume::RenderBufferDesc d = desc;
  d.size = size;
  plume::RenderDevice* device = Video::Device();
  buffer = device != nullptr ? device->createBuffer(d) : nullptr;
  if (!buffer) {
    // The buffer pointer is null here too, so the next call tries again from the 4 MiB minimum.
    capacity = 0;
    REX_WARN(rex::LogGpu(), "Buffer '{}': createBuffer({} bytes) failed", name, size);
    return false;
  }
  buffer->setName(name);
  capacity = size;
  return true;
}

// Walks the float constants the shader marks for export and turns each usable one into a stream.
// `count` is carried on and not reset, so several calls can gather into one list.
void GatherMemExportStreams(const ShaderCacheEntry* entry, const FloatConstants& c, MemExportStream* out, uint32_t& count) {
  if (entry == nullptr || c.image == nullptr) return;
  // Whether an entry's export mask is empty, by the entry's address.
  struct Memo {
    const ShaderCacheEntry* entry = nullptr;
    bool empty = true;
  };
  // A direct-mapped table that spares most draws the mask test. Entries that share a place push
  // each other out and are tested again, so a collision cannot give a wrong answer. It has no
  // lock, so calls must not overlap, and an entry's mask must not change once seen.
  static Memo memo[512];
  const uintptr_t a = reinterpret_cast<uintptr_t>(entry);
  Memo& m = memo[((a >> 3) ^ (a >> 12)) & 511];
  if (m.entry != entry) {
    m.entry = entry;
    m.empty = std::all_of(std::begin(entry->streamConstants), std::end(entry->streamConstants), [](uint32_t w) { return w == 0; });
  }
  if (m.empty) return;
  for (uint32_t n = 0; n < 256; ++n) {
    // Constant 70 is bit 6 of mask word 2.
    if ((entry->streamConstants[n >> 5] >> (n & 31) & 1) == 0) continue;
    const uint32_t g = n / 4;
    const uint8_t* image = c.image;
    // Constants are tracked in groups of four, the first group at the top bit: c70 is in group 17,
    // bit 46. During a replay a group whose bit is clear is read from the outer image.
    if (c.replay && c.replay->outer_image && (c.from_image & (1ull << (63 - g))) == 0) image = c.replay->outer_image;
    const uint8_t* w = image + c.base + 16 * n;
    const uint32_t word[4] = {LoadBE32(w), LoadBE32(w + 4), LoadBE32(w + 8), LoadBE32(w + 12)};
    // Taken as a constant that names no stream, so it is passed over without the warning an
    // unsupported format gets.
    if (word[0] < 0x40000000u) continue;
    const uint32_t format = word[2] >> 8 & 0x3F;
    const uint32_t bytes = MemExportElementBytes(format), elements = ElementCount(word[3]);
    if (elements == 0 || bytes == 0) {
      // The limit counts over the whole run, so a draw repeated each frame cannot flood the log.
      if (g_unexported_warnings < 8) {
        ++g_unexported_warnings;
        REX_WARN(rex::LogGpu(), "Memexport stream in c{} not exported: {:08X} {:08X} {:08X} {:08X} (format {}, {} elements)", n, word[0],
                 word[1], word[2], word[3], format, elements);
      }
      continue;
    }
    // Any of bits 27 to 29 would put the address outside physical memory: 0x08000000 * 4 is
    // 0x20000000, the end of it. This check also keeps the subtraction for the length below from
    // wrapping.
    if ((word[0] >> 27 & 7) != 0) continue;
    MemExportStream st;
    // The product is cut to 32 bits: 0x40001000 gives 0x4000.
    st.address = word[0] * 4u;  // the tag bits above shift out
    // The length is cut at the end of physical memory and at the export limit, so every later user
    // can take the range as it stands.
    st.length = static_cast<uint32_t>(std::min<uint64_t>({uint64_t{bytes} * elements, guest::kPhysicalSize - st.address, kMaxExportLength}));
    st.format = format;
    st.endian = word[2] & 7;
    st.number_format = word[2] >> 16 & 7;
    bool known = false;
    // A range named twice gets a single region, whatever its second format says. Streams beyond
    // kMaxMemExportStreams are dropped.
    for (uint32_t k = 0; k < count; ++k) known = known || (out[k].address == st.address && out[k].length == st.length);
    if (!known && count < kMaxMemExportStreams) out[count++] = st;
  }
}

bool MemExportsPendingLocked() { return !g_exports.pending[0].empty() || !g_exports.pending[1].empty(); }

// Returns a bit mask: bit 0 for slot 0, bit 1 for slot 1, so 3 means that both hold an export over
// the range. The page map answers most queries before any list is walked.
uint32_t PendingExportSlots(uint32_t address, uint32_t length) {
  if (length == 0) return 0;
  const uint32_t a = Physical(address);
  bool marked = false;
  const uint32_t first = a >> kPageShift, last = std::min<uint64_t>((uint64_t{a} + length - 1) >> kPageShift, kPages - 1);
  for (uint32_t p = first; p <= last && !marked; ++p) marked = g_exports.pages.test(p);
  if (!marked) return 0;
  uint32_t slots = 0;
  for (uint32_t s = 0; s < 2; ++s) {
    for (const PendingExport& e : g_exports.pending[s]) {
      if (Overlaps(a, length, e.address, e.length)) {
        slots |= 1u << s;
        break;
      }
    }
  }
  return slots;
}

bool FindExportWindow(uint32_t address, uint32_t length, uint32_t& slot, uint64_t& offset) {
  if (length == 0) return false;
  const uint32_t a = Physical(address);
  const uint32_t open = State().slot;
  const PendingExport* found = nullptr;
  uint32_t found_slot = 0;
  // The loops do not stop at a match: with the open slot visited last, the match that remains is
  // the newest export touching the range.
  for (uint32_t s : {1 - open, open}) {
    for (const PendingExport& e : g_exports.pending[s]) {
      if (Overlaps(a, length, e.address, e.length)) {
        found = &e;
        found_slot = s;
      }
    }
  }
  // The newest overlapping export must hold the whole range. Falling back on an older one that
  // does would read stale bytes where the newer one wrote.
  if (found == nullptr || a < found->address || uint64_t{a} + length > uint64_t{found->address} + found->length) return false;
  slot = found_slot;
  // A range at 0x1040 inside an export of 0x1000 stored at offset 0x200 is found at 0x240.
  offset = found->offset + (a - found->address);
  return true;
}

bool FetchFromExportWindow(const uint8_t* image, const DrawCall* inline_call, uint32_t fetch_index, uint32_t& slot, uint64_t& offset) {
  if (image == nullptr || fetch_index > 95) return false;
  // Constant 95 belongs to stream 0. When the call brings its own vertices the constant does not
  // describe them, so a match would be false.
  if (fetch_index == 95 && inline_call != nullptr && inline_call->up_vertices != nullptr) return false;
  uint32_t address = 0, size = 0;
  FetchRange(image, fetch_index, address, size);
  return FindExportWindow(address, size, slot, offset);
}

plume::RenderBuffer* MemExportBufferLocked(VideoState& s, uint64_t bytes) {
  const uint32_t slot = s.slot;
  // Has to be worked out before GrowKeeping, which updates the capacity.
  const bool made = !s.memexport_buffers[slot] || s.memexport_buffer_size[slot] < bytes;
  if (!GrowKeeping(s, s.memexport_buffers[slot], s.memexport_buffer_size[slot], bytes, ExportBufferDesc(), "norvi memexport buffer",
                   g_exports.used[slot])) {
    return nullptr;
  }
  // A new buffer may just have been the target of a copy; this brings it to the graphics stage,
  // where callers use it.
  if (made && s.list != nullptr) Barrier(s, plume::RenderBarrierStage::GRAPHICS, {s.memexport_buffers[slot].get()});
  return s.memexport_buffers[slot].get();
}

// Lays out one region per stream, fills it with what guest memory should hold now, and tells the
// shader where it is. The used size is not advanced here but in FinishMemExportLocked, so a draw
// given up in between leaves its regions free.
bool PrepareMemExportLocked(VideoState& s, const MemExportStream* streams, uint32_t count, SharedConstants& shared, uint32_t* offsets) {
  if (count == 0) return true;
  if (s.list == nullptr) return false;
  const uint32_t slot = s.slot;
  uint64_t end = g_exports.used[slot];
  for (uint32_t i = 0; i < count; ++i) {
    // From an empty buffer, lengths 300 and 100 get offsets 0 and 512, and `end` becomes 768.
    offsets[i] = static_cast<uint32_t>(end);
    end += Align(streams[i].length, kRegionAlign);
  }
  plume::RenderBuffer* exported = MemExportBufferLocked(s, end);
  // The readback buffer grows together with the export buffer because results are copied to equal
  // offsets in both. It too keeps its used bytes: they are results not yet written to the guest.
  if (exported == nullptr ||
      !GrowKeeping(s, s.memexport_readbacks[slot], s.memexport_readback_size[slot], end, plume::RenderBufferDesc::ReadbackBuffer(0),
                   "norvi memexport readback", g_exports.used[slot])) {
    return false;
  }
  UploadRing* ring = Video::UploadsLocked();
  if (ring == nullptr) return false;
  // The guest bytes first: what the shader does not write keeps them.
  UploadRing::Allocation staged[kMaxMemExportStreams];
  for (uint32_t i = 0; i < count; ++i) {
    // All streams are staged before the first region copy is recorded, so a failed allocation
    // returns with none of them filled.
    staged[i] = ring->Allocate(streams[i].length, kRegionAlign);
    if (staged[i].buffer == nullptr || staged[i].host == nullptr) return false;
    const guest::GuestSpan g = guest::Memory().PhysicalSpan(streams[i].address, streams[i].length);
    if (g.size > 0) std::memcpy(staged[i].host, g.data, g.size);
    // The span can be shorter than the stream. The rest is zeroed, since upload memory may still
    // hold data of earlier use.
    if (g.size < streams[i].length) std::memset(staged[i].host + g.size, 0, streams[i].length - g.size);
  }
  Barrier(s, plume::RenderBarrierStage::COPY, {exported});
  for (uint32_t i = 0; i < count; ++i) {
    s.list->copyBufferRegion(exported, offsets[i], staged[i].buffer, staged[i].offset, streams[i].length);
    // Writes three of the entry's four words, in the order the shader reads them: address, length,
    // buffer offset.
    uint8_t* w = shared.bytes + kSharedExportStreams + 16 * i;
    const uint32_t words[3] = {streams[i].address, streams[i].length, offsets[i]};
    std::memcpy(w, words, sizeof(words));
  }
  // Then the latest results of older exports over the same bytes.
  std::vector<SeedPiece> pieces;
  for (uint32_t i = 0; i < count; ++i) SeedPieces(slot, streams[i], offsets[i], pieces);
  if (!pieces.empty()) {
    uint64_t own = 0;
    // Only pieces from the open slot need scratch space, because their source and destination are
    // the same buffer. Each is rounded up to 16 bytes, and the two copy loops below step by the
    // same amount.
    for (const SeedPiece& p : pieces) own += p.slot == slot ? Align(p.length, 16) : 0;
    plume::RenderBuffer* scratch = nullptr;
    uint64_t scratch_at = s.memexport_scratch_used[slot];
    if (own > 0) {
      if (!EnsureBuffer(s.memexport_scratch[slot], s.memexport_scratch_size[slot], scratch_at + own,
                        plume::RenderBufferDesc::DefaultBuffer(0, StorageBufferFlags()), "norvi memexport scratch")) {
        return false;
      }
      scratch = s.memexport_scratch[slot].get();
      // The open slot's pieces go out of its own buffer before any lands.
      Barrier(s, plume::RenderBarrierStage::COPY, {exported, scratch});
      uint64_t at = scratch_at;
      for (const SeedPiece& p : pieces) {
        if (p.slot != slot) continue;
        s.list->copyBufferRegion(scratch, at, exported, p.source, p.length);
        at += Align(p.length, 16);
      }
      // Moves on so that a later draw in this slot does not overwrite scratch bytes that copies
      // recorded here still read.
      s.memexport_scratch_used[slot] = at;
    }
    plume::RenderBuffer* other = s.memexport_buffers[1 - slot].get();
    // Between the two passes the scratch buffer turns from target to source and the export buffer
    // from source to target, so the writes of the first must be finished before the second reads.
    Barrier(s, plume::RenderBarrierStage::COPY, {exported, scratch, other});
    // Starts again from the same place and walks the pieces in the same order, which is how each
    // piece finds its own scratch bytes.
    uint64_t at = scratch_at;
    for (const SeedPiece& p : pieces) {
      if (p.slot == slot) {
        s.list->copyBufferRegion(exported, p.destination, scratch, at, p.length);
        at += Align(p.length, 16);
      } else if (other != nullptr) {
        s.list->copyBufferRegion(exported, p.destination, other, p.source, p.length);
      }
    }
  }
  Barrier(s, plume::RenderBarrierStage::GRAPHICS, {exported});
  return true;
}

// Runs after the draw with the offsets PrepareMemExportLocked gave out. It records the copy to the
// readback buffer and enters the regions as pending; guest memory changes only when
// CompleteMemExportsLocked handles the slot.
void FinishMemExportLocked(VideoState& s, const MemExportStream* streams, uint32_t count, const uint32_t* offsets) {
  const uint32_t slot = s.slot;
  plume::RenderBuffer* exported = s.memexport_buffers[slot].get();
  plume::RenderBuffer* readback = s.memexport_readbacks[slot].get();
  if (count == 0 || s.list == nullptr || exported == nullptr || readback == nullptr) return;
  Barrier(s, plume::RenderBarrierStage::COPY, {exported, readback});
  for (uint32_t i = 0; i < count; ++i) {
    // Skips a region that does not lie inside both buffers, and with it the pending entry, so a
    // listed export has a recorded readback copy.
    if (uint64_t{offsets[i]} + streams[i].length > std::min(s.memexport_buffer_size[slot], s.memexport_readback_size[slot])) continue;
    s.list->copyBufferRegion(readback, offsets[i], exported, offsets[i], streams[i].length);
    g_exports.pending[slot].push_back({streams[i].address, streams[i].length, offsets[i]});
    MarkPages(g_exports.pages, streams[i].address, streams[i].length);
    // Offsets rise with the stream index, so after the last one this is the end of the draw's
    // regions.
    g_exports.used[slot] = offsets[i] + Align(streams[i].length, kRegionAlign);
  }
  Barrier(s, plume::RenderBarrierStage::GRAPHICS, {exported});
}

namespace detail {

// Writes a slot's results to guest memory. The slot's GPU work must have finished, because the
// mapped readback buffer is read at once.
void CompleteMemExportsLocked(uint32_t slot) {
  if (slot > 1) return;
  VideoState& s = State();
  std::vector<PendingExport>& list = g_exports.pending[slot];
  if (list.empty()) return;
  if (s.memexport_readbacks[slot]) {
    plume::RenderBuffer* readback = s.memexport_readbacks[slot].get();
    const auto* bytes = static_cast<const uint8_t*>(readback->map());
    const uint64_t capacity = s.memexport_readback_size[slot];
    if (bytes != nullptr) {
      // Goes from oldest to newest, so where exports overlap the last result stays in guest
      // memory.
      for (const PendingExport& e : list) {
        if (e.offset + e.length > capacity) continue;
        // Through the checked view: what is not backed is skipped.
        const guest::GuestSpan g = guest::Memory().PhysicalSpan(e.address, e.length);
        if (g.size > 0) std::memcpy(g.data, bytes + e.offset, g.size);
      }
      readback->unmap();
    }
  }
  // Emptied even when the buffer could not be mapped, so that a draw waiting on this slot does not
  // find the same exports again.
  list.clear();
  g_exports.used[slot] = 0;
  g_exports.pages.reset();
  for (const PendingExport& e : g_exports.pending[1 - slot]) MarkPages(g_exports.pages, e.address, e.length);
  // Guest memory changed under the hashes of this interval.
  StreamCacheLocked().AdvanceInterval();
}

}  // namespace detail

// Decides whether a vertex stream can be converted on the GPU straight from an export. `out` is
// written only on success; false leaves the stream to guest memory, which may call for a wait.
bool FindExportedStream(VideoState& s, const uint8_t* image, const DrawCall& call, const ShaderRecord& vs, const uint32_t* fetch_strides,
                        const VertexDeclarationRecord& declaration, uint32_t slot, ExportedStream& out) {
  if (!s.stream_convert_pipeline || slot > 15) return false;
  if (slot == 0 && call.up_vertices != nullptr) return false;
  const HostVertexStream& host = declaration.layout.streams[slot];
  if (!host.used) return false;
  uint32_t address = 0, size = 0;
  // Stream k is described by vertex fetch constant 95 - k.
  FetchRange(image, 95 - slot, address, size);
  if (PendingExportSlots(address, size) == 0) return false;
  const StreamSource source = GetStreamSource(image, call, vs, fetch_strides, slot, guest::Memory());
  const uint32_t stride = source.stride;
  // The pass swaps every word as 8in32.
  if (stride == 0 || stride % 4 != 0 || stride > 1020 || source.endian != 2) return false;
  if (host.elements.empty() || host.elements.size() > 8 || host.stride % 4 != 0) return false;
  ExportedStream e;
  for (const HostVertexElement& el : host.elements) {
    // The pass moves whole words only, one to four per element, so anything that needs a
    // conversion or a halves swap rules out the stream.
    const bool copy = el.convert == 0 && el.swap_halves == 0 && el.host_size >= 4 && el.host_size <= 16 && el.host_size % 4 == 0;
    if (!copy || el.guest_offset % 4 != 0 || el.host_offset % 4 != 0 || el.guest_offset + el.host_size > stride) return false;
    // Guest offset 12, host offset 16 and 8 bytes give 3 | 4 << 16 = 0x40003 in the first word and
    // 1 in the second.
    e.words[e.elements][0] = el.guest_offset / 4 | (el.host_offset / 4) << 16;
    e.words[e.elements][1] = el.host_size / 4 - 1;  // kStreamWord32 .. kStreamFloat32x4
    ++e.elements;
  }
  if (!FindExportWindow(address, size, e.slot, e.offset)) return false;
  e.guest_stride = stride;
  e.host_stride = host.stride;
  // Rounds down, so a partial vertex at the end is not counted.
  e.count = size / stride;
  out = e;
  return true;
}

// Returns true when there is nothing to convert as well; false means that a buffer or descriptor
// set could not be made. Only the entries of converted streams in `streams` are written.
bool ConvertExportedStreamsLocked(VideoState& s, const uint8_t* image, const DrawCall& call, const ShaderRecord& vs,
                                  const uint32_t* fetch_strides, const VertexDeclarationRecord& declaration, const Geometry& geometry,
                                  GpuStreams& streams) {
  if (!s.stream_convert_pipeline || !MemExportsPendingLocked() || quelm_norvi_diag_no_stream_convert() || s.list == nullptr) return true;
  ExportedStream found[16];
  uint32_t vertices[16] = {};
  bool any = false;
  uint64_t total = 0;
  const uint32_t first = geometry.first_vertex > 0 ? static_cast<uint32_t>(geometry.first_vertex) : 0;
  for (uint32_t k = 0; k < 16; ++k) {
    // A negative first vertex would reach before the start of the stream, so no stream is
    // converted then.
    if (geometry.first_vertex < 0 || !FindExportedStream(s, image, call, vs, fetch_strides, declaration, k, found[k])) continue;
    if (first >= found[k].count) continue;
    // With 100 vertices in the stream, a first vertex of 90 and a range of 20, just 10 are
    // converted.
    vertices[k] = std::min(found[k].count - first, geometry.vertex_range);
    if (vertices[k] == 0) continue;
    total += Align(uint64_t{vertices[k]} * found[k].host_stride, kRegionAlign);
    any = true;
  }
  if (!any) return true;
  const uint32_t slot = s.slot;
  plume::RenderBuffer* before = s.exported_streams[slot].get();
  // Space for all streams is secured at once, so the buffer cannot be replaced between two
  // dispatches.
  if (!EnsureBuffer(s.exported_streams[slot], s.exported_streams_size[slot], s.exported_streams_used[slot] + total,
                    plume::RenderBufferDesc::DefaultBuffer(0, StorageBufferFlags() | plume::RenderBufferFlag::VERTEX), "norvi exported streams")) {
    ForgetConvertSetBuffer(s, before);
    return false;
  }
  plume::RenderBuffer* output = s.exported_streams[slot].get();
  if (output != before) {
    // The new buffer is empty, so filling starts at 0. Earlier draws still refer to the retired
    // one.
    s.exported_streams_used[slot] = 0;
    ForgetConvertSetBuffer(s, before);
  }
  // The output stands in for an export buffer that does not exist, so that every binding is
  // filled. No dispatch selects it as a source, since streams are found only in slots with
  // exports.
  plume::RenderBuffer* sources[3] = {s.memexport_buffers[0] ? s.memexport_buffers[0].get() : output,
                                     s.memexport_buffers[1] ? s.memexport_buffers[1].get() : output, output};
  if (!s.stream_convert_set || !std::equal(sources, sources + 3, s.stream_convert_set_buffers)) {
    // Commands already recorded may use the old set, so it is retired and a fresh one filled
    // instead of being rewritten.
    if (s.stream_convert_set) Video::RetireLocked(std::move(s.stream_convert_set));
    s.stream_convert_set = detail::CreateStreamConvertSet(s);
    if (!s.stream_convert_set) return false;
    for (uint32_t b = 0; b < 3; ++b) {
      s.stream_convert_set->setBuffer(b, sources[b], sources[b]->getSize());
      s.stream_convert_set_buffers[b] = sources[b];
    }
  }
  static const uint32_t label = gpu_profile::Label("exported stream conversion");
  gpu_profile::Mark(s, label);
  Barrier(s, plume::RenderBarrierStage::COMPUTE, {sources[0], sources[1], output});
  s.list->setComputePipelineLayout(s.stream_convert_layout.get());
  s.list->setPipeline(s.stream_convert_pipeline.get());
  s.list->setComputeDescriptorSet(s.stream_convert_set.get(), 0);
  for (uint32_t k = 0; k < 16; ++k) {
    if (vertices[k] == 0) continue;
    const ExportedStream& e = found[k];
    const uint64_t destination = s.exported_streams_used[slot];
    StreamConvertPush push{};
    push.source = e.slot;
    // Offsets are in words: an export offset of 512, first vertex 10 and a stride of 24 give (512
    // + 240) / 4 = 188.
    push.sourceOffset = static_cast<uint32_t>((e.offset + uint64_t{first} * e.guest_stride) / 4);
    push.destOffset = static_cast<uint32_t>(destination / 4);
    push.vertices = vertices[k];
    push.guestStrideWords = e.guest_stride / 4;
    push.hostStrideWords = e.host_stride / 4;
    push.elementCount = e.elements;
    // The pass reads element j's two words at entry j / 2, half j % 2.
    for (uint32_t j = 0; j < e.elements; ++j) {
      push.elements[j / 2][(j % 2) * 2] = e.words[j][0];
      push.elements[j / 2][(j % 2) * 2 + 1] = e.words[j][1];
    }
    s.list->setComputePushConstants(0, &push, 0, sizeof(push));
    // One item for each pair of vertex and element, rounded up to groups of 64: 100 vertices of 3
    // elements make 300 items and 5 groups.
    s.list->dispatch((vertices[k] * e.elements + 63) / 64, 1, 1);
    const uint32_t bytes = vertices[k] * e.host_stride;
    streams.buffer[k] = output;
    streams.offset[k] = destination;
    streams.size[k] = bytes;
    s.exported_streams_used[slot] = destination + Align(bytes, kRegionAlign);
  }
  Barrier(s, plume::RenderBarrierStage::GRAPHICS, {output});
  return true;
}

// Returns the first read of this draw that pending exports touch and the GPU cannot serve from an
// export buffer, with the slots to write back. An empty result means the draw can go ahead.
ExportWait FindMemExportWaitLocked(VideoState& s, const uint8_t* image, const DrawCall& call, const ShaderRecord& vs, const ShaderRecord* ps,
                                   const VertexDeclarationRecord& declaration, const uint32_t* fetch_strides, const MemExportStream* streams,
                                   uint32_t count) {
  uint32_t slot = 0;
  uint64_t offset = 0;
  // Vertex streams, each once, in the declaration's element order.
  uint32_t seen = 0;
  for (const GuestVertexElement& el : declaration.elements) {
    const uint32_t k = el.Stream();
    if (k > 15 || el.Type() == kIgnoreElementType || (seen >> k & 1)) continue;
    seen |= 1u << k;
    if (k == 0 && call.up_vertices != nullptr) continue;
    const uint8_t* f = image + kFetchConstants + 8 * (95 - k);
    const uint32_t slots = PendingExportSlots(LoadBE32(f) & ~3u, LoadBE32(f + 4) & 0x3FFFFFCu);
    if (slots == 0) continue;
    ExportedStream e;
    // A stream in the host layout must pass every condition of the conversion; one outside it only
    // needs to lie within a single export.
    const bool readable = declaration.layout.streams[k].used
                              ? FindExportedStream(s, image, call, vs, fetch_strides, declaration, k, e)
                              : FetchFromExportWindow(image, &call, 95 - k, slot, offset);
    if (!readable) return {ExportRead::kVertexStream, slots};
  }
  // Raw vertex fetches of the vertex shader.
  const ShaderCacheEntry* vs_entry = vs.host.entry;
  const uint32_t fetch_mask = vs_entry ? vs_entry->memoryFetchSlots : 0;
  for (uint32_t b = 0; b < 32; ++b) {
    if ((fetch_mask >> b & 1) == 0 || 64 + b > 95) continue;
    uint32_t address = 0, size = 0;
    FetchRange(image, 64 + b, address, size);
    const uint32_t slots = PendingExportSlots(address, size);
    if (slots != 0 && !FetchFromExportWindow(image, &call, 64 + b, slot, offset)) return {ExportRead::kVertexFetch, slots};
  }
  // Guest indices.
  if (call.indexed && call.up_indices == nullptr && !call.tessellated) {
    const uint32_t object = LoadBE32(image + kImageIndexBuffer);
    if (object != 0) {
      const guest::GuestMemory& m = guest::Memory();
      const uint32_t slots = PendingExportSlots(m.Load32(object + 24), m.Load32(object + 28));
      if (slots != 0) return {ExportRead::kIndices, slots};
    }
  }
  // Textures: their base and mip ranges.
  const uint32_t textures = (vs_entry ? vs_entry->textureFetchConstants : 0) |
                            (ps != nullptr && ps->host.entry ? ps->host.entry->textureFetchConstants : 0);
  for (uint32_t i = 0; i < 32; ++i) {
    if ((textures >> i & 1) == 0) continue;
    d3d::TextureFetchConstant constant;
    std::memcpy(constant.bytes, image + kFetchConstants + 24 * i, sizeof(constant.bytes));
    uint32_t pages[2] = {}, bytes[2] = {};
    TextureGuestExtent(TextureFetch::FromGuest(constant), pages, bytes);
    uint32_t slots = 0;
    // The two ranges are tested apart and their slots joined. The base is a page number: page 3 is
    // address 0x3000.
    for (uint32_t r = 0; r < 2; ++r) {
      if (bytes[r] != 0) slots |= PendingExportSlots(pages[r] * 4096u, bytes[r]);
    }
    if (slots != 0) return {ExportRead::kTexture, slots};
  }
  // Room in the open slot's buffers for this draw's regions.
  uint64_t needed = 0;
  for (uint32_t i = 0; i < count; ++i) needed += Align(streams[i].length, kRegionAlign);
  const uint64_t used = g_exports.used[s.slot];
  // An unused slot is no reason to wait, as its buffers can grow with nothing to keep. With 3 MiB
  // used, 2 MiB needed and 4 MiB present, the slot is written back first.
  if (needed != 0 && used != 0 && used + needed > std::min(s.memexport_buffer_size[s.slot], s.memexport_readback_size[s.slot])) {
    return {ExportRead::kCapacity, 1u << s.slot};
  }
  return {};
}

void WaitForMemExportsLocked(VideoState& s, const uint8_t* image, const DrawCall& call, const ShaderRecord& vs, const ShaderRecord* ps,
                             const VertexDeclarationRecord& declaration, const uint32_t* fetch_strides, const MemExportStream* streams,
                             uint32_t count) {
  // Each round writes back at least one slot; two rounds empty both.
  for (int round = 0; round < 3 && MemExportsPendingLocked(); ++round) {
    // Searched again each round, because writing back one slot can settle this read and leave
    // another one waiting.
    const ExportWait w = FindMemExportWaitLocked(s, image, call, vs, ps, declaration, fetch_strides, streams, count);
    if (w.reason == ExportRead::kNone) return;
    const uint32_t open = s.slot;
    if (g_wait_warnings < 8) {
      ++g_wait_warnings;
      REX_WARN(rex::LogGpu(), "Draw waits for memexport results ({}; VS {:016X}, PS {:016X}{})", kReadNames[static_cast<uint32_t>(w.reason)],
               vs.host.hash, ps != nullptr ? ps->host.hash : 0, (w.slots >> open & 1) ? ", this frame's: GPU round trip" : "");
    }
    // The older slot goes first, so that the open slot's newer results are written to guest memory
    // last.
    for (uint32_t slot : {1 - open, open}) {
      if ((w.slots >> slot & 1) == 0 || g_exports.pending[slot].empty()) continue;
      if (slot != open) {
        detail::WaitSlotLocked(s, slot);
      } else {
        // The open slot's commands are still being recorded, so they must be submitted before
        // there is anything to wait for.
        detail::SubmitAndWaitLocked(s);
      }
      // Returns at once if the wait has already written the slot back and emptied its list.
      detail::CompleteMemExportsLocked(slot);
    }
  }
}

}  // namespace norvi::gpu
