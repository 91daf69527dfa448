// Host textures: the table, creation and views, retirement, the resolve-destination maps, the clocks, unlock notes and memory.
#include "gpu/render/textures.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "gpu/backend/render_interface.h"
#include "gpu/backend/video_state.h"
#include "gpu/guest/guest_memory.h"
#include "util/byte_order.h"
#include "gpu/render/resolves.h"
#include "gpu/render/samplers.h"
#include "gpu/stats/stats_report.h"
#include "gpu/tuning.h"
#include "rex/logging.h"

namespace norvi::gpu {

std::atomic<uint64_t> g_texture_frame{0};
// Raised by Bump when textures are created, retired or dropped, a swizzle view is added or a
// resolve map entry changes, so a reader that kept an earlier value can tell that its lookups may
// be stale.
std::atomic<uint64_t> g_texture_epoch{0};
std::atomic<uint64_t> g_depth_epoch{0};

namespace {

using plume::RenderFormat;
using plume::RenderTextureLayout;

// A shortcut past the table's hash lookup. It points at the map's own value, which stays put when
// the map grows but not when the entry is erased, so whoever erases must clear the memo too.
struct MemoEntry {
  uint32_t address = 0;
  std::unique_ptr<HostTexture>* entry = nullptr;
};

// The table owns the textures; the two resolve maps, keyed by guest page, only borrow them. Retire
// takes a texture out of those maps before its table entry is destroyed.
struct Unit {
  std::unordered_map<uint32_t, std::unique_ptr<HostTexture>> table;
  MemoEntry memo[1024];
  std::unordered_map<uint32_t, HostTexture*> resolve_destinations;
  std::unordered_map<uint32_t, HostTexture*> depth_resolves;
  std::vector<uint32_t> drained;
};

// Kept to the end of the process, as the surfaces are.
Unit& U() {
  static Unit* unit = new Unit;
  return *unit;
}

// Guest threads append; the render thread swaps the list out.
std::mutex g_note_mutex;
std::vector<uint32_t> g_notes;

void Bump() { g_texture_epoch.fetch_add(1, std::memory_order_relaxed); }

// Multiplying spreads aligned addresses, and the shift keeps the top 10 bits of the 32-bit
// product, 0 to 1023, to fit the memo's size. Address 1 gives 632. Resizing the memo means
// changing the shift.
uint32_t MemoIndex(uint32_t address) { return (address * 0x9E3779B1u) >> 22; }

// ~0u stands for no slot; storing it back makes a second call harmless.
void FreeSlot(uint32_t& slot) {
  if (slot != ~0u) Video::FreeTextureSlotLocked(slot);
  slot = ~0u;
}

bool SingleChannel(RenderFormat f) {
  switch (f) {
    case RenderFormat::R32_FLOAT:
    case RenderFormat::R32_UINT:
    case RenderFormat::R16_FLOAT:
    case RenderFormat::R16_UNORM:
    case RenderFormat::R16_SNORM:
    case RenderFormat::R8_UNORM:
    case RenderFormat::R8_SNORM:
    case RenderFormat::BC4_UNORM:
      return true;
    default:
      return false;
  }
}

// In a one-channel format every component selector reads red, as green, blue and alpha would
// otherwise sample as constants. Selector 4 is zero and anything above it is one.
plume::RenderSwizzle Selector(uint32_t s, bool single) {
  using plume::RenderSwizzle;
  if (single && s < 4) return RenderSwizzle::R;
  switch (s) {
    case 0: return RenderSwizzle::R;
    case 1: return RenderSwizzle::G;
    case 2: return RenderSwizzle::B;
    case 3: return RenderSwizzle::A;
    case 4: return RenderSwizzle::ZERO;
    default: return RenderSwizzle::ONE;
  }
}

}  // namespace

TextureFetch HeaderFetch(const uint8_t* bytes) {
  d3d::TextureFetchConstant constant;
  std::memcpy(constant.bytes, bytes, sizeof(constant.bytes));
  return TextureFetch::FromHeader(constant);
}

// Two fetches that differ only in the bits cleared here get the same identity: word 5 as
// 0x12345001 or 0x12345003 becomes 0x12345000 either way.
void IdentityWords(const TextureFetch& f, uint32_t out[6]) {
  out[0] = f.w[0] & 0xFFC003FEu;
  out[1] = f.w[1];
  out[2] = f.w[2];
  out[3] = f.w[3] & 0x7FFFFu;
  out[4] = f.w[4] & 0x3FCu;
  out[5] = f.w[5] & ~0x1FFu;
}

// Adds no entry, unlike TextureEntryLocked. Null means either no entry or one that is still empty.
HostTexture* FindHostTextureLocked(uint32_t address) {
  auto it = U().table.find(address);
  return it == U().table.end() ? nullptr : it->second.get();
}

// Returns the owning pointer itself, adding an empty one for a new address, so the caller can fill
// or replace it. The reference survives other insertions but not the release of this address or
// DropTexturesLocked.
std::unique_ptr<HostTexture>& TextureEntryLocked(uint32_t address) {
  Unit& u = U();
  MemoEntry& m = u.memo[MemoIndex(address)];
  // The entry test matters for address 0, which an unused memo cell would otherwise appear to
  // match. Colliding addresses just overwrite each other's cell.
  if (m.entry && m.address == address) return *m.entry;
  std::unique_ptr<HostTexture>& e = u.table[address];
  m = {address, &e};
  return e;
}

// Fills t from the fetch, makes the host texture and its main view, and puts them in a bindless
// slot; the contents come later, from Upload for guest data. t must hold no objects in use, as the
// assignments here bypass RetireLocked. After a false return t may be half built, with a texture
// but no view or slot.
bool Create(HostTexture& t, const TextureFetch& fetch, bool render_target, RenderFormat format, bool swap, RenderScale scale, bool extra_mips) {
  Bump();
  VideoState& state = State();
  fetch.Size(t.width, t.height, t.depth);
  const uint32_t dim = fetch.Dimension();
  t.array = dim == 1 && fetch.Stacked();
  // Kind 2 covers both volumes and stacked arrays, so code that must tell them apart also checks
  // t.array. Cubes get a depth of 6, one layer per face.
  t.kind = dim == 3 ? 3 : dim == 2 || t.array ? 2 : 1;
  if (dim <= 1 && !t.array) t.depth = 1;
  if (dim == 3) t.depth = 6;
  t.guest_format = fetch.Format();
  t.info = GetTextureFormatInfo(t.guest_format, ((fetch.w[0] >> 2) & 0xFF) == 0x55);
  t.scale = scale;
  t.render_target = render_target;
  t.extra_mips = 0;
  uint32_t block = 1;
  // A target keeps the caller's format and a single guest level; otherwise the format argument is
  // replaced by the one for the guest format.
  if (render_target) {
    if (format == RenderFormat::UNKNOWN) return false;
    t.levels = 1;
  } else {
    format = static_cast<RenderFormat>(t.info.format);
    if (format == RenderFormat::UNKNOWN) return false;
    const uint32_t largest = std::max({t.width, t.height, dim == 2 ? t.depth : 1u});
    // Length of a full mip chain: 256 gives 9 levels, 256 down to 1. The | 1 avoids
    // __builtin_clz(0), which is undefined. The fetch's own mip limit can shorten the chain.
    const uint32_t bits = 32u - static_cast<uint32_t>(__builtin_clz(largest | 1u));
    t.levels = std::min(bits, fetch.MaxMip() + 1);
    block = t.info.block;
  }
  t.host_format = static_cast<uint32_t>(format);
  // Whole blocks: a compressed level 0 has no partial block.
  t.scaled_width = ScaleSize((t.width + block - 1) / block * block, scale);
  t.scaled_height = ScaleSize((t.height + block - 1) / block * block, scale);
  // Resolves above 1:1 get levels down to about 1:1 for minification.
  if (render_target && extra_mips && t.kind == 1 && state.texture_mip_ps) {
    const double factor = ScaleFactor(scale);
    // A factor of 3 asks for 2 extra levels, at 1.5 and 0.75 times the guest size. The min below
    // stops at the 1-texel level: a largest side of 2 allows one extra level.
    const uint32_t wanted = factor > 4.0 ? 3 : factor > 2.0 ? 2 : factor > 1.0 ? 1 : 0;
    const uint32_t largest = std::max(t.scaled_width, t.scaled_height);
    t.extra_mips = std::min(31u - static_cast<uint32_t>(__builtin_clz(largest)), wanted);
  }
  const uint32_t flags = render_target ? plume::RenderTextureFlag::RENDER_TARGET : plume::RenderTextureFlag::NONE;
  plume::RenderTextureDesc desc = plume::RenderTextureDesc::Texture2D(t.scaled_width, t.scaled_height, t.levels + t.extra_mips, format, flags);
  plume::RenderTextureViewDimension view_dim = plume::RenderTextureViewDimension::TEXTURE_2D;
  if (t.kind == 3) {
    desc = plume::RenderTextureDesc::TextureCube(t.scaled_width, t.scaled_height, t.levels, format, flags);
    view_dim = plume::RenderTextureViewDimension::TEXTURE_CUBE;
  } else if (t.array) {
    // A one-layer stack still gets two layers; Upload fills the second from the guest's last
    // layer, and TextureMemoryLocked counts both.
    desc.arraySize = std::max(t.depth, 2u);
    view_dim = plume::RenderTextureViewDimension::TEXTURE_2D_ARRAY;
  } else if (dim == 2) {
    desc = plume::RenderTextureDesc::Texture3D(t.scaled_width, t.scaled_height, t.depth, t.levels, format, flags);
    view_dim = plume::RenderTextureViewDimension::TEXTURE_3D;
  }
  if (t.array || dim == 2) {
    static std::atomic<bool> logged[2];
    // exchange returns the earlier value, so each of the two kinds is logged once per process even
    // if threads race.
    if (!logged[t.array ? 0 : 1].exchange(true)) {
      REX_INFO(rex::LogGpu(), "[textures] first {} texture: {}x{}x{}, {} levels, host format {}", t.array ? "stacked (2D array)" : "volume (3D)",
               t.width, t.height, t.depth, t.levels, t.host_format);
    }
  }
  // Checked before the device is asked, so an oversized fetch fails here without a creation
  // attempt. A side equal to the limit passes.
  const uint32_t limit = ScaleFactor(scale) > 1.0 ? 16384 : 8192;
  if (t.scaled_width > limit || t.scaled_height > limit || t.depth > 8192) return false;
  t.texture = state.device ? state.device->createTexture(desc) : nullptr;
  if (!TextureMade(state.device.get(), t.texture.get())) {
    t.texture.reset();
    ReportDeviceLost(state.device.get());
    return false;
  }
  t.texture->setName("norvi texture");
  t.swizzle = FetchSwizzle(fetch);
  t.swap = swap;
  t.view_desc = plume::RenderTextureViewDesc::Make(format, view_dim, 0, 0);
  t.view_desc.componentMapping = SwizzleMapping(t.swizzle, swap, format);
  t.view = t.texture->createTextureView(t.view_desc);
  // UNKNOWN differs from any real layout, so the first TransitionTextureLocked records a barrier.
  t.layout = static_cast<uint32_t>(RenderTextureLayout::UNKNOWN);
  if (!t.view) return false;
  t.slot = Video::AllocateTextureSlotLocked();
  if (t.slot == ~0u) return false;
  Video::SetTextureSlotLocked(t.slot, t.texture.get(), t.view.get());
  return true;
}

// Each selector takes 3 bits, the first lowest. 0x688 holds 0, 1, 2, 3, which is R, G, B, A; with
// swap, the xor exchanges 0 and 2 to give B, G, R, A. Selectors 1 and 3 and the constants are not
// affected.
plume::RenderComponentMapping SwizzleMapping(uint32_t swizzle, bool swap, RenderFormat format) {
  const bool single = SingleChannel(format);
  plume::RenderSwizzle out[4];
  for (int i = 0; i < 4; ++i) {
    uint32_t s = (swizzle >> (3 * i)) & 7;
    if (swap && (s == 0 || s == 2)) s ^= 2;
    out[i] = Selector(s, single);
  }
  return {out[0], out[1], out[2], out[3]};
}

// Finds or makes a view of the same texture with another swizzle and returns its slot. Each
// failure falls back to the main slot, so the caller gets a bound texture with the main swizzle.
// New views stay in swizzle_views until Retire.
uint32_t SlotForSwizzle(HostTexture& t, uint32_t swizzle) {
  swizzle &= 0xFFF;
  if (swizzle == t.swizzle || !t.texture || !t.view) return t.slot;
  for (const HostTexture::SwizzleView& v : t.swizzle_views) {
    if (v.swizzle == swizzle) return v.slot;
  }
  plume::RenderTextureViewDesc desc = t.view_desc;
  desc.componentMapping = SwizzleMapping(swizzle, t.swap, static_cast<RenderFormat>(t.host_format));
  // Selectors that map to the same components share the main view.
  if (desc.componentMapping == t.view_desc.componentMapping) return t.slot;
  HostTexture::SwizzleView v;
  v.swizzle = swizzle;
  v.view = t.texture->createTextureView(desc);
  if (!v.view) return t.slot;
  v.slot = Video::AllocateTextureSlotLocked();
  // No slot refers to the new view, so it is given up and not added to the list; a later call
  // tries again.
  if (v.slot == ~0u) {
    Video::RetireLocked(std::move(v.view));
    return t.slot;
  }
  Video::SetTextureSlotLocked(v.slot, t.texture.get(), v.view.get());
  Bump();
  t.swizzle_views.push_back(std::move(v));
  return t.swizzle_views.back().slot;
}

bool ReadOnlyLayout(RenderTextureLayout layout) {
  return layout == RenderTextureLayout::SHADER_READ || layout == RenderTextureLayout::DEPTH_READ || layout == RenderTextureLayout::COPY_SOURCE ||
         layout == RenderTextureLayout::RESOLVE_SOURCE;
}

// Without a command list nothing is recorded and t->layout stays as it was. The field follows the
// order of recorded barriers, not the GPU's progress, so layout changes made elsewhere must update
// it too.
void TransitionTextureLocked(HostTexture* t, RenderTextureLayout layout) {
  if (t == nullptr || !t->texture || t->layout == static_cast<uint32_t>(layout)) return;
  plume::RenderCommandList* list = Video::CommandListLocked();
  if (list == nullptr) return;
  const bool copy = layout == RenderTextureLayout::COPY_SOURCE || layout == RenderTextureLayout::COPY_DEST || layout == RenderTextureLayout::RESOLVE_DEST;
  list->barriers(copy ? plume::RenderBarrierStage::COPY : plume::RenderBarrierStage::GRAPHICS, {t->texture.get(), layout});
  t->layout = static_cast<uint32_t>(layout);
}

// Gives up the texture's GPU objects through RetireLocked instead of destroying them here, as
// recorded commands may still use them. The views go before the texture they look into. The table
// entry stays; ReleaseHostTextureLocked erases it.
void Retire(HostTexture& t) {
  Bump();
  Unit& u = U();
  FreeSlot(t.slot);
  if (t.level0_view) Video::RetireLocked(std::move(t.level0_view));
  for (HostTexture::SwizzleView& v : t.swizzle_views) {
    FreeSlot(v.slot);
    if (v.view) Video::RetireLocked(std::move(v.view));
  }
  t.swizzle_views.clear();
  if (t.view) Video::RetireLocked(std::move(t.view));
  if (t.texture) Video::RetireLocked(std::move(t.texture));
  if (t.words) {
    // words is a host texture of its own, with its own slot and views, so it takes the same path
    // before its owner is reset.
    Retire(*t.words);
    t.words.reset();
    if (t.words_framebuffer) Video::RetireLocked(std::move(t.words_framebuffer));
    // The map holds raw pointers to t and would keep them after t is freed. Several pages can
    // point at one texture, hence the full scan; erase returns the next valid iterator.
    for (auto it = u.depth_resolves.begin(); it != u.depth_resolves.end();) {
      it = it->second == &t ? u.depth_resolves.erase(it) : std::next(it);
    }
  }
  // Just render targets are looked up here, so a texture without that flag must not be put into
  // resolve_destinations.
  if (t.render_target) {
    for (auto it = u.resolve_destinations.begin(); it != u.resolve_destinations.end();) {
      it = it->second == &t ? u.resolve_destinations.erase(it) : std::next(it);
    }
  }
}

void ReleaseHostTextureLocked(uint32_t address) {
  Unit& u = U();
  auto it = u.table.find(address);
  if (it == u.table.end()) return;
  if (it->second) Retire(*it->second);
  MemoEntry& m = u.memo[MemoIndex(address)];
  // The cell may belong to a colliding address, so it is cleared only if it points at this entry.
  // This has to come before the erase, which frees what it points at.
  if (m.address == address && m.entry == &it->second) m = {};
  u.table.erase(it);
}

// Releases textures whose base or mip data starts on a page the range touches. Both ends count:
// address 0x1FFF with 2 bytes covers pages 1 and 2. The 64-bit sum keeps a range at the top of the
// address space from wrapping.
void ReleaseHostTexturesInMemoryLocked(uint32_t address, uint32_t bytes) {
  if (bytes == 0) return;
  const uint64_t first = address >> 12, last = (uint64_t{address} + bytes - 1) >> 12;
  auto inside = [&](uint32_t page) { return page >= first && page <= last; };
  // Addresses are gathered first, because releasing erases from the table being walked.
  std::vector<uint32_t> gone;
  for (const auto& [object, t] : U().table) {
    if (!t) continue;
    // Below 4096 the mip word has no page, and without this test it would match a range that
    // covers page 0.
    if (inside(t->identity[1] >> 12) || (t->identity[5] > 4095 && inside(t->identity[5] >> 12))) gone.push_back(object);
  }
  for (uint32_t a : gone) ReleaseHostTextureLocked(a);
}

// Mapping the same texture again leaves the epoch alone, so repeated resolves to one destination
// don't make lookups stale. The map borrows t, and Retire removes it only if t is a render target.
void MapResolveDestinationLocked(uint32_t page, HostTexture* t) {
  HostTexture*& slot = U().resolve_destinations[page];
  if (slot != t) Bump();
  slot = t;
}

// As above, but Retire clears this map only for a texture that has words, so t must own them while
// it is mapped.
void MapDepthResolveLocked(uint32_t page, HostTexture* t) {
  HostTexture*& slot = U().depth_resolves[page];
  if (slot != t) Bump();
  slot = t;
}

// Uses find, so asking about an unmapped page adds no entry.
HostTexture* ResolveDestinationAtLocked(uint32_t page) {
  auto it = U().resolve_destinations.find(page);
  return it == U().resolve_destinations.end() ? nullptr : it->second;
}

HostTexture* DepthResolveAtLocked(uint32_t page) {
  auto it = U().depth_resolves.find(page);
  return it == U().depth_resolves.end() ? nullptr : it->second;
}

// Touches nothing but the list, so it needs only the note mutex. The address waits for
// ApplyUnlocksLocked, and may be listed more than once.
void NoteTextureUnlocked(uint32_t address) {
  std::lock_guard<std::mutex> lock(g_note_mutex);
  g_notes.push_back(address);
}

// A copy; the notes stay queued for ApplyUnlocksLocked.
std::vector<uint32_t> PendingTextureNotes() {
  std::lock_guard<std::mutex> lock(g_note_mutex);
  return g_notes;
}

void ApplyUnlocksLocked() {
  Unit& u = U();
  // clear keeps the capacity, so the swap hands guest threads a buffer that has already grown, and
  // the two vectors alternate.
  u.drained.clear();
  {
    // Swapped out, not copied: a title unlocks hundreds of times a frame
    // and its threads must not wait on the render thread.
    std::lock_guard<std::mutex> lock(g_note_mutex);
    u.drained.swap(g_notes);
  }
  const uint64_t frame = g_texture_frame.load(std::memory_order_relaxed);
  for (uint32_t a : u.drained) {
    HostTexture* t = FindHostTextureLocked(a);
    if (t == nullptr || !t->texture) continue;
    // unlocked lasts until the next refresh and forces an upload; recently_unlocked and the frame
    // keep hash checks going for a while after it.
    t->unlocked = true;
    t->recently_unlocked = true;
    t->last_unlock = frame;
  }
}

// Holds the latest drain only: each ApplyUnlocksLocked, including the one in RefreshLinearLocked,
// replaces the contents behind this reference.
const std::vector<uint32_t>& DrainedTextureNotesLocked() { return U().drained; }

namespace {

constexpr uint32_t kSlotsNearlyFull = 6144;

// An entry without a texture always goes; what the GPU wrote only when the
// keep switch is off, after an hour of frames; the rest after `idle` frames.
bool Evictable(const HostTexture* t, uint64_t frame, uint64_t idle) {
  if (t == nullptr || !t->texture) return true;
  if (t->resolve_destination) return !quelm::norvi_gpu::Latched().keep_gpu_written && frame - t->last_use >= 3600;
  // The difference is unsigned: a last_use later than frame would wrap and look extremely old.
  return frame - t->last_use >= idle;
}

// Releases every evictable entry, without stopping once enough is free. The count includes entries
// that had no texture.
uint64_t EvictLocked(uint64_t frame, uint64_t idle) {
  std::vector<uint32_t> gone;
  for (const auto& [address, t] : U().table) {
    if (Evictable(t.get(), frame, idle)) gone.push_back(address);
  }
  for (uint32_t a : gone) ReleaseHostTextureLocked(a);
  return gone.size();
}

double Mb(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

}  // namespace

namespace {

std::atomic<uint32_t> g_reserve_warnings{0};

// Every 120th frame: idle textures go when the bindless table or video
// memory runs short.
void IdleEvictionLocked(uint64_t frame) {
  if (frame % 120 != 0) return;
  const uint32_t slots = Video::TextureSlotsInUseLocked();
  const GpuMemory memory = QueryGpuMemory(State().device.get());
  const bool slots_case = slots >= kSlotsNearlyFull;
  // Without a valid reading or a local budget this case is off. With a budget of 4000 MB it starts
  // at 3400 MB.
  const bool memory_case = memory.valid && memory.local_budget != 0 && memory.local_used >= 0.85 * memory.local_budget;
  if (!slots_case && !memory_case) return;
  const uint64_t released = EvictLocked(frame, 600);
  if (memory_case && released > 0) {
    REX_WARN(rex::LogGpu(), "Textures: video memory near its budget ({:.0f} of {:.0f} MB); {} idle host textures released", Mb(memory.local_used),
             Mb(memory.local_budget), released);
  }
  if (slots_case) {
    REX_WARN(rex::LogGpu(), "Textures: bindless table nearly full; {} idle host textures released ({} of {} slots in use)", released, slots,
             kTextureDescriptorCount);
  }
}

// With the memory policy, every 32nd frame: cold textures go when less
// than the reserve of the memory budget is left, or the table is three
// quarters full.
void ReserveEvictionLocked(uint64_t frame) {
  const uint64_t reserve = quelm::norvi_gpu::TextureReserveBytes();
  // A reserve of zero turns this pass off.
  if (reserve == 0 || frame % 32 != 0) return;
  const uint32_t slots = Video::TextureSlotsInUseLocked();
  const bool slots_case = slots >= kSlotsNearlyFull;
  uint64_t used = 0, budget = 0, left = 0;
  // A nearly full table is reason enough, so the memory query is skipped; the figures then stay
  // zero, and the slot message does not print them.
  if (!slots_case) {
    const GpuMemory memory = QueryGpuMemory(State().device.get());
    if (!memory.valid) return;
    // Falls back to shared memory when the device reports no local budget. Use above the budget
    // counts as nothing left instead of wrapping.
    used = memory.local_budget != 0 ? memory.local_used : memory.shared_used;
    budget = memory.local_budget != 0 ? memory.local_budget : memory.shared_budget;
    left = budget > used ? budget - used : 0;
    if (left >= reserve || budget == 0) return;
  }
  // 120 idle frames are enough here, against 600 in IdleEvictionLocked.
  const uint64_t released = EvictLocked(frame, 120);
  quelm::norvi_gpu::CountReserveEviction(released);
  // A pass that released nothing stops at the first test and uses up none of the 32 warnings.
  if (released == 0 || g_reserve_warnings.fetch_add(1, std::memory_order_relaxed) >= 32) return;
  if (slots_case) {
    REX_WARN(rex::LogGpu(), "Textures: bindless table three quarters full (quelm_norvi_memory_policy); {} cold host textures released ({} of {} slots in use)",
             released, slots, kTextureDescriptorCount);
  } else {
    REX_WARN(rex::LogGpu(),
             "Textures: {:.0f} MB of the GPU memory budget left ({:.0f} of {:.0f} MB used), under the {:.0f} MB reserve (quelm_norvi_memory_policy); {} "
             "cold host textures released",
             Mb(left), Mb(used), Mb(budget), Mb(reserve), released);
  }
}

}  // namespace

void AdvanceTextureFrameLocked() {
  // fetch_add returns the old value, hence the + 1. The clock moves first, so unlocks are stamped
  // with the new frame and both eviction passes measure age against it.
  const uint64_t frame = g_texture_frame.fetch_add(1, std::memory_order_relaxed) + 1;
  ApplyUnlocksLocked();
  IdleEvictionLocked(frame);
  ReserveEvictionLocked(frame);
}

uint64_t TextureFrameLocked() { return g_texture_frame.load(std::memory_order_relaxed); }

// An estimate from formats and sizes, not what the driver allocated. A texture's words add to its
// bytes but are not counted as a texture of their own.
TextureMemory TextureMemoryLocked() {
  TextureMemory m;
  auto bytes_of = [](const HostTexture& t) {
    const RenderFormat f = static_cast<RenderFormat>(t.host_format);
    const bool block = f == RenderFormat::BC1_UNORM || f == RenderFormat::BC2_UNORM || f == RenderFormat::BC3_UNORM || f == RenderFormat::BC4_UNORM ||
                       f == RenderFormat::BC5_UNORM;
    uint64_t sum = 0;
    for (uint32_t level = 0; level < t.levels + t.extra_mips; ++level) {
      uint32_t w = std::max(1u, t.scaled_width >> level), h = std::max(1u, t.scaled_height >> level);
      // Block formats are sized per 4 x 4 block, so 10 x 6 texels count as 3 x 2 blocks.
      if (block) {
        w = (w + 3) / 4;
        h = (h + 3) / 4;
      }
      // A volume's depth halves with each level, while array layers and cube faces keep their
      // number.
      const uint32_t layers = t.kind == 2 && !t.array ? std::max(1u, t.depth >> level) : t.array && t.depth < 3 ? 2u : t.depth;
      sum += uint64_t{plume::RenderFormatSize(f)} * layers * w * h;
    }
    return sum;
  };
  for (const auto& [address, t] : U().table) {
    if (!t || !t->texture) continue;
    uint64_t b = bytes_of(*t);
    if (t->words && t->words->texture) b += bytes_of(*t->words);
    ++m.textures;
    m.bytes += b;
    if (t->render_target) {
      ++m.targets;
      m.target_bytes += b;
    }
  }
  return m;
}

// Empties the table at once. Entries are destroyed directly, not through Retire, so the GPU must
// be done with them and their slots are not freed here. The memo and both resolve maps point at
// those entries and have to be emptied with them; the frame clock and queued unlock notes stay.
void DropTexturesLocked() {
  DropResolveObjectsLocked();
  DropSamplersLocked();
  DropTextureFillsLocked();
  Unit& u = U();
  u.table.clear();
  for (auto& e : u.memo) e = {};
  u.resolve_destinations.clear();
  u.depth_resolves.clear();
  Bump();
}

}  // namespace norvi::gpu
