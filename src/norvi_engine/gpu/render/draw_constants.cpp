// Float constant uploads with reuse and literals, and the viewport, depth range and scissor of a draw.
#include "gpu/render/draw_constants.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "gpu/backend/render_interface.h"
#include "gpu/backend/video_state.h"
#include "gpu/guest/guest_memory.h"
#include "gpu/render/draw_services.h"
#include "gpu/render/mem_export.h"
#include "gpu/render/vertex_fills.h"
#include "gpu/tuning.h"
#include "rex/cvar.h"
#include "rex/logging.h"
#include "shader_cache.h"
#include "util/byte_order.h"

REX_DECLARE_FLAG_STRING(quelm_norvi_diag_stream_dump_vs);

namespace norvi::gpu {

using morvex::util::LoadBE;

// ---- Float constants --------------------------------------------------------

GroupSummary SummarizeRegisters(const uint32_t* mask) {
  GroupSummary s;
  int last = -1;
  for (int g = 0; g < 64; ++g) {
    // Four registers 4g..4g+3 share one word's nibble.
    const uint32_t nibble = (mask[g >> 3] >> ((g & 7) * 4)) & 0xF;
    if (nibble == 0) continue;
    s.groups |= 1ull << (63 - g);
    s.widened[g >> 3] |= 0xFu << ((g & 7) * 4);
    last = g;
  }
  // A read of c256 and beyond must find zeros: the block with group 63
  // carries the 16 bytes after it.
  s.bytes = last < 0 ? 16 : last == 63 ? kConstantWindow : static_cast<uint32_t>(last + 1) * 64;
  return s;
}

namespace {

// Group summaries by the mask's address: the masks are rows of the shader
// table and the two fixed ones, which live for the run. The words are
// compared as well, so that a mask elsewhere (a caller's array reused for
// other registers) is never answered for another.
struct SummaryMemo {
  const uint32_t* mask = nullptr;
  uint32_t words[8] = {};
  GroupSummary summary;
};
SummaryMemo g_group_summaries[512];

const GroupSummary& SummaryOf(const uint32_t* mask) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(mask);
  SummaryMemo& m = g_group_summaries[((a >> 3) ^ (a >> 12)) & 0x1FF];
  if (m.mask != mask || std::memcmp(m.words, mask, sizeof m.words) != 0) {
    m.mask = mask;
    std::memcpy(m.words, mask, sizeof m.words);
    m.summary = SummarizeRegisters(mask);
  }
  return m.summary;
}

// Group g is bit 63 - g: the used groups in ascending order are the set
// bits from the top.
int NextGroup(uint64_t& groups) {
  const int g = std::countl_zero(groups);
  groups &= ~(1ull << (63 - g));
  return g;
}

const ShaderLiteral* Literals(const ShaderCacheEntry* entry, uint32_t& count) {
  count = entry ? entry->literalCount : 0;
  return count ? g_shaderLiterals + entry->literalOffset : nullptr;
}

// The 64 bytes of group g as this draw sees them.
const uint8_t* GroupSource(const FloatConstants& c, int g) {
  const uint8_t* image = c.image;
  if (c.replay && c.replay->outer_image && (c.from_image & (1ull << (63 - g))) == 0) image = c.replay->outer_image;
  return image + c.base + 64 * g;
}

bool Contains(const uint32_t* outer, const uint32_t* inner) {
  for (int w = 0; w < 8; ++w) {
    if ((inner[w] & ~outer[w]) != 0) return false;
  }
  return true;
}

}  // namespace

UploadRing::Allocation UploadFloatConstants(UploadRing& ring, const FloatConstants& c, const uint32_t* register_mask, ConstantUpload& up,
                                            const ShaderCacheEntry* entry) {
  uint32_t literal_count = 0;
  const ShaderLiteral* literals = Literals(entry, literal_count);
  const GroupSummary& sum = SummaryOf(register_mask);
  // The literals' registers are the shader's own values, never the title's.
  uint32_t mask[8];
  std::memcpy(mask, sum.widened, sizeof(mask));
  for (uint32_t i = 0; i < literal_count; ++i) {
    if (literals[i].reg < 256) mask[literals[i].reg >> 5] &= ~(1u << (literals[i].reg & 31));
  }

  // The last upload lives only as long as its ring's frame.
  const bool alive = up.valid && up.ring == &ring && up.ring_serial == ring.serial();
  if (alive && (literal_count == 0 || up.entry == entry) && Contains(up.mask, mask)) {
    uint64_t groups = up.source == c.source && c.changed ? sum.groups & *c.changed : sum.groups;
    bool same = true;
    while (groups != 0 && same) {
      const int g = NextGroup(groups);
      const uint32_t nibble = (mask[g >> 3] >> ((g & 7) * 4)) & 0xF;
      const uint8_t* src = GroupSource(c, g);
      for (int r = 0; r < 4; ++r) {
        if ((nibble >> r & 1) && std::memcmp(src + 16 * r, up.shadow + 64 * g + 16 * r, 16) != 0) same = false;
      }
    }
    if (same) {
      up.source = c.source;
      if (c.changed) *c.changed = 0;
      return up.last;
    }
  }

  uint32_t size = sum.bytes;
  for (uint32_t i = 0; i < literal_count; ++i) {
    if (literals[i].reg < 256) size = std::max(size, (literals[i].reg + 1) * 16);
  }
  if (size >= 4096) size = kConstantWindow;
  UploadRing::Allocation a = ring.AllocateWithRoom(size, kConstantWindow, 256);
  if (a.host == nullptr) return a;
  // Unused groups and the tail read as zeros.
  uint32_t at = 0;
  for (uint64_t groups = sum.groups; groups != 0;) {
    const int g = NextGroup(groups);
    if (64u * g > at) std::memset(a.host + at, 0, 64u * g - at);
    const uint8_t* src = GroupSource(c, g);
    std::memcpy(up.shadow + 64 * g, src, 64);
    uint32_t* dst = reinterpret_cast<uint32_t*>(a.host + 64 * g);
    for (int w = 0; w < 16; ++w) dst[w] = LoadBE<uint32_t>(src + 4 * w);
    at = 64u * g + 64;
  }
  if (size > at) std::memset(a.host + at, 0, size - at);
  for (uint32_t i = 0; i < literal_count; ++i) {
    if (literals[i].reg < 256) std::memcpy(a.host + 16 * literals[i].reg, literals[i].values, 16);
  }
  std::memcpy(up.mask, mask, sizeof(mask));
  up.last = a;
  up.ring = &ring;
  up.ring_serial = ring.serial();
  up.entry = entry;
  up.source = c.source;
  up.valid = true;
  if (c.changed) *c.changed = 0;
  return a;
}

// ---- Vertex fetch data --------------------------------------------------------

namespace {

// Shared words of the fetch data: the base address the shaders add every
// offset to, fetch constant k's (offset | endian) at 576 + 4k (k 64..95,
// as the shaders' g_VertexFetchSlot reads it), and the bytes they may read
// from the base.
constexpr uint32_t kSharedFetchBase = 560;
constexpr uint32_t kSharedFetchSlots = 576;
constexpr uint32_t kSharedFetchSize = 972;
constexpr uint32_t kMaxFetchBytes = 0x2000000;  // 32 MiB
constexpr uint64_t kMaxFetchTotal = 0xFFFFFFF0ull;

// This flush's guest copies in the upload ring: a fetch of the same bytes
// in the same chunk reads the earlier copy instead of queueing another.
struct FetchCopy {
  const uint8_t* pointer = nullptr;
  uint32_t size = 0;
  uint64_t serial = ~0ull;  // fetch-copy serial of the flush it waits for
  const plume::RenderBuffer* chunk = nullptr;
  uint64_t offset = 0;  // in the chunk
};
FetchCopy g_fetch_copies[256];

FetchCopy& FetchCopySlot(const uint8_t* pointer, uint32_t size) {
  const uint64_t key = reinterpret_cast<uint64_t>(pointer) ^ (uint64_t{size} << 40);
  return g_fetch_copies[(key * 0x9E3779B97F4A7C15ull) >> 56];
}

struct Fetch {
  const uint8_t* data = nullptr;
  uint32_t address = 0;  // guest physical (0 for inline data)
  uint32_t size = 0;     // the fetch's bytes
  uint32_t backed = 0;   // of them, what guest memory backs
  uint32_t room = 0;     // bytes the fetch takes, 16-byte steps
  uint32_t endian = 0;
  bool inline_data = false;
  bool exported = false;
  uint32_t export_slot = 0;
  uint64_t export_offset = 0;
  const FetchCopy* reused = nullptr;
};

uint32_t g_fetch_dumps = 0;

void DumpFetch(uint32_t k, const Fetch& f, const char* source, uint32_t word, uint64_t chunk_offset, const guest::GuestMemory& memory) {
  if (g_fetch_dumps >= 48) return;
  g_fetch_dumps += 1;
  uint32_t g[4] = {};
  const guest::GuestSpan span = f.inline_data || f.address < 4 ? guest::GuestSpan{} : memory.PhysicalSpan(f.address, 16);
  const uint8_t* words = f.inline_data ? f.data : span.data;
  const uint32_t readable = f.inline_data ? f.size : span.size;
  for (uint32_t i = 0; i < 4 && words != nullptr && 4 * i + 4 <= readable; ++i) g[i] = LoadBE<uint32_t>(words + 4 * i);
  REX_INFO(rex::LogGpu(),
           "[fetchdump] fetch {} src {} size {} endian {} exported {} (slot {} offset {}) shared {} at {} chunk offset {} guest {:08X} "
           "{:08X} {:08X} {:08X}",
           k, source, f.size, f.endian, f.exported ? 1 : 0, f.export_slot, f.export_offset, word, kSharedFetchSlots + 4 * k, chunk_offset,
           g[0], g[1], g[2], g[3]);
}

const char* FetchSource(const Fetch& f) {
  if (f.exported) return "export";
  if (f.inline_data) return "inline";
  if (f.reused) return "reused";
  return f.backed != 0 ? "guest" : "none";
}

void PutShared32(SharedConstants& shared, uint32_t at, uint32_t v) { std::memcpy(shared.bytes + at, &v, 4); }

// Staging of the CPU-side bytes of the fetch data at `at`: inline bytes at
// once, guest bytes at the flush, zeros past what is backed.
void Stage(const Fetch& f, uint8_t* at) {
  if (f.room > f.backed) std::memset(at + f.backed, 0, f.room - f.backed);
  if (f.backed == 0) return;
  if (f.inline_data) {
    std::memcpy(at, f.data, f.backed);
  } else {
    QueueCopyLocked(PendingCopy{f.data, at, f.backed});
  }
}

// Fetch data with exported fetches, assembled on the GPU in the open slot's
// fetch-data buffer: the 16 zero bytes and every other fetch from a ring
// staging copy, each exported fetch from the export buffer holding it.
UploadRing::Allocation AssembleOnGpu(UploadRing& ring, const Fetch* fetches, uint32_t fetch_mask, uint64_t total, SharedConstants& shared,
                                     bool dump, const guest::GuestMemory& memory) {
  VideoState& s = State();
  if (s.list == nullptr) return {};
  const uint32_t slot = s.slot;
  const plume::RenderBuffer* before = s.fetch_data[slot].get();
  uint64_t used = (s.fetch_data_used[slot] + 255) & ~uint64_t{255};
  if (!EnsureBuffer(s.fetch_data[slot], s.fetch_data_size[slot], used + total,
                    plume::RenderBufferDesc::DefaultBuffer(0, AddressableBufferFlags()), "norvi gpu fetch data")) {
    return {};
  }
  plume::RenderBuffer* data = s.fetch_data[slot].get();
  // A grown buffer starts empty; earlier draws keep reading the retired one.
  if (data != before) used = 0;
  const UploadRing::Allocation staging = ring.Allocate(total, 256);
  if (staging.host == nullptr) return {};
  std::memset(staging.host, 0, 16);
  plume::RenderBufferBarrier barriers[3] = {{data}};
  uint32_t barrier_count = 1;
  for (uint32_t j = 0; j < 32; ++j) {
    const Fetch& f = fetches[j];
    if ((fetch_mask >> j & 1) == 0 || !f.exported) continue;
    const plume::RenderBuffer* source = s.memexport_buffers[f.export_slot].get();
    if (source == nullptr) return {};
    bool known = false;
    for (uint32_t b = 0; b < barrier_count; ++b) known = known || barriers[b].buffer == source;
    if (!known && barrier_count < 3) barriers[barrier_count++].buffer = source;
  }
  s.list->barriers(plume::RenderBarrierStage::COPY, barriers, barrier_count, nullptr, 0);
  s.list->copyBufferRegion(data, used, staging.buffer, staging.offset, 16);
  uint32_t at = 16;
  for (uint32_t j = 0; j < 32; ++j) {
    if ((fetch_mask >> j & 1) == 0) continue;
    const Fetch& f = fetches[j];
    if (f.exported) {
      // The exported bytes, then zeros up to the 16-byte step.
      s.list->copyBufferRegion(data, used + at, s.memexport_buffers[f.export_slot].get(), f.export_offset, f.size);
      if (f.room > f.size) {
        std::memset(staging.host + at + f.size, 0, f.room - f.size);
        s.list->copyBufferRegion(data, used + at + f.size, staging.buffer, staging.offset + at + f.size, f.room - f.size);
      }
    } else if (f.room != 0) {
      Stage(f, staging.host + at);
      s.list->copyBufferRegion(data, used + at, staging.buffer, staging.offset + at, f.room);
    }
    const uint32_t word = at | f.endian;
    PutShared32(shared, kSharedFetchSlots + 4 * (64 + j), word);
    if (dump) DumpFetch(64 + j, f, FetchSource(f), word, used + at, memory);
    at += f.room;
  }
  s.list->barriers(plume::RenderBarrierStage::GRAPHICS, barriers, barrier_count, nullptr, 0);
  const uint64_t device = data->getDeviceAddress();
  const uint64_t base = device != 0 ? device + used : 0;
  std::memcpy(shared.bytes + kSharedFetchBase, &base, 8);
  PutShared32(shared, kSharedFetchSize, static_cast<uint32_t>(total));
  s.fetch_data_used[slot] = used + total;
  UploadRing::Allocation out;
  out.buffer = data;
  out.offset = used;
  out.device_address = base;
  out.size = static_cast<uint32_t>(total);
  return out;
}

}  // namespace

uint64_t DumpedVertexShaderHash() {
  static const uint64_t hash = std::strtoull(quelm_norvi_diag_stream_dump_vs().c_str(), nullptr, 16);
  return hash;
}

UploadRing::Allocation UploadVertexFetchData(UploadRing& ring, const uint8_t* image, const DrawCall& call, uint32_t fetch_mask,
                                             SharedConstants& shared, const guest::GuestMemory& memory, bool dump) {
  Fetch fetches[32];
  uint64_t total = 16;
  bool any_exported = false;
  const bool pending = MemExportsPendingLocked();
  for (uint32_t j = 0; j < 32; ++j) {
    if ((fetch_mask >> j & 1) == 0) continue;
    Fetch& f = fetches[j];
    const uint8_t* words = image + 1152 + 8 * (64 + j);
    const uint32_t w0 = LoadBE<uint32_t>(words), w1 = LoadBE<uint32_t>(words + 4);
    f.size = (w1 & (1u << 25)) ? kMaxFetchBytes : (w1 & 0x3FFFFFCu);
    f.endian = w1 & 3;
    if (j == 31 && call.up_vertices != nullptr) {
      f.data = call.up_vertices;
      f.size = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{call.up_stride} * call.up_vertex_count, kMaxFetchBytes));
      f.backed = f.size;
      f.endian = 2;
      f.inline_data = true;
    } else {
      f.address = w0 & 0x1FFFFFFCu;
      if (pending && FetchFromExportWindow(image, &call, 64 + j, f.export_slot, f.export_offset)) {
        f.exported = true;
        any_exported = true;
      }
      // Without data the fetch keeps its size, read as zeros.
      const guest::GuestSpan span = f.address >= 4 && f.size ? memory.PhysicalSpan(f.address, f.size) : guest::GuestSpan{};
      f.data = span.data;
      f.backed = span.data ? span.size : 0;
    }
    f.room = (f.size + 15) & ~15u;
    total += f.room;
  }
  if (total > kMaxFetchTotal) return {};
  if (any_exported) return AssembleOnGpu(ring, fetches, fetch_mask, total, shared, dump, memory);

  // Earlier copies of this flush that the new allocation's chunk holds are
  // read where they are. Only a chunk change after the allocation undoes
  // that: then every fetch gets its room again.
  const uint64_t serial = FetchCopySerialLocked();
  UploadRing::Allocation a;
  for (int attempt = 0; attempt < 2; ++attempt) {
    uint64_t needed = total;
    const plume::RenderBuffer* chunk = nullptr;
    for (uint32_t j = 0; j < 32; ++j) {
      Fetch& f = fetches[j];
      f.reused = nullptr;
      if ((fetch_mask >> j & 1) == 0 || f.inline_data || f.backed == 0 || attempt == 1) continue;
      const FetchCopy& c = FetchCopySlot(f.data, f.size);
      if (c.serial != serial || c.pointer != f.data || c.size != f.size) continue;
      if (chunk != nullptr && c.chunk != chunk) continue;
      chunk = c.chunk;
      f.reused = &c;
      needed -= f.room;
    }
    a = ring.Allocate(needed, 256);
    if (a.host == nullptr) return a;
    if (chunk == nullptr || a.buffer == chunk) {
      total = needed;
      break;
    }
  }
  // A draw reading earlier copies counts its offsets from the chunk's start,
  // where all of them lie, and may read up to its own data's end there;
  // any other from its own data, of which it may read all.
  bool reuses = false;
  for (uint32_t j = 0; j < 32; ++j) reuses = reuses || ((fetch_mask >> j & 1) && fetches[j].reused != nullptr);
  const uint64_t origin = reuses ? a.offset : 0;
  std::memset(a.host, 0, 16);
  uint32_t at = 16;
  for (uint32_t j = 0; j < 32; ++j) {
    if ((fetch_mask >> j & 1) == 0) continue;
    const Fetch& f = fetches[j];
    uint64_t chunk_offset;
    if (f.reused != nullptr) {
      chunk_offset = f.reused->offset;
    } else {
      chunk_offset = a.offset + at;
      Stage(f, a.host + at);
      if (f.backed != 0 && !f.inline_data) {
        FetchCopy& c = FetchCopySlot(f.data, f.size);
        c = {f.data, f.size, serial, a.buffer, chunk_offset};
      }
      at += f.room;
    }
    const uint32_t word = static_cast<uint32_t>(chunk_offset + origin - a.offset) | f.endian;
    PutShared32(shared, kSharedFetchSlots + 4 * (64 + j), word);
    if (dump) DumpFetch(64 + j, f, FetchSource(f), word, chunk_offset, memory);
  }
  const uint64_t base = a.device_address != 0 ? a.device_address - origin : 0;
  std::memcpy(shared.bytes + kSharedFetchBase, &base, 8);
  PutShared32(shared, kSharedFetchSize, static_cast<uint32_t>(std::min<uint64_t>(origin + total, kMaxFetchTotal)));
  return a;
}

// ---- Viewport ---------------------------------------------------------------

bool ViewportResult::operator==(const ViewportResult& o) const {
  return x == o.x && y == o.y && width == o.width && height == o.height && min_depth == o.min_depth && max_depth == o.max_depth &&
         scissor_left == o.scissor_left && scissor_top == o.scissor_top && scissor_right == o.scissor_right &&
         scissor_bottom == o.scissor_bottom && width_unscaled == o.width_unscaled && height_unscaled == o.height_unscaled &&
         pass_through == o.pass_through && x_scale == o.x_scale && y_scale == o.y_scale && x_offset == o.x_offset && y_offset == o.y_offset &&
         tile_x == o.tile_x && tile_y == o.tile_y;
}

namespace {

// Device image words of the viewport (big-endian).
constexpr uint32_t kWindowOffset = 10432;    // x bits 0-14, y bits 16-30, signed
constexpr uint32_t kScissorTopLeft = 10436;  // x bits 0-14, y bits 16-30
constexpr uint32_t kScissorBottomRight = 10440;
constexpr uint32_t kViewportFloats = 10504;  // X scale, X offset, Y scale, Y offset, Z scale, Z offset
constexpr uint32_t kPrimitiveSetup = 10568;  // bit 16: window offset enabled
constexpr uint32_t kViewportEnables = 10572;  // bits 0-5: the six floats enabled
constexpr uint32_t kPixelCentre = 10688;     // bit 0: centres at half coordinates
constexpr uint32_t kTilePredication = 12884;

int32_t Signed15(uint32_t v) { return static_cast<int32_t>(v << 17) >> 17; }

struct ViewportInputs {
  uint32_t enables, floats[6], setup, window, scissor[2], centre;
  int32_t tile;
  uint32_t half_pixel;
  ClearRect tile_rect;
  ViewportTargets targets;
};

struct ViewportMemo {
  bool valid = false;
  ViewportInputs inputs;
  ViewportResult result;
};
ViewportMemo g_viewport_memo;

// The one tile both predications select, -1 for none or several.
int32_t SelectedTile(const uint8_t* image) {
  const std::vector<ClearRect>& tiles = TilesLocked();
  if (tiles.size() < 2) return -1;
  uint32_t word = LoadBE<uint32_t>(image + kTilePredication);
  if (word == 0) word = ~0u;
  word &= ReplayPredicationLocked();
  int32_t found = -1;
  const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(tiles.size()), 16);
  for (uint32_t i = 0; i < n; ++i) {
    if ((word >> (2 * i) & 3) != 3) continue;
    if (found >= 0) return -1;
    found = static_cast<int32_t>(i);
  }
  return found;
}

int32_t Scale(int32_t v, const ViewportTargets& t) {
  return static_cast<int32_t>(std::lround(static_cast<double>(v) * t.scale_num / (t.scale_den == 0 ? 1 : t.scale_den)));
}

}  // namespace

ViewportResult ComputeViewport(const uint8_t* image, const ViewportTargets& t) {
  ViewportInputs in{};
  in.enables = LoadBE<uint32_t>(image + kViewportEnables);
  for (int i = 0; i < 6; ++i) in.floats[i] = LoadBE<uint32_t>(image + kViewportFloats + 4 * i);
  in.setup = LoadBE<uint32_t>(image + kPrimitiveSetup) & 0x10000;
  in.window = LoadBE<uint32_t>(image + kWindowOffset);
  in.scissor[0] = LoadBE<uint32_t>(image + kScissorTopLeft);
  in.scissor[1] = LoadBE<uint32_t>(image + kScissorBottomRight);
  in.centre = LoadBE<uint32_t>(image + kPixelCentre) & 1;
  in.tile = SelectedTile(image);
  if (in.tile >= 0) in.tile_rect = TilesLocked()[in.tile];
  in.half_pixel = quelm::norvi_gpu::Latched().half_pixel_offset;
  in.targets = t;
  if (g_viewport_memo.valid && std::memcmp(&g_viewport_memo.inputs, &in, sizeof(in)) == 0) return g_viewport_memo.result;

  float f[6];
  std::memcpy(f, in.floats, sizeof(f));
  // Disabled scales are 1, disabled offsets 0.
  for (int i = 0; i < 6; ++i) {
    if ((in.enables >> i & 1) == 0) f[i] = (i & 1) ? 0.0f : 1.0f;
  }
  float xs = f[0], xo = f[1], ys = f[2], yo = f[3], zs = f[4], zo = f[5];
  int32_t wx = 0, wy = 0;
  if (in.setup != 0) {
    wx = Signed15(in.window & 0x7FFF);
    wy = Signed15(in.window >> 16 & 0x7FFF);
    xo += static_cast<float>(wx);
    yo += static_cast<float>(wy);
  }
  const bool xy_enabled = (in.enables & 0xF) == 0xF;
  int32_t tile = in.tile;
  // A viewport larger than the whole guest surface is not tile-local.
  if (tile >= 0 && xy_enabled && t.guest_width != 0 && t.guest_height != 0 &&
      (2.0f * xs > static_cast<float>(t.guest_width) + 0.5f || -2.0f * ys > static_cast<float>(t.guest_height) + 0.5f)) {
    tile = -1;
  }
  const float tx = tile >= 0 ? static_cast<float>(in.tile_rect.x1) : 0.0f;
  const float ty = tile >= 0 ? static_cast<float>(in.tile_rect.y1) : 0.0f;

  ViewportResult r;
  r.min_depth = std::clamp(zo, 0.0f, 1.0f);
  r.max_depth = std::clamp(zo + zs, 0.0f, 1.0f);
  const float h = in.half_pixel && in.centre == 0 ? 0.5f : 0.0f;
  const float cx = xo + tx + h, cy = yo + ty + h;
  r.width_unscaled = t.width;
  r.height_unscaled = t.height;
  r.tile_x = tx;
  r.tile_y = ty;
  float vx, vy, vw, vh;
  if (!xy_enabled || !(xs > 0.0f) || !(ys < 0.0f)) {
    r.pass_through = 1;
    vx = 0, vy = 0, vw = static_cast<float>(t.width), vh = static_cast<float>(t.height);
    r.x_scale = xs, r.y_scale = ys, r.x_offset = cx, r.y_offset = cy;
  } else {
    vx = cx - xs, vy = cy + ys, vw = 2.0f * xs, vh = -2.0f * ys;
  }

  int32_t left = static_cast<int32_t>(in.scissor[0] & 0x7FFF) + wx + static_cast<int32_t>(tx);
  int32_t top = static_cast<int32_t>(in.scissor[0] >> 16 & 0x7FFF) + wy + static_cast<int32_t>(ty);
  int32_t right = static_cast<int32_t>(in.scissor[1] & 0x7FFF) + wx + static_cast<int32_t>(tx);
  int32_t bottom = static_cast<int32_t>(in.scissor[1] >> 16 & 0x7FFF) + wy + static_cast<int32_t>(ty);
  if (tile < 0) {
    // A scissor reaching the object's edge covers the whole target.
    if (t.guest_width != 0 && right >= static_cast<int32_t>(t.guest_width) && t.width > t.guest_width) right = static_cast<int32_t>(t.width);
    if (t.guest_height != 0 && bottom >= static_cast<int32_t>(t.guest_height) && t.height > t.guest_height) {
      bottom = static_cast<int32_t>(t.height);
    }
  }
  if (!r.pass_through) {
    left = std::max(left, static_cast<int32_t>(std::floor(cx - std::fabs(xs))));
    right = std::min(right, static_cast<int32_t>(std::ceil(cx + std::fabs(xs))));
    top = std::max(top, static_cast<int32_t>(std::floor(cy - std::fabs(ys))));
    bottom = std::min(bottom, static_cast<int32_t>(std::ceil(cy + std::fabs(ys))));
  }
  if (tile >= 0) {
    left = std::max(left, static_cast<int32_t>(in.tile_rect.x1));
    top = std::max(top, static_cast<int32_t>(in.tile_rect.y1));
    right = std::min(right, static_cast<int32_t>(in.tile_rect.x2));
    bottom = std::min(bottom, static_cast<int32_t>(in.tile_rect.y2));
  }
  const int32_t tw = static_cast<int32_t>(t.width), th = static_cast<int32_t>(t.height);
  left = std::clamp(left, 0, tw), right = std::clamp(right, 0, tw);
  top = std::clamp(top, 0, th), bottom = std::clamp(bottom, 0, th);
  if (right < left) right = left;
  if (bottom < top) bottom = top;

  const float k = static_cast<float>(t.scale_num) / static_cast<float>(t.scale_den == 0 ? 1 : t.scale_den);
  r.x = vx * k, r.y = vy * k, r.width = vw * k, r.height = vh * k;
  r.scissor_left = Scale(left, t), r.scissor_top = Scale(top, t), r.scissor_right = Scale(right, t), r.scissor_bottom = Scale(bottom, t);
  g_viewport_memo = {true, in, r};
  return r;
}

}  // namespace norvi::gpu
