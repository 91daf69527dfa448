/*
 * Creates, counts and destroys the guest's graphics resources: surfaces with their EDRAM tiles,
 * textures, buffers and level headers. Creation fills a big-endian header in guest memory and
 * attaches physical memory or tiles; a failure part way gives back what was taken and answers 0.
 * ReleaseResource brings the count at word 4 down, and at zero DestroyResource picks a route by
 * who made the header: the record registry, the owned-header set, or the title itself. Host-side
 * objects are released by tasks on the render queue, so work queued earlier still finds them.
 */
#include "resources.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include <rex/kernel/xboxkrnl.h>
#include <rex/logging.h>

#include "command_recording.h"
#include "fences.h"
#include "guest_memory.h"
#include "records.h"
#include "render_queue_ops.h"
#include "shader_records.h"
#include "texture_layout.h"

namespace norvi::gpu {

// g_core_xmemfree is the renderer choice unit's (a stand-in in tests).

namespace native {

using guest::Memory;

namespace {

// Guards g_owned_headers, the addresses handed out by AllocHeader and not yet freed. Membership
// decides whether a resource's memory goes back to the kernel or to the title's own free routine.
std::mutex g_owned_mutex;
std::unordered_set<uint32_t> g_owned_headers;

// Tile allocator state: one bit per tile, set while in use, highest bit first, so tile 33 is bit
// 30 of word 1. free_tiles must equal the number of clear bits among the kEdramTiles tiles; both
// change under the mutex.
struct Edram {
  std::mutex mutex;
  uint32_t free_tiles = kEdramTiles;
  uint32_t bitmap[kEdramTiles / 32 + 1] = {};  // last word stops the scans
  Edram() { bitmap[kEdramTiles / 32] = 0x55555555u; }
  bool Used(uint32_t t) const { return (bitmap[t / 32] >> (31 - t % 32)) & 1u; }
  void Set(uint32_t t, bool on) {
    const uint32_t bit = 1u << (31 - t % 32);
    bitmap[t / 32] = on ? (bitmap[t / 32] | bit) : (bitmap[t / 32] & ~bit);
  }
};
Edram& TheEdram() {
  static Edram e;
  return e;
}

uint8_t* Base() { return Memory().base(); }

// Frees one block by the route that matches its maker: kernel physical memory for owned headers,
// the title's free function otherwise. Address 0 is skipped, so callers can pass an absent mip
// block as it is.
void FreeStep(bool owned, uint32_t address) {
  if (address == 0) return;
  if (owned) {
    kit::CallGuest(__imp__MmFreePhysicalMemory, Base(), {0, address});
  } else {
    kit::GuestFunction fn = g_core_xmemfree ? g_core_xmemfree : kit::ResolveFunction(kit::kTitleFree);
    kit::CallGuest(fn, Base(), {address, 0xB1800000u});
  }
}

void StoreU32(uint32_t address, uint32_t v) {
  if (address != 0) Memory().Store32(address, v);
}

// Usage bit 4 becomes header bit 0x00200000, which LockResource tests to decide whether a lock
// must widen the flush range.
uint32_t UsageBits(uint32_t usage) {
  return ((usage & 4u) ? 0x00200000u : 0u) | ((usage & 0x200u) ? 0x00400000u : 0u);
}

}  // namespace

uint32_t AllocHeader(uint32_t length) {
  void* p = records::AllocRaw(length);
  if (p == nullptr) return 0;
  std::memset(p, 0, length);
  const uint32_t address = Memory().ToGuest(p);
  std::lock_guard lock(g_owned_mutex);
  g_owned_headers.insert(address);
  return address;
}

void FreeHeader(uint32_t address) {
  {
    // The entry goes before the memory does. In the other order, AllocHeader on another thread
    // could receive the same address and then lose its entry to this erase. A second free of one
    // address finds no entry and returns.
    std::lock_guard lock(g_owned_mutex);
    if (g_owned_headers.erase(address) == 0) return;
  }
  records::FreeRaw(Memory().Translate(address, 1));
}

bool IsOwnedHeader(uint32_t address) {
  std::lock_guard lock(g_owned_mutex);
  return g_owned_headers.count(address) != 0;
}

// Bits 28-29 of attributes pick the protection and bits 24-27 the alignment: 0xBC800000 gives
// index 3, 0x404, and index 12, 4096 bytes. Size 0 answers 0, the same as a failure.
uint32_t AllocPhysical(uint32_t size, uint32_t attributes) {
  if (size == 0) return 0;
  static constexpr uint32_t kProtection[4] = {0x20000404u, 0x204u, 0x4u, 0x404u};
  static constexpr uint32_t kAlignment[16] = {4, 4, 4, 8, 16, 32, 64, 128, 256, 512,
                                              1024, 2048, 4096, 8192, 16384, 32768};
  uint32_t protection = kProtection[(attributes >> 28) & 3];
  if (Memory().Load32(kProtectionWord) != 0) protection &= ~0x20000000u;
  const uint32_t alignment = kAlignment[(attributes >> 24) & 0xF];
  const uint32_t result = kit::CallGuest(__imp__MmAllocatePhysicalMemoryEx, Base(),
                                         {0, size, protection, 0, 0xFFFFFFFFu, alignment});
  if (result == 0) REX_ERROR(rex::LogGpu(), "D3D: {} bytes of physical memory not available", size);
  return result;
}

// Best fit: the scan walks the free runs and keeps the shortest that holds n tiles, the lowest one
// on a tie. With free runs of 10 and 6 tiles, a request for 5 takes the start of the 6. Answers
// the first tile, or -1 for n = 0 or when no run is long enough.
int32_t AllocEdram(uint32_t n) {
  Edram& e = TheEdram();
  uint32_t first = 0;
  {
    std::lock_guard lock(e.mutex);
    if (n == 0 || e.free_tiles < n) return -1;
    uint32_t best_start = 0, best_len = 0;
    for (uint32_t t = 0; t < kEdramTiles;) {
      if (e.Used(t)) {
        ++t;
        continue;
      }
      uint32_t end = t;
      while (end < kEdramTiles && !e.Used(end)) ++end;
      const uint32_t len = end - t;
      if (len >= n && (best_len == 0 || len < best_len)) {
        best_start = t;
        best_len = len;
      }
      t = end;
    }
    if (best_len == 0) return -1;
    first = best_start;
    e.free_tiles -= n;
    for (uint32_t t = first; t < first + n; ++t) e.Set(t, true);
  }
  // Tiles past kEdramUsableTiles exist in the bitmap but are not handed out; a run reaching them
  // is returned and the call fails. This sits outside the lock's scope because FreeEdram takes the
  // same non-recursive mutex.
  if (first + n > kEdramUsableTiles) {
    FreeEdram(first, n);
    return -1;
  }
  return static_cast<int32_t>(first);
}

void FreeEdram(uint32_t first, uint32_t n) {
  Edram& e = TheEdram();
  std::lock_guard lock(e.mutex);
  // Bounded to the bitmap: a bad tile field must not write past it.
  if (first >= kEdramTiles) return;
  // Clamped by subtraction, since first + n could wrap for a large n.
  if (n > kEdramTiles - first) n = kEdramTiles - first;
  for (uint32_t t = first; t < first + n; ++t) {
    // Only tiles that were in use are counted, so freeing a range twice does not push free_tiles
    // above the real number.
    if (e.Used(t)) ++e.free_tiles;
    e.Set(t, false);
  }
}

uint32_t FreeEdramTiles() {
  Edram& e = TheEdram();
  std::lock_guard lock(e.mutex);
  return e.free_tiles;
}

void ResetEdramForTesting() {
  Edram& e = TheEdram();
  std::lock_guard lock(e.mutex);
  e.free_tiles = kEdramTiles;
  std::memset(e.bitmap, 0, sizeof(uint32_t) * (kEdramTiles / 32));
}

// Builds a registered surface record: 48 bytes of guest header and an 8-byte trailer. With params
// the caller chooses the tile position and nothing is reserved; without them the tiles come from
// AllocEdram, and if none fit the record is taken back and the answer is 0.
uint32_t CreateSurface(uint32_t width, uint32_t height, uint32_t format, uint32_t ms, uint32_t params) {
  void* rec = records::AllocRaw(56);
  if (rec == nullptr) return 0;
  auto* p = static_cast<uint8_t*>(rec);
  std::memset(p, 0, 48);
  const uint32_t a = Memory().ToGuest(p);
  const uint32_t kind = static_cast<uint32_t>(RecordKind::Surface);
  std::memcpy(p + 0x30, &kind, 4);  // trailer, host order
  std::memcpy(p + 0x34, &a, 4);
  records::Register(a, RecordKind::Surface);
  const auto& m = Memory();
  uint32_t common = 4;
  m.Store32(a + 4, 1);
  m.Store32(a + 0x14, 0xFFFF0000u);
  // The pitch rounds up to 80 pixels, or to 40 when ms is above 1; pitch2 rounds to 32 or 16.
  // Width 1000 gives 1040 and 1024 at ms 0, and 1000 and 1008 at ms 2.
  const uint32_t pitch = ms <= 1 ? (width + 79) / 80 * 80 : (width + 39) / 40 * 40;
  const uint32_t pitch2 = ms <= 1 ? (width + 31) & ~31u : (width + 15) & ~15u;
  m.Store32(a + 0x18, (pitch2 << 18) | ((ms & 3) << 16) | (pitch & 0x3FFF));
  m.Store32(a + 0x24, ((width - 1) << 18) | (((height - 1) & 0x7FFF) << 3));
  m.Store32(a + 0x28, format);
  const uint32_t fmt = format & 0x3F;
  const uint32_t h = (m.Load16(kFormatTable + 2 * (fmt == 0x36 ? 7 : fmt)) >> 8) & 0xF;
  uint32_t e = 0, f = 0, bw = 0;
  if (params != 0) {
    e = m.Load32(params) & 0xFFF;
    f = (m.Load32(params + 8) & 0x3F) << 4;
    bw = m.Load32(params + 4);
  } else {
    // Without params, bw is 0 while kSharedDepthWord is unclaimed and all ones once it is held.
    // All ones leaves word 0x20 at zero, and its clear low bit keeps FreeSurfaceTiles from
    // resetting a claim that belongs to another surface.
    bw = m.Load32(kSharedDepthWord) == 0 ? 0 : 0xFFFFFFFFu;
  }
  // The mask drops the lowest bit, so formats 0x16 and 0x17 both count as depth.
  const bool depth = (format & 0x3E) == 0x16;
  if (!depth) {
    const uint32_t c = h != 0 ? h : (((format >> 9) & 0x1FF) == 0x1FF ? 1u : 0u);
    m.Store32(a + 0x1C, ((c | f) << 16) | e);
  } else {
    m.Store32(a + 0x1C, ((h & 1) << 16) | e);
    uint32_t i = fmt != 0x16 ? 1u : 0u;
    if (params != 0 && m.Load32(params + 12) != 0) i = (m.Load32(params + 12) - 1) & 1u;
    m.Store32(a + 0x20, bw == 0xFFFFFFFFu ? 0u : ((bw << 17) | (i << 4) | 1u));
  }
  // Any nonzero ms doubles the rows, and ms of 2 or more doubles the columns too. A 1280x720
  // surface at 4 bytes and ms 0 has 720 rows and 16 columns of 80 pixels, 3,686,400 bytes; at ms 2
  // it is four times that. The 64-bit sums keep large sizes from wrapping before the check against
  // kEdramTiles.
  const uint64_t rows = (uint64_t{ms != 0 ? height * 2ull : height} + 15) / 16 * 16;
  const uint64_t cols = ((ms >= 2 ? width * 2ull : width) + 79) / 80;
  const uint64_t bpp = (fmt == 0x15 || fmt == 0x20 || fmt == 0x25) ? 8 : 4;
  const uint64_t tiles = rows * cols * 80 * bpp / kEdramTileBytes;
  m.Store32(a + 0x2C, static_cast<uint32_t>(tiles * kEdramTileBytes));
  common |= 1u << 20;
  m.Store32(a, common);
  if (params != 0) return a;
  const int32_t first = tiles <= kEdramTiles ? AllocEdram(static_cast<uint32_t>(tiles)) : -1;
  if (first < 0) {
    records::Unregister(a);
    records::FreeRaw(rec);
    return 0;
  }
  // The top bit marks tiles taken from AllocEdram; FreeSurfaceTiles gives tiles back only when it
  // is set.
  m.Store32(a, common | 0x80000000u);
  m.Store32(a + 0x1C, (m.Load32(a + 0x1C) & ~0xFFFu) | static_cast<uint32_t>(first));
  // A depth surface that finds the shared word at zero claims it. Destroying that surface clears
  // the word again, so a later one can claim it.
  if (depth && m.Load32(kSharedDepthWord) == 0) {
    StoreU32(kSharedDepthWord, 1);
    m.Store32(a + 0x20, m.Load32(a + 0x20) & 0x1FFFFu);
  }
  return a;
}

// Fills a texture header and reports the sizes its data needs, without allocating any. Several
// words are merged with what they held, so a new header must be zeroed first, as AllocHeader does.
// Answers the level count from FindTextureSize, or 0 for a null header.
uint32_t SetTextureHeader(uint32_t type, uint32_t width, uint32_t height, uint32_t depth,
                          uint32_t levels, uint32_t usage, uint32_t format, uint32_t packing,
                          uint32_t border, uint32_t adjust, uint32_t pitch, uint32_t header,
                          uint32_t* base_size, uint32_t* mip_size) {
  if (header == 0) return 0;
  const auto& m = Memory();
  const uint32_t dim = type == 20 ? 0 : type == 17 ? 2 : type == 18 ? 3 : 1;
  const uint32_t b2 = 2 * border;
  if (levels == 0) {
    uint32_t dd = (type == 17 ? depth : 1) - b2;
    // The signed test catches a wrap: with border 1 and a type other than 17, 1 - 2 becomes
    // 0xFFFFFFFF, which the max below would otherwise pick as the largest side.
    if (static_cast<int32_t>(dd) < 2) dd = 1;
    levels = BitCount(std::max({width - b2, height - b2, dd}));
  }
  bool packed = type == 20 ? false : packing != 0;
  // Packing 2 leaves the choice to the level count, and this overrides the line above for type 20
  // as well.
  if (packing == 2) packed = levels > 1;
  const bool tiled = (format >> 8) & 1u;
  const TextureSize size =
      FindTextureSize(width, height, depth, levels, format & 0x3F, dim, tiled, packed, border, pitch);
  m.Store32(header, 0x00100003u | UsageBits(usage));
  m.Store32(header + 4, 1);
  m.Store32(header + 8, 0);
  m.Store32(header + 0x14, 0xFFFF0000u);
  m.Store32(header + 0x18, 0xFFFF0000u);
  const uint32_t w0 = m.Load32(header + 0x1C);
  m.Store32(header + 0x1C, 2u | (((format >> 9) & 0xFF) << 2) | (w0 & 0x003FFC00u) |
                               (((size.pitch / 32) & 0x1FF) << 22) | (tiled ? 0x80000000u : 0u));
  const uint32_t w1 = m.Load32(header + 0x20);
  m.Store32(header + 0x20, (w1 & ~0x4FFu) | (format & 0xFF) | (type == 19 ? 0x400u : 0u));
  const uint32_t wm = width - b2 - 1, hm = height - b2 - 1;
  uint32_t w2;
  if (dim == 0) {
    w2 = wm & 0xFFFFFF;
  } else if (dim == 2) {
    w2 = (wm & 0x7FF) | ((hm & 0x7FF) << 11) | (((depth - b2 - 1) & 0x3FF) << 22);
  } else {
    // Sizes are stored less one, so the 5 stands for six layers.
    const uint32_t stack = dim == 3 ? 5 : (type == 19 ? depth - 1 : 0);
    w2 = (wm & 0x1FFF) | ((hm & 0x1FFF) << 13) | ((stack & 0x3F) << 26);
  }
  m.Store32(header + 0x24, w2);
  const uint32_t w3 = m.Load32(header + 0x28);
  m.Store32(header + 0x28, ((format >> 17) & 0x1FFF) | ((adjust & 0x3F) << 13) | (w3 & 0x7FF80000u) |
                               ((border & 1u) << 31));
  const uint32_t w4 = m.Load32(header + 0x2C);
  m.Store32(header + 0x2C, (w4 & ~0x3C0u) | (((levels - 1) & 0xF) << 6));
  const uint32_t w5 = m.Load32(header + 0x30);
  m.Store32(header + 0x30, (w5 & ~0xE00u) | (dim << 9) | (packed ? 0x800u : 0u));
  if (base_size) *base_size = size.base_size;
  if (mip_size) *mip_size = size.mip_size;
  return size.levels;
}

// Allocates the header, then the base block, then a mip block if the layout has one; each failure
// frees the earlier pieces. Packing 2 is passed, so the mips are packed when there is more than
// one level.
uint32_t CreateTexture(uint32_t width, uint32_t height, uint32_t depth, uint32_t levels,
                       uint32_t usage, uint32_t format, uint32_t /*pool*/, uint32_t type) {
  const uint32_t header = AllocHeader(52);
  if (header == 0) return 0;
  uint32_t base_size = 0, mip_size = 0;
  SetTextureHeader(type, width, height, depth, levels, usage, format, 2, 0, 0, 0, header, &base_size,
                   &mip_size);
  const uint32_t attributes = (usage & 4u) ? 0xAC800000u : 0xBC800000u;
  const uint32_t base = AllocPhysical(base_size, attributes);
  if (base == 0) {
    FreeHeader(header);
    return 0;
  }
  uint32_t mip = 0;
  if (mip_size != 0) {
    mip = AllocPhysical(mip_size, attributes);
    if (mip == 0) {
      FreeHeader(header);
      kit::CallGuest(__imp__MmFreePhysicalMemory, Base(), {0, base});
      return 0;
    }
  }
  const auto& m = Memory();
  // The address shares its word with the low 12 bits written by SetTextureHeader. That works
  // because both attribute words ask for 4096-byte alignment, leaving the address's low 12 bits
  // zero.
  m.Store32(header + 0x20, (m.Load32(header + 0x20) & 0xFFFu) | (base & 0xFFFFF000u));
  m.Store32(header + 0x30, (m.Load32(header + 0x30) & 0xFFFu) | (mip & 0xFFFFF000u));
  return header;
}

namespace {
uint32_t CreateBuffer(uint32_t type, uint32_t length, uint32_t usage, uint32_t index_format) {
  const uint32_t header = AllocHeader(32);
  if (header == 0) return 0;
  const uint32_t data = AllocPhysical(length, (usage & 4u) ? 0xA2800000u : 0xB2800000u);
  if (data == 0) {
    FreeHeader(header);
    return 0;
  }
  const auto& m = Memory();
  uint32_t common = type | 0x00100000u | UsageBits(usage);
  if (type == 2) common |= index_format << 29;
  m.Store32(header, common);
  m.Store32(header + 4, 1);
  m.Store32(header + 0x14, 0xFFFF0000u);
  if (type == 1) {
    // The data is 4-byte aligned, so the two low bits are free to carry the 3; DestroyResource
    // masks them off before freeing.
    m.Store32(header + 0x18, data | 3u);
    m.Store32(header + 0x1C, (length & 0x03FFFFFCu) | 0x10000002u);
  } else {
    m.Store32(header + 0x18, data);
    m.Store32(header + 0x1C, length);
  }
  return header;
}
}  // namespace

uint32_t CreateVertexBuffer(uint32_t length, uint32_t usage) { return CreateBuffer(1, length, usage, 0); }
uint32_t CreateIndexBuffer(uint32_t length, uint32_t usage, uint32_t index_format) {
  return CreateBuffer(2, length, usage, index_format);
}

// Makes a header for one level of a parent texture. Bit 0x40000000 says that word 0x18 holds the
// parent, which the lock, reference and destroy paths rely on. The header starts with a count of 1
// and holds one reference on the parent, dropped by ReleaseResource at zero.
uint32_t LevelHeader(uint32_t parent, uint32_t length, uint32_t level_word) {
  if (parent == 0) return 0;
  const uint32_t header = AllocHeader(length);
  if (header == 0) return 0;
  const auto& m = Memory();
  m.Store32(header, 0x40100004u | (m.Load32(parent) & 0x00200000u));
  m.Store32(header + 4, 1);
  m.Store32(header + 0x14, 0xFFFF0000u);
  m.Store32(header + 0x18, parent);
  m.Store32(header + 0x1C, level_word);
  AddRefResource(parent);
  return header;
}

// Adds to a big-endian word and answers the value before. A plain atomic add would carry through
// the swapped bytes in the wrong direction, hence the swap, add and exchange loop. An address that
// does not translate or is not 4-byte aligned answers 0 and changes nothing.
uint32_t AtomicAddBE(uint32_t address, int32_t delta) {
  uint8_t* p = Memory().Translate(address, 4);
  if (p == nullptr || (reinterpret_cast<uintptr_t>(p) & 3) != 0) return 0;
  std::atomic_ref<uint32_t> word(*reinterpret_cast<uint32_t*>(p));
  uint32_t observed = word.load();
  for (;;) {
    const uint32_t old = morvex::util::ByteSwap(observed);
    const uint32_t next = morvex::util::ByteSwap(old + static_cast<uint32_t>(delta));
    if (word.compare_exchange_weak(observed, next)) return old;
  }
}

// A level header going from 0 to 1 takes a reference on its parent again, and the loop repeats
// this up the chain. The answer is the new count of the resource passed in, so once the walk has
// moved to a parent it is 1, whatever the parent's count.
uint32_t AddRefResource(uint32_t resource) {
  bool parent = false;
  while (resource != 0) {
    const uint32_t old = AtomicAddBE(resource + 4, 1);
    if (old != 0) return parent ? 1u : old + 1;
    const uint32_t common = Memory().Load32(resource);
    if ((common & 0xF) == 4 && (common & 0x40000000u)) {
      resource = Memory().Load32(resource + 0x18);
      parent = true;
      continue;
    }
    return 1;
  }
  return parent ? 1u : 0u;
}

uint32_t ReleaseResource(uint32_t resource) {
  if (resource == 0) return 0;
  const uint32_t now = AtomicAddBE(resource + 4, -1) - 1;
  if (now != 0) return now;
  const uint32_t common = Memory().Load32(resource);
  // The parent's address is read and released first, because DestroyResource may free the header
  // that holds it.
  if ((common & 0xF) == 4 && (common & 0x40000000u)) ReleaseResource(Memory().Load32(resource + 0x18));
  DestroyResource(resource);
  return 0;
}

namespace {

void ReleaseHostSurfaceTask(uint32_t a) {
  if (QueueOps().release_host_surface_locked) QueueOps().release_host_surface_locked(a);
}
// The size matches the 56 bytes CreateSurface allocates. Unregistering comes first, so the
// registry does not list memory that has been freed.
void FreeRecordTask(uint32_t a) {
  records::Unregister(a);
  records::FreeRaw(Memory().Translate(a, 56));
}
void ReleaseHostObjectsTask(uint32_t a) {
  const auto& ops = QueueOps();
  if (ops.release_host_surface_locked) ops.release_host_surface_locked(a);
  if (ops.release_host_texture_locked) ops.release_host_texture_locked(a);
  ReleaseGuestShaderLocked(a);
}
// A record destroyed twice before its first task ran is destroyed once:
// each task checks the registry again.
void DestroyShaderRecordTask(uint32_t a) {
  RecordKind kind;
  if (!records::Lookup(a, &kind) || (kind != RecordKind::VertexShader && kind != RecordKind::PixelShader)) return;
  DestroyShaderRecord(reinterpret_cast<ShaderRecord*>(Memory().Translate(a, kShaderRecordBytes)));
}
void DestroyVertexDeclarationRecordTask(uint32_t a) {
  RecordKind kind;
  if (!records::Lookup(a, &kind) || kind != RecordKind::VertexDeclaration) return;
  DestroyVertexDeclarationRecord(
      reinterpret_cast<VertexDeclarationRecord*>(Memory().Translate(a, kVertexDeclarationRecordBytes)));
}

void FreeSurfaceTiles(uint32_t a) {
  const auto& m = Memory();
  const uint32_t common = m.Load32(a);
  // The byte size at 0x2C was stored as tiles times kEdramTileBytes, so the division returns
  // exactly the count that was reserved.
  if (common & 0x80000000u) FreeEdram(m.Load32(a + 0x1C) & 0xFFF, m.Load32(a + 0x2C) / kEdramTileBytes);
  if (m.Load32(a + 0x20) & 1u) m.Store32(kSharedDepthWord, 0);
}

}  // namespace

// Registered records are handled first and return early. What remains is a plain header, made by
// AllocHeader or by the title: its host objects are released by task, its data blocks freed by
// type, and the header itself freed last.
void DestroyResource(uint32_t a) {
  RecordKind kind;
  if (a != 0 && records::Lookup(a, &kind)) {
    if (kind == RecordKind::Surface) {
      FreeSurfaceTiles(a);
      // The order matters: the host surface is released before the record it belongs to is freed,
      // and both run behind draws already queued that may still use them.
      QueueTask(ReleaseHostSurfaceTask, a, true);
      QueueTask(FreeRecordTask, a, false);
    } else if (kind == RecordKind::VertexShader || kind == RecordKind::PixelShader) {
      QueueTask(DestroyShaderRecordTask, a, true);
    } else if (kind == RecordKind::VertexDeclaration) {
      QueueTask(DestroyVertexDeclarationRecordTask, a, true);
    }
    return;
  }
  ReleaseCommandBuffer(a);
  // Queued before the memory is freed, so host objects kept under this address are gone before
  // work queued later for a new resource at the same address.
  QueueTask(ReleaseHostObjectsTask, a, true);
  if (a == 0) return;
  const bool owned = IsOwnedHeader(a);
  // A header the system made and already destroyed lies in the record heap;
  // it must never reach the title's allocator.
  if (!owned && records::InHeap(a)) return;
  const auto& m = Memory();
  const uint32_t common = m.Load32(a);
  const uint32_t type = common & 0xF;
  switch (type) {
    case 1: case 2: case 3: case 6: case 7: case 8: case 9: {
      const uint32_t fence = m.Load32(a + 8);
      // The GPU may still be reading the data until this fence passes, so the wait comes before
      // any block is freed.
      if (fence != 0) BlockOnFence(GlobalDevice(), fence);
      if (type == 1) FreeStep(owned, m.Load32(a + 0x18) & ~3u);
      if (type == 2 || type == 7 || type == 8) FreeStep(owned, m.Load32(a + 0x18));
      if (type == 3) {
        FreeStep(owned, m.Load32(a + 0x20) & 0xFFFFF000u);
        FreeStep(owned, m.Load32(a + 0x30) & 0xFFFFF000u);
      }
      if (type == 6) FreeStep(owned, m.Load32(a + 0x20));
      if (type == 9 && m.Load32(a + 0x98) != 0 && !(m.Load8(a + 0x6D) & 1u)) {
        FreeStep(owned, m.Load32(a + 0x98));
      }
      break;
    }
    case 4:
      // A level header owns no tiles, and its word 0x1C holds the level word rather than a tile
      // position, so it must not reach FreeSurfaceTiles.
      if (!(common & 0x40000000u)) FreeSurfaceTiles(a);
      break;
    default:
      break;
  }
  // The header goes last, since the steps above read its type, fence and data addresses.
  if (owned) {
    FreeHeader(a);
  } else {
    kit::GuestFunction fn = g_core_xmemfree ? g_core_xmemfree : kit::ResolveFunction(kit::kTitleFree);
    kit::CallGuest(fn, Base(), {a, 0x24800000u});
  }
}

}  // namespace native
}  // namespace norvi::gpu
