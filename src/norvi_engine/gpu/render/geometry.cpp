// Geometry of one draw: index conversion, fan and quad expansion, rebasing and the patch grid.
#include "gpu/render/geometry.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "gpu/backend/video_state.h"
#include "gpu/guest/guest_memory.h"
#include "gpu/render/stream_cache.h"
#include "gpu/render/texel_conversion.h"
#include "gpu/runtime_exports.h"
#include "rex/logging.h"
#include "util/byte_order.h"
#include "gpu/render/upload_ring.h"

namespace norvi::gpu {

namespace {

// The second list ExpandIndices writes before the two swap.
std::vector<uint32_t> g_expanded;

// The guest words of one read, swapped.
std::vector<uint8_t> g_swapped;

}  // namespace

// Rewrites the list in place as a triangle list. Quad 0 1 2 3 becomes 0 1 2, 0 2 3, and so does a
// fan of the same four. One to three indices left over after the last full quad are dropped.
void ExpandIndices(uint32_t primitive, std::vector<uint32_t>& indices) {
  const size_t n = indices.size();
  if (primitive == kPrimQuadList) {
    g_expanded.clear();
    g_expanded.reserve(n / 4 * 6);
    for (size_t q = 0; q + 4 <= n; q += 4) {
      const uint32_t a = indices[q], b = indices[q + 1], c = indices[q + 2], d = indices[q + 3];
      g_expanded.insert(g_expanded.end(), {a, b, c, a, c, d});
    }
  } else if (primitive == kPrimTriangleFan) {
    g_expanded.clear();
    // With fewer than three indices n - 2 could wrap, so the list becomes empty instead, and
    // UploadIndexList then refuses it.
    if (n >= 3) {
      g_expanded.reserve(3 * (n - 2));
      for (size_t k = 2; k < n; ++k) g_expanded.insert(g_expanded.end(), {indices[0], indices[k - 1], indices[k]});
    }
  } else {
    // Leaves before the swap, since g_expanded still holds whatever an earlier draw put there.
    return;
  }
  // The old storage moves into g_expanded, so its capacity serves the next expansion.
  indices.swap(g_expanded);
}

// Appends to `out` without clearing it. `words` must point at the start of a guest word, and
// `second_half` tells that the first 16-bit index is the later half of that word.
void ReadGuestIndices(const uint8_t* words, bool second_half, uint32_t count, bool is32, uint32_t endian, std::vector<uint32_t>& out) {
  const uint32_t first = is32 ? 0 : (second_half ? 1 : 0);
  const size_t size = is32 ? 4 : 2;
  // Whole words: 16-bit indices may end inside their last one.
  const size_t bytes = ((first + count) * size + 3) & ~size_t{3};
  g_swapped.resize(bytes);
  // Swapping comes before skipping the first half, because a mode that reverses four bytes moves
  // data between the halves of a word. Two indices from a second half take (1 + 2) * 2 = 6 bytes,
  // rounded up to 8.
  SwapEndian(endian, words, g_swapped.data(), bytes);
  out.reserve(out.size() + count);
  const uint8_t* p = g_swapped.data() + first * size;
  for (uint32_t i = 0; i < count; ++i, p += size) {
    if (is32) {
      uint32_t v;
      std::memcpy(&v, p, 4);
      out.push_back(v);
    } else {
      uint16_t v;
      std::memcpy(&v, p, 2);
      out.push_back(v);
    }
  }
}

// Stores the indices relative to their minimum and moves that minimum into first_vertex. Indices
// 1000 1002 1001 with base 5 are written as 0 2 1, with first_vertex 1005 and vertex_range 3. On
// failure `g` may already be partly filled, so it must not be used.
bool UploadIndexList(UploadRing& ring, const std::vector<uint32_t>& indices, int32_t base_vertex, Geometry& g, uint8_t** host) {
  if (indices.empty()) return false;
  const auto [lo, hi] = std::minmax_element(indices.begin(), indices.end());
  const uint32_t min = *lo, span = *hi - *lo;
  // Also keeps span + 1 from wrapping to 0 when the indices cover the full 32-bit range.
  if (span >= kMaxDrawVertices) return false;
  g.first_vertex = static_cast<int32_t>(min) + base_vertex;
  g.vertex_range = span + 1;
  // The width follows the span, not the values: 70000 to 70010 is stored as 0 to 10.
  const bool wide = span > kMaxSpan16;
  const uint32_t size = wide ? 4 : 2;
  const uint64_t bytes = uint64_t{size} * indices.size();
  UploadRing::Allocation a = ring.Allocate(bytes, 16);
  if (a.host == nullptr) return false;
  if (wide) {
    uint32_t* d = reinterpret_cast<uint32_t*>(a.host);
    for (size_t i = 0; i < indices.size(); ++i) d[i] = indices[i] - min;
  } else {
    uint16_t* d = reinterpret_cast<uint16_t*>(a.host);
    for (size_t i = 0; i < indices.size(); ++i) d[i] = static_cast<uint16_t>(indices[i] - min);
  }
  g.indexed = 1;
  g.index_count = static_cast<uint32_t>(indices.size());
  g.index_buffer = a.buffer;
  g.index_offset = a.offset;
  g.index_bytes = static_cast<uint32_t>(bytes);
  g.index_format = wide ? kIndexFormatR32 : kIndexFormatR16;
  if (host) *host = a.host;
  return true;
}

namespace {
// Scratch list shared by PrepareVertices and PrepareIndices; each refills it, so two draws can't
// be prepared at once.
std::vector<uint32_t> g_work;
}  // namespace

// Most primitives need no index buffer and just pass the count on. Fans and quad lists get a
// generated list 0, 1, 2 and so on, expanded into triangles.
bool PrepareVertices(UploadRing& ring, const DrawCall& call, Geometry& g) {
  if (call.count == 0 || call.count > kMaxDrawVertices) return false;
  g.first_vertex = static_cast<int32_t>(call.start_vertex);
  g.vertex_range = call.count;
  if (call.primitive != kPrimTriangleFan && call.primitive != kPrimQuadList) {
    g.vertex_count = call.count;
    return true;
  }
  g_work.resize(call.count);
  for (uint32_t i = 0; i < call.count; ++i) g_work[i] = i;
  ExpandIndices(call.primitive, g_work);
  // The list starts at 0, so the first vertex stays the start vertex; the
  // streams supply every vertex of the draw, even those a partial quad drops.
  if (!UploadIndexList(ring, g_work, static_cast<int32_t>(call.start_vertex), g)) return false;
  // UploadIndexList counted only the vertices the list uses. For a quad list of 6 vertices that is
  // 4, so the full count is put back.
  g.vertex_range = call.count;
  return true;
}

// Tries a cached copy first, otherwise converts the guest indices into the upload ring. The cache
// steps after the upload only serve later draws, so they return true even when no copy is made.
bool PrepareIndices(UploadRing& ring, const DrawCall& call, const IndexSource& source, Geometry& g, StreamCache* cache) {
  if (source.first == nullptr || source.count > kMaxDrawIndices) return false;
  // The base vertex is left out of the key, so draws that differ only in it share one entry.
  const IndexKey key{reinterpret_cast<uint64_t>(source.first), source.count, call.primitive, source.endian, source.is32 ? uint8_t{1} : uint8_t{0}};
  const uint64_t guest_bytes = uint64_t{source.count} * (source.is32 ? 4 : 2);
  if (cache != nullptr) {
    CachedIndices* e = cache->FindIndices(key);
    if (e != nullptr && !e->copy.empty()) {
      cache->MarkUsed(*e);
      // When the entry can't be reused, the draw falls through to a fresh conversion below.
      if (cache->ReuseIndices(*e, key)) {
        g.indexed = 1;
        g.index_count = e->index_count;
        g.index_buffer = e->copy.buffer;
        g.index_offset = e->copy.offset;
        g.index_bytes = e->copy_bytes;
        g.index_format = e->is32 ? kIndexFormatR32 : kIndexFormatR16;
        g.first_vertex = e->min_index + call.base_vertex;
        g.vertex_range = e->span + 1;
        return true;
      }
    }
  }
  // The guest's word alignment: guest memory is mapped at a page boundary,
  // so host and guest addresses agree in their low bits.
  const uintptr_t at = reinterpret_cast<uintptr_t>(source.first);
  // An address ending in 6 steps back to 4, and second_half then skips the first two bytes.
  const uint8_t* words = source.first - (at & 3);
  const bool second_half = !source.is32 && (at & 2) != 0;
  g_work.clear();
  ReadGuestIndices(words, second_half, source.count, source.is32, source.endian, g_work);
  ExpandIndices(call.primitive, g_work);
  uint8_t* host = nullptr;
  if (!UploadIndexList(ring, g_work, call.base_vertex, g, &host)) return false;
  if (cache == nullptr) return true;
  CachedIndices& e = cache->EnsureIndices(key);
  cache->MarkUsed(e);
  // Skips the hash when it could not lead to a new copy or was already taken this frame.
  if (e.is_volatile || !e.copy.empty() || e.last_hashed == cache->frame()) return true;
  const uint64_t hash = quelm::norvi_gpu::PmullHash(source.first, guest_bytes, 0);
  if (!cache->NoteSighting(e, hash, cache->frame(), g.index_bytes)) return true;
  const PoolSpan copy = cache->MakeCopy(e, g.index_bytes);
  if (copy.empty()) return true;
  // Copies the converted indices from the ring, so a later hit needs neither swapping nor
  // expansion.
  std::memcpy(copy.host, host, g.index_bytes);
  e.index_count = g.index_count;
  // Takes the base vertex off again, as the hit path adds its own: a minimum of 1000 drawn with
  // base 5 is kept as 1000, and base 20 later gives 1020.
  e.min_index = g.first_vertex - call.base_vertex;
  e.span = g.vertex_range - 1;
  e.is32 = g.index_format == kIndexFormatR32 ? 1 : 0;
  return true;
}

// Picks one grid density for all patches of the draw and writes three words to `tess`. With levels
// 0 to 4 the density is 5; if adaptive factors peak at 2.5, it is 3.5 rounded up to 4.
bool PrepareTessellationGrid(const DrawCall& call, const TessellationLevels& levels, Geometry& g, uint32_t* tess) {
  const bool quads = call.primitive == kPrimQuadPatch;
  const float from_min = std::max(0.0f, levels.min_level) + 1.0f;
  float e = std::max(levels.max_level + 1.0f, from_min);
  if (levels.adaptive && levels.edge_factors != nullptr && !levels.edge_factors->empty()) {
    float m = 0;
    for (uint32_t bits : *levels.edge_factors) {
      float f;
      std::memcpy(&f, &bits, 4);
      // The comparisons also pass over NaN, infinite and negative factors.
      if (f < 1024.0f && f > m) m = f;
    }
    e = std::max(from_min, std::min(e, m + 1.0f));
  }
  if (call.count == 0 || call.count > kMaxDrawVertices) return false;
  // NaN levels take the smallest grid.
  const float c = std::ceil(e);
  uint32_t h = !(c >= 1.0f) ? 1 : c >= 64.0f ? 64 : static_cast<uint32_t>(c);
  // A quad cell is two triangles, while a triangle patch splits into h * h small ones: h = 4 gives
  // 96 or 48 vertices. The loop lowers h until all patches together fit the limit, or h is 1.
  const uint64_t per_cell = quads ? 6 : 3;
  while (h >= 2 && uint64_t{call.count} * per_cell * h * h > kMaxDrawIndices) --h;
  // Counts the vertices of one patch; patch_count carries the number of patches.
  g.vertex_count = h * h * static_cast<uint32_t>(per_cell);
  g.patch_count = call.count;
  g.tessellated = 1;
  g.first_vertex = call.base_vertex;
  g.vertex_range = call.count;
  tess[0] = quads ? 2 : 1;
  tess[1] = h;
  tess[2] = static_cast<uint32_t>(call.base_vertex);
  return true;
}

namespace {

// Byte offsets into the image, whose fields are read as big-endian.
constexpr uint32_t kImageIndexBuffer = 12612;
constexpr uint32_t kImageTessControl = 10616;  // bits 0-1: mode, 2 adaptive
constexpr uint32_t kImageTessMax = 10620;
constexpr uint32_t kImageTessMin = 10624;

// Guest data at `address`: virtual addresses (any of bits 29-31 set) through
// the view's translation, physical ones in the physical store. Null unless
// all `length` bytes are backed.
const uint8_t* GuestRange(const guest::GuestMemory& memory, uint32_t address, uint32_t length) {
  if ((address & 0xE0000000u) != 0) return memory.Translate(address, length);
  const guest::GuestSpan s = memory.PhysicalSpan(address, length);
  // A range backed only in part is refused whole.
  return s.size == length ? s.data : nullptr;
}

struct IndexBufferObject {
  bool is32 = false;
  uint32_t endian = 0;
  uint32_t data = 0;
};

// The bound index buffer object: word 0 bit 31 32-bit indices, bits 29-30
// the endian mode; word at +24 the data address.
bool ReadIndexBuffer(const uint8_t* image, const guest::GuestMemory& memory, IndexBufferObject& out) {
  const uint32_t object = morvex::util::LoadBE<uint32_t>(image + kImageIndexBuffer);
  if (object == 0) return false;
  // 28 bytes reach to the end of the word at +24, the last one read.
  const uint8_t* words = memory.Translate(object, 28);
  if (words == nullptr) return false;
  const uint32_t w0 = morvex::util::LoadBE<uint32_t>(words);
  out.is32 = (w0 >> 31) != 0;
  // A first word of 0xC0000000 means 32-bit indices with endian mode 2.
  out.endian = w0 >> 29 & 3;
  out.data = morvex::util::LoadBE<uint32_t>(words + 24);
  return out.data != 0;
}

}  // namespace

// Finds where the indices lie and hands them to PrepareIndices; draws without indices go to
// PrepareVertices. False means the draw can't be made.
bool PrepareGeometry(const uint8_t* image, const DrawCall& call, Geometry& g, UploadRing& ring, StreamCache* cache,
                     const guest::GuestMemory& memory) {
  if (!call.indexed) return PrepareVertices(ring, call, g);
  if (call.count > kMaxDrawIndices) return false;
  if (call.up_indices != nullptr) {
    // Inline indices are in guest byte order and never cached.
    const uint32_t size = call.index32 ? 4 : 2;
    // Mode 2 goes with four-byte indices and mode 1 with two-byte ones.
    const IndexSource src{call.up_indices + uint64_t{call.start_index} * size, call.count, call.index32 != 0, call.index32 ? 2u : 1u};
    return PrepareIndices(ring, call, src, g, nullptr);
  }
  IndexBufferObject ib;
  if (!ReadIndexBuffer(image, memory, ib)) return false;
  const uint32_t size = ib.is32 ? 4 : 2;
  // Computed in 64 bits so that a range running past the 4 GB guest space is caught below instead
  // of wrapping.
  const uint64_t start = uint64_t{ib.data} + uint64_t{call.start_index} * size;
  // The whole guest words the indices lie in.
  const uint64_t first_word = start & ~uint64_t{3};
  // Two 16-bit indices at 0x1002 need the words from 0x1000 up to 0x1008.
  const uint64_t end = (start + uint64_t{call.count} * size + 3) & ~uint64_t{3};
  if (end > 0x100000000ull) return false;
  const uint8_t* words = GuestRange(memory, static_cast<uint32_t>(first_word), static_cast<uint32_t>(end - first_word));
  if (words == nullptr) return false;
  // Adds the offset within the word back, since PrepareIndices derives the alignment from the
  // exact address.
  const IndexSource src{words + (start - first_word), call.count, ib.is32, ib.endian};
  return PrepareIndices(ring, call, src, g, cache);
}

// Reads the levels from the image and, in adaptive mode, the edge factors through the bound index
// buffer. If the factors can't be read, edge_factors stays unset and the maximum level decides.
bool PrepareTessellation(const uint8_t* image, const DrawCall& call, Geometry& g, uint32_t* tess, const guest::GuestMemory& memory) {
  if (call.primitive != kPrimTrianglePatch && call.primitive != kPrimQuadPatch) {
    static bool warned = false;
    if (!warned) {
      warned = true;
      REX_WARN(rex::LogGpu(), "Tessellated primitive {} not drawn", call.primitive);
    }
    return false;
  }
  TessellationLevels levels;
  levels.max_level = morvex::util::LoadBE<float>(image + kImageTessMax);
  levels.min_level = morvex::util::LoadBE<float>(image + kImageTessMin);
  levels.adaptive = (morvex::util::LoadBE<uint32_t>(image + kImageTessControl) & 3) == 2;
  std::vector<uint32_t> factors;
  IndexBufferObject ib;
  // One factor per edge: four for a quad patch, three for a triangle.
  const uint64_t words = uint64_t{call.count} * (call.primitive == kPrimQuadPatch ? 4 : 3);
  if (levels.adaptive && words <= kMaxDrawIndices && ReadIndexBuffer(image, memory, ib)) {
    const uint64_t start = uint64_t{ib.data} + uint64_t{call.start_index} * 4;
    if (start + words * 4 <= 0x100000000ull) {
      if (const uint8_t* p = GuestRange(memory, static_cast<uint32_t>(start), static_cast<uint32_t>(words * 4))) {
        factors.resize(words);
        SwapEndian(ib.endian, p, factors.data(), words * 4);
        // Points at the local vector, which must outlive the grid call below.
        levels.edge_factors = &factors;
      }
    }
  }
  return PrepareTessellationGrid(call, levels, g, tess);
}

// Supplies the shared upload ring, stream cache and guest memory. The rectangle-list warning is
// given once and doesn't stop the draw.
bool PrepareGeometryLocked(const uint8_t* image, const DrawCall& call, Geometry& g) {
  if (call.primitive == kPrimRectangleList) {
    const VideoState& s = State();
    static bool warned = false;
    if (!warned && !s.rectangle_list_gs && !(s.rectangle_list_hs && s.rectangle_list_ds)) {
      warned = true;
      REX_WARN(rex::LogGpu(), "Rectangle lists are drawn as triangle lists");
    }
  }
  UploadRing* ring = Video::UploadsLocked();
  if (ring == nullptr) return false;
  return PrepareGeometry(image, call, g, *ring, &StreamCacheLocked(), guest::Memory());
}

// Needs no ring or cache, because the grid is described by counts alone.
bool PrepareTessellationLocked(const uint8_t* image, const DrawCall& call, Geometry& g, uint32_t* tess) {
  return PrepareTessellation(image, call, g, tess, guest::Memory());
}

}  // namespace norvi::gpu
