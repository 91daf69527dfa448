// Vertex streams: their guest sources, the per-flush conversion memo and their binds.
#include "gpu/render/vertex_streams.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gpu/guest/guest_memory.h"
#include "gpu/render/draw_constants.h"
#include "gpu/render/draw_binding.h"
#include "gpu/render/stream_cache.h"
#include "gpu/render/upload_ring.h"
#include "gpu/render/vertex_conversion.h"
#include "gpu/render/vertex_fills.h"
#include "rex/cvar.h"
#include "rex/logging.h"
#include "shader_records.h"
#include "util/byte_order.h"

// Turns the vertex streams a draw names into host buffers bound on its command list. Each stream
// is located in guest memory, clamped to the vertices the draw can read, then served from the
// first source that has it: a GPU export, a cached copy, a conversion already queued for this
// flush, or a new upload-ring range. New conversions of guest buffers are mostly just queued, so a
// bound range may hold no vertices until the flush runs, which has to happen before the GPU reads
// it. The memo of queued conversions is valid for one flush serial.
REX_DECLARE_FLAG_BOOL(quelm_norvi_lean_diagnostics);
REX_DECLARE_FLAG_STRING(quelm_norvi_diag_stream_dump_vs);

namespace norvi::gpu {

namespace {

constexpr uint32_t kImageFetchConstants = 1152;
constexpr uint32_t kImageStreamStrides = 12704;  // one byte per stream, 32-bit words
constexpr uint32_t kImageStreamObjects = 12636;  // the vertex buffer object of each stream

// This flush's conversions, so a stream drawn twice before a flush is
// converted once.
struct ConvertedStream {
  StreamKey key;
  UploadRing::Allocation allocation;
  // The serial starts at 0, so a default of 0 would make untouched slots look current in the first
  // flush; all ones marks them free.
  uint64_t serial = ~0ull;
};
ConvertedStream g_converted[2048];

// Slot and endian mode are left out of the mix, so keys differing in nothing else start at the
// same place and are told apart by the full comparison. The stride sits at bit 32 and up, beyond
// the 11-bit mask, until the shift by 29 folds it down: a stride of 32 sets bit 37, which lands on
// bit 8.
uint32_t ConvertedSlot(const StreamKey& k) {
  const uint64_t mix = k.pointer ^ (k.layout_hash * 0x9E3779B97F4A7C15ull) ^ (uint64_t{k.stride} << 32) ^ (uint64_t{k.count} * 0xFF51AFD7ED558CCDull);
  return static_cast<uint32_t>(mix ^ (mix >> 29)) & 0x7FF;
}

// Probes the same 16 slots as RememberConverted, wrapping at the table's end. A stale slot does
// not match but does not stop the search either.
ConvertedStream* FindConverted(const StreamKey& key) {
  const uint32_t start = ConvertedSlot(key);
  for (uint32_t i = 0; i < 16; ++i) {
    ConvertedStream& c = g_converted[(start + i) & 0x7FF];
    if (c.serial == FlushSerialLocked() && c.key == key) return &c;
  }
  return nullptr;
}

void RememberConverted(const StreamKey& key, const UploadRing::Allocation& a) {
  const uint32_t start = ConvertedSlot(key);
  for (uint32_t i = 0; i < 16; ++i) {
    ConvertedStream& c = g_converted[(start + i) & 0x7FF];
    // Slots of earlier flushes count as free, so the table needs no clearing. If all 16 are
    // current, the last is overwritten: the evicted stream may be converted twice, but its queued
    // fill and allocation stay good.
    if (c.serial != FlushSerialLocked() || i == 15) {
      c = {key, a, FlushSerialLocked()};
      return;
    }
  }
}

}  // namespace

StreamSource GetStreamSource(const uint8_t* image, const DrawCall& call, const ShaderRecord& vs, const uint32_t* fetch_strides, uint32_t slot,
                             const guest::GuestMemory& memory) {
  StreamSource s;
  // Mode 2 reverses all four bytes of a word. The address stays 0, as these vertices have no guest
  // address to report.
  if (slot == 0 && call.up_vertices != nullptr) {
    // Inline vertices are in guest byte order.
    return StreamSource{call.up_vertices, call.up_stride, 2, call.up_vertex_count, 0};
  }
  // The first nonzero stride wins: the caller's, the device image's (a byte holding 6 means 24
  // bytes), then the two of the shader record. If all are zero the stream is one constant vertex.
  s.stride = fetch_strides && fetch_strides[slot] ? fetch_strides[slot] : 4u * image[kImageStreamStrides + slot];
  if (s.stride == 0) s.stride = vs.host.bound_strides[slot];
  if (s.stride == 0) s.stride = vs.host.fetch_strides[slot];
  // Stream s reads vertex fetch constant 95 - s.
  const uint8_t* fetch = image + kImageFetchConstants + 8 * (95 - slot);
  // Slot 0's constant lies at 1152 + 8 * 95 = 1912. Its first word is the address with the low two
  // bits cleared; the second holds the endian mode in bits 0-1 and the byte size in bits 2-25.
  const uint32_t w0 = morvex::util::LoadBE<uint32_t>(fetch), w1 = morvex::util::LoadBE<uint32_t>(fetch + 4);
  s.endian = w1 & 3;
  uint32_t size = w1 & 0x3FFFFFC;
  uint32_t address = w0 & ~3u;
  s.address = address;
  if (address != 0) {
    const guest::GuestSpan span = memory.PhysicalSpan(address & 0x1FFFFFFC, size);
    s.pointer = span.data;
    size = span.size;
  }
  // A stream inside a bound vertex buffer's physical range is read through
  // the buffer's virtual address.
  const uint32_t object = morvex::util::LoadBE<uint32_t>(image + kImageStreamObjects + 4 * slot);
  if (address != 0 && object != 0) {
    if (const uint8_t* words = memory.Translate(object, 32)) {
      const uint32_t g = morvex::util::LoadBE<uint32_t>(words + 24), bytes = morvex::util::LoadBE<uint32_t>(words + 28);
      if ((g & 0xE0000000u) != 0) {
        // Virtual addresses from 0xE0000000 up lie one 4 KB page further in physical memory. With
        // g = 0xE0010000, h is 0x11000, so a fetch address of 0x11020 is offset 0x20 and is read
        // at 0xE0010020.
        const uint32_t h = (g & 0x1FFFFFFC) + (g >= 0xE0000000u ? 0x1000u : 0u);
        if (address >= h && address - h < bytes) {
          s.address = (g & ~3u) + (address - h);
          // The smaller of what remains in the buffer and what the fetch constant allows, so
          // neither end is passed.
          const uint32_t left = bytes - (address - h) < size ? bytes - (address - h) : size;
          s.pointer = memory.Translate(s.address, left);
          size = s.pointer ? left : 0;
        }
      }
    }
  }
  // A trailing partial vertex is dropped: 100 bytes at stride 24 give 4. With stride 0 any
  // nonempty range counts as one vertex.
  s.count = s.stride != 0 ? size / s.stride : size != 0 ? 1 : 0;
  return s;
}

uint32_t DescribeBoundFetches(const uint8_t* image, const DrawCall& call, const ShaderRecord& vs, const VertexDeclarationRecord& declaration,
                              const uint32_t* fetch_strides, SharedConstants& shared) {
  const ShaderCacheEntry* entry = vs.host.entry;
  if (entry == nullptr || entry->vertexInputCount == 0) return 0;
  const uint32_t inputs = std::min<uint32_t>(entry->vertexInputCount, 16);
  // Most shaders fetch nothing themselves: whether an entry does is
  // remembered by the entry's address (the table lives for the run; its
  // input rows are compared too, for entries made elsewhere).
  struct BoundMemo {
    const ShaderCacheEntry* entry = nullptr;
    uint32_t offset = 0, count = 0;
    bool any = false;
  };
  static BoundMemo memo[256];
  const uintptr_t a = reinterpret_cast<uintptr_t>(entry);
  // Two entries sharing a slot replace each other, which costs a rescan of the inputs but never
  // gives a wrong answer.
  BoundMemo& m = memo[((a >> 3) ^ (a >> 11)) & 0xFF];
  if (m.entry != entry || m.offset != entry->vertexInputOffset || m.count != entry->vertexInputCount) {
    bool any = false;
    for (uint32_t i = 0; i < inputs && !any; ++i) any = (g_shaderVertexInputs[entry->vertexInputOffset + i].formatFlags & 4) != 0;
    m = {entry, entry->vertexInputOffset, entry->vertexInputCount, any};
  }
  if (!m.any) return 0;
  uint32_t mask = 0;
  for (uint32_t i = 0; i < inputs; ++i) {
    const ShaderVertexInput& in = g_shaderVertexInputs[entry->vertexInputOffset + i];
    if ((in.formatFlags & 4) == 0) continue;
    for (const GuestVertexElement& e : declaration.elements) {
      // The first declaration element with the same usage and index supplies the input. An input
      // without a match, or whose stream is above 15, leaves its shared words untouched and adds
      // no bit to the mask.
      if (e.Usage() != in.usage || e.UsageIndex() != in.usageIndex) continue;
      const uint32_t s = e.Stream();
      if (s > 15) break;
      const StreamSource src = GetStreamSource(image, call, vs, fetch_strides, s, guest::Memory());
      // Offset and stride go from bytes to words: stream 1, offset 12, stride 24 gives 94, 3, 6
      // and the type. The row is chosen by input index, not stream, so two inputs of one stream
      // get a row each but share a mask bit.
      const uint32_t words[4] = {95 - s, e.Offset() / 4u, src.stride / 4, BoundDeclType(e.Type()) & 0x3FFFFF};
      std::memcpy(shared.bytes + 1056 + 16 * i, words, 16);
      mask |= 1u << (31 - s);
      break;
    }
  }
  return mask;
}

namespace {

// The stream dump's words: up to 16 per vertex of the first two vertices,
// "{:08X} " each, the vertices separated by "| ". Guest words big-endian.
std::string DumpWords(const uint8_t* p, uint32_t stride, uint32_t vertices, bool big_endian) {
  std::string out;
  for (uint32_t v = 0; v < vertices; ++v) {
    if (v != 0) out += "| ";
    // A word that would cross the stride is left out, so a stride of 10 prints two words and a
    // stride of 0 none.
    for (uint32_t w = 0; w < 16 && 4 * w + 4 <= stride; ++w) {
      const uint8_t* at = p + uint64_t{v} * stride + 4 * w;
      uint32_t word;
      if (big_endian) {
        word = morvex::util::LoadBE<uint32_t>(at);
      } else {
        std::memcpy(&word, at, 4);
      }
      out += fmt::format("{:08X} ", word);
    }
  }
  return out;
}

// Whether this draw's streams are dumped. With lean diagnostics the key is
// looked at once: an empty key costs the draws nothing after that.
bool StreamDumpOn(const ShaderRecord& vs) {
  static const bool lean = quelm_norvi_lean_diagnostics();
  static const bool armed = !quelm_norvi_diag_stream_dump_vs().empty();
  if (lean && !armed) return false;
  return DumpedVertexShaderHash() != 0 && DumpedVertexShaderHash() == vs.host.hash;
}

// Of the dumped streams of the run, the first 16, then the 64th, 128th and
// so on are logged.
uint32_t g_dumped_streams = 0;
bool StreamLogged() {
  const uint32_t index = g_dumped_streams++;
  return index < 16 || (index + 1) % 64 == 0;
}

void DumpStream(const ShaderRecord& vs, const DrawCall& call, uint32_t slot, const StreamSource& src, const HostVertexStream& hs,
                const uint8_t* start, int64_t first, uint32_t n) {
  // Without a start pointer nothing is read or converted, and both word lists print empty.
  const uint32_t vertices = start != nullptr ? std::min<uint32_t>(n, 2) : 0;
  // A trial conversion of the same vertices; the draw converts its own.
  std::vector<uint8_t> host(uint64_t{hs.stride} * vertices);
  if (vertices != 0) ConvertVertices(hs, start, src.stride, vertices, src.endian, host.data());
  REX_INFO(rex::LogGpu(),
           "[streamdump] vs {:016X} stream {} cpu {:08X} stride {} host stride {} endian {} first {} count {} prim {} draw count {}: guest "
           "{}host {}",
           vs.host.hash, slot, src.address, src.stride, hs.stride, src.endian, first, n, call.primitive, call.count,
           DumpWords(start, src.stride, vertices, true), DumpWords(host.data(), hs.stride, vertices, false));
}

}  // namespace

// Returning false can leave lower slots already bound and their fills queued; nothing is rolled
// back.
bool BindStreams(const StreamBinding& b, const uint8_t* image, const DrawCall& call, const ShaderRecord& vs, const uint32_t* fetch_strides,
                 const HostVertexLayout& layout, uint64_t layout_hash, const Geometry& geometry, const GpuStreams& exported) {
  const uint32_t mask = b.stream_mask ? layout.stream_mask : 0xFFFFu;
  const bool dump = StreamDumpOn(vs);
  const auto classification = geometry.tessellated ? plume::RenderInputSlotClassification::PER_INSTANCE_DATA
                                                   : plume::RenderInputSlotClassification::PER_VERTEX_DATA;
  for (uint32_t slot = 0; slot < 16; ++slot) {
    const HostVertexStream& hs = layout.streams[slot];
    if ((mask >> slot & 1) == 0 || !hs.used) continue;
    if (exported.size[slot] != 0) {
      BindHashed(b.list, plume::RenderVertexBufferView{exported.buffer[slot], exported.offset[slot], exported.size[slot]},
                 plume::RenderInputSlot{slot, hs.stride, classification});
      if (dump && StreamLogged()) {
        REX_INFO(rex::LogGpu(), "[streamdump] vs {:016X} stream {}: the GPU-converted exported stream ({} bytes)", vs.host.hash, slot,
                 exported.size[slot]);
      }
      continue;
    }
    const StreamSource src = GetStreamSource(image, call, vs, fetch_strides, slot, *b.memory);
    // A stream without stride supplies its first vertex to the whole draw, whatever range the
    // geometry asks for.
    int64_t first = src.stride != 0 ? geometry.first_vertex : 0;
    uint32_t n = src.stride != 0 ? geometry.vertex_range : 1;
    if (first >= 0 && first < static_cast<int64_t>(src.count)) {
      // With 100 vertices available, first 90 and a range of 20, n becomes 10.
      n = std::min<uint32_t>(src.count - static_cast<uint32_t>(first), n);
    } else if (src.pointer != nullptr) {
      // Past the buffer's end (or before its start): one zero vertex.
      n = 0;
    }
    const uint32_t vertices = n == 0 ? 1 : n;
    const bool has_data = n != 0 && src.pointer != nullptr;
    const uint8_t* start = has_data ? src.pointer + static_cast<uint64_t>(first) * src.stride : nullptr;
    const bool logged = dump && StreamLogged();
    if (logged) DumpStream(vs, call, slot, src, hs, start, first, n);
    // Without data every vertex reads the one zero vertex: a stride would
    // read past the allocation.
    const plume::RenderInputSlot input{slot, src.stride == 0 || !has_data ? 0 : hs.stride, classification};
    const bool inline_slot = slot == 0 && call.up_vertices != nullptr;
    // Cache and memo identify a stream by its source address, which says nothing lasting about
    // inline vertices, so those skip both.
    const bool cacheable = has_data && !inline_slot && b.cache != nullptr;
    StreamKey key;
    CachedStream* entry = nullptr;
    if (cacheable) {
      // The pointer is that of the first vertex drawn, so draws starting elsewhere in the same
      // buffer have entries of their own.
      key = StreamKey{reinterpret_cast<uint64_t>(start), layout_hash, slot, src.stride, n, src.endian};
      entry = &b.cache->EnsureStream(key);
      b.cache->MarkUsed(*entry);
      if (!entry->copy.empty() && b.cache->ReuseStream(*entry, key)) {
        BindHashed(b.list, plume::RenderVertexBufferView{entry->copy.buffer, entry->copy.offset, entry->copy_bytes}, input);
        if (logged) REX_INFO(rex::LogGpu(), "[streamdump] stream {}: bound the cached copy ({} bytes)", slot, entry->copy_bytes);
        continue;
      }
    }
    UploadRing::Allocation a;
    if (ConvertedStream* c = cacheable ? FindConverted(key) : nullptr) {
      // The shared range may still be unwritten; the fill queued by the earlier draw writes it at
      // the flush.
      a = c->allocation;
    } else {
      a = b.ring->Allocate(uint64_t{hs.stride} * vertices, 16);
      if (a.host == nullptr) return false;
      if (!has_data) {
        std::memset(a.host, 0, uint64_t{hs.stride} * vertices);
      } else if (inline_slot) {
        // The inline bytes live only as long as the draw's capture.
        ConvertVertices(hs, start, src.stride, n, src.endian, a.host);
      } else {
        PendingStreamFill f;
        f.stream = hs;
        f.source = start;
        f.stride = src.stride;
        f.count = n;
        f.endian = src.endian;
        f.destination = a.host;
        f.key = key;
        // Without a cache there is no entry, so the flush converts the stream but does not look
        // for a copy to keep.
        f.may_copy = entry != nullptr && !entry->is_volatile;
        QueueStreamFillLocked(std::move(f));
        if (cacheable) RememberConverted(key, a);
      }
    }
    BindHashed(b.list, plume::RenderVertexBufferView{a.buffer, a.offset, uint64_t{hs.stride} * vertices}, input);
  }
  return BindZeroStream(b.list);
}

}  // namespace norvi::gpu
