// Host surfaces: render scale, surface table and lookup memo, growth, retirement, views, and the framebuffer list.
#include "gpu/render/surfaces.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>

#include "gpu/backend/render_interface.h"
#include "gpu/backend/video_state.h"
#include "gpu/guest/guest_memory.h"
#include "util/byte_order.h"
#include "gpu/render/draw_targets.h"
#include "gpu/render/format_tables.h"
#include "gpu/render/graphics_options.h"
#include "gpu/tuning.h"
#include "rex/cvar.h"
#include "rex/logging.h"

REX_FLAG_STRING(norvi_resolution, "720p", "Trindelvox/Graphics",
                "Internal render resolution, by its height: 480p, 720p (the game's own), 1080p, 1440p or 4K (2160 lines). Applies from the next frame.",
                ::rex::cvar::FlagRegistrar::allowed({"480p", "720p", "1080p", "1440p", "4K"}))

namespace norvi::gpu {
namespace {

using plume::RenderFormat;
using plume::RenderTextureLayout;

// Guest surface object: the description starts 24 bytes in.
//   +24 info    bits 0-13 pitch, 16-17 multisampling (0 1, 1 2, 2 4, 3 1 samples)
//   +28         bits 0-11 EDRAM base, 16-19 colour format
//   +36 size    bits 18-31 width - 1, 3-17 height - 1
//   +40 format  bits 0-5 guest format; bits 1-5 == 11 is depth (22, 23)
constexpr uint32_t kDescOffset = 24;
constexpr uint32_t kDescBytes = 20;

// The words are held in host order. host_format is derived by ReadDesc and goes into SurfaceKey,
// so two descriptions that map to different host formats get separate surfaces.
struct Desc {
  uint32_t info = 0, edram = 0, size = 0, format = 0;
  uint32_t host_format = 0;
};

bool IsDepth(uint32_t format_word) { return ((format_word >> 1) & 0x1F) == 11; }

// Leaves d untouched and returns false when the range has no host mapping. SurfaceColorFormat gets
// the raw guest bytes, still big-endian, while DepthTargetFormat gets the word already swapped.
bool ReadDesc(uint32_t address, Desc& d) {
  const uint8_t* p = guest::Memory().Translate(address + kDescOffset, kDescBytes);
  if (p == nullptr) return false;
  d.info = morvex::util::LoadBE32(p);
  d.edram = morvex::util::LoadBE32(p + 4);
  d.size = morvex::util::LoadBE32(p + 12);
  d.format = morvex::util::LoadBE32(p + 16);
  d.host_format = static_cast<uint32_t>(IsDepth(d.format) ? DepthTargetFormat(d.format) : SurfaceColorFormat(p));
  return true;
}


uint32_t Samples(uint32_t info) {
  switch ((info >> 16) & 3) {
    case 1: return 2;
    case 2: return 4;
    default: return 1;
  }
}

// bits 0-11 EDRAM base, 12-25 pitch, 26-27 multisampling, 28 depth, 29-31
// scale, 32-63 host format.
uint64_t SurfaceKey(const Desc& d, RenderScale scale) {
  // Everything but the host format sits in the low 32 bits, and ColorAliasesLocked relies on that
  // split when it compares truncated keys. The raw multisampling field is used, so values 0 and 3
  // give different keys although Samples returns 1 for both.
  return uint64_t{d.edram & 0xFFF} | (uint64_t{d.info & 0x3FFF} << 12) | (uint64_t{(d.info >> 16) & 3} << 26) |
         (uint64_t{IsDepth(d.format) ? 1u : 0u} << 28) | (uint64_t{scale & 7} << 29) | (uint64_t{d.host_format} << 32);
}

// Owns one framebuffer and the identity it was built from. A HostSurface can get a new texture
// while its address stays the same, so the pointers alone don't identify the attachments; the
// generations do.
struct CachedFramebuffer {
  HostSurface* colours[4] = {};
  uint64_t colour_gens[4] = {};
  HostSurface* depth = nullptr;
  uint64_t depth_gen = 0;
  std::unique_ptr<plume::RenderFramebuffer> framebuffer;
  uint32_t attachments = 0;
};

// Non-owning copy of a list entry. The framebuffer pointer may be used only while epoch equals the
// unit's framebuffer_epoch, because DropFramebuffersOf advances that for each entry it removes.
struct FramebufferMemo {
  HostSurface* colours[4] = {};
  uint64_t colour_gens[4] = {};
  HostSurface* depth = nullptr;
  uint64_t depth_gen = 0;
  plume::RenderFramebuffer* framebuffer = nullptr;
  uint64_t epoch = 0;
};

// One slot of a direct-mapped cache in front of GetHostSurfaceSlow. The surface pointer is not
// owned and may be followed only while epoch equals the unit's surface_epoch, which each
// retirement advances.
struct LookupMemo {
  uint32_t address = 0, size = 0, info = 0, format = 0;
  uint64_t epoch = 0;
  HostSurface* surface = nullptr;
};

// Lookup goes from guest address to key through address_keys, then from key to surface. Several
// addresses may share a key, and key_refs counts them so that the surface goes with its last
// address. Both epochs start at 1, so a zeroed memo entry with epoch 0 can't match.
struct Unit {
  RenderScale scale = 0;
  bool latched = false;
  uint64_t surface_epoch = 1;
  uint64_t framebuffer_epoch = 1;
  TilingExtent extent;
  std::unordered_map<uint32_t, uint64_t> address_keys;
  std::unordered_map<uint64_t, int32_t> key_refs;
  std::unordered_map<uint64_t, std::unique_ptr<HostSurface>> surfaces;
  std::vector<CachedFramebuffer> framebuffers;
  FramebufferMemo fb_memo[4];
  LookupMemo memo[64];
};

// Kept to the end of the process like the renderer state: the device's
// objects are dropped at its teardown, never by an exit handler.
Unit& U() {
  static Unit* unit = new Unit;
  return *unit;
}

// Copy of the unit's scale that ResolutionScale can read from other threads without the renderer
// mutex.
std::atomic<uint32_t> g_scale{0};
std::atomic<uint64_t> g_generation{0};

// Resetting to ~0u makes a second call harmless and tells ViewSlot to make a new view at the next
// request.
void FreeSlot(uint32_t& slot) {
  if (slot != ~0u) Video::FreeTextureSlotLocked(slot);
  slot = ~0u;
}

void RetireView(std::unique_ptr<plume::RenderTextureView>& view) {
  if (view) Video::RetireLocked(std::move(view));
}

// Removes every framebuffer naming the surface; each removal invalidates the memo.
void DropFramebuffersOf(const HostSurface* surface) {
  Unit& u = U();
  for (size_t i = 0; i < u.framebuffers.size();) {
    CachedFramebuffer& f = u.framebuffers[i];
    const bool names = f.depth == surface || std::find(std::begin(f.colours), std::end(f.colours), surface) != std::end(f.colours);
    if (!names) {
      ++i;
      continue;
    }
    if (f.framebuffer) Video::RetireLocked(std::move(f.framebuffer));
    // The last entry moves into the gap, so i stays put and the moved entry is tested on the next
    // pass. The size check avoids moving the last entry onto itself.
    if (i + 1 != u.framebuffers.size()) f = std::move(u.framebuffers.back());
    u.framebuffers.pop_back();
    ++u.framebuffer_epoch;
  }
}

// Gives up the texture and what refers to it: framebuffers, slots and views go first, the texture
// last. The HostSurface itself stays, with its width and height, so that GetHostSurfaceSlow can
// build a larger texture in the same object.
void RetireTarget(HostSurface& s) {
  s.stencil_written = false;
  ++U().surface_epoch;
  DropFramebuffersOf(&s);
  FreeSlot(s.sample_slot);
  RetireView(s.sample_view);
  FreeSlot(s.stencil_slot);
  RetireView(s.stencil_view);
  if (s.texture) Video::RetireLocked(std::move(s.texture));
}

// Drops one address's hold on a key. The surface is retired and erased when the count reaches
// zero, so pointers to it are dead after this call; with other addresses left on the key nothing
// changes.
void UnuseTarget(uint64_t key) {
  Unit& u = U();
  auto ref = u.key_refs.find(key);
  if (ref == u.key_refs.end()) return;
  if (--ref->second > 0) return;
  u.key_refs.erase(ref);
  ++u.surface_epoch;
  auto it = u.surfaces.find(key);
  if (it == u.surfaces.end()) return;
  if (it->second) RetireTarget(*it->second);
  u.surfaces.erase(it);
}

// Builds a texture from the fields already set in s. A failure leaves s in the table without a
// texture, so the next slow lookup tries again; failure_logged keeps those retries from repeating
// the error.
bool CreateSurfaceTexture(HostSurface& s) {
  VideoState& state = State();
  const uint32_t w = s.ScaledWidth(), h = s.ScaledHeight();
  auto desc = plume::RenderTextureDesc::Texture2D(w, h, 1, static_cast<RenderFormat>(s.host_format),
                                                  s.depth ? plume::RenderTextureFlag::DEPTH_TARGET : plume::RenderTextureFlag::RENDER_TARGET);
  desc.multisampling.sampleCount = s.samples;
  s.texture = state.device ? state.device->createTexture(desc) : nullptr;
  // A new texture has no known layout. Keeping the old value could make TransitionSurfaceLocked
  // take the texture as already in place and skip its first barrier.
  s.layout = static_cast<uint32_t>(RenderTextureLayout::UNKNOWN);
  s.generation = NextSurfaceGeneration();
  if (!TextureMade(state.device.get(), s.texture.get())) {
    s.texture.reset();
    if (!ReportDeviceLost(state.device.get()) && !s.failure_logged) {
      s.failure_logged = true;
      REX_ERROR(rex::LogGpu(), "Surface {:08X}: {}x{} {} target creation failed", s.address, w, h, s.depth ? "depth" : "color");
    }
    return false;
  }
  s.texture->setName(s.depth ? "norvi depth surface" : "norvi color surface");
  REX_DEBUG(rex::LogGpu(), "Surface {:08X}: {}x{} (x{:.3g} scale) {} format {} x{} samples", s.address, s.width, s.height, ScaleFactor(s.scale),
            s.depth ? "depth" : "color", s.host_format, s.samples);
  // With a command list open, the texture is put in its write layout at once and its contents are
  // declared undefined, not cleared. Otherwise the layout stays UNKNOWN and a later transition
  // issues the first barrier.
  if (Video::CommandListLocked() != nullptr) {
    TransitionSurfaceLocked(&s, s.depth ? RenderTextureLayout::DEPTH_WRITE : RenderTextureLayout::COLOR_WRITE);
    Video::CommandListLocked()->discardTexture(s.texture.get());
  }
  return true;
}

// Makes the view and its slot on first request, then returns the cached slot until RetireTarget
// frees it. If no slot is available the view is retired again and slot stays ~0u, so a later call
// starts over.
uint32_t ViewSlot(HostSurface* s, std::unique_ptr<plume::RenderTextureView>& view, uint32_t& slot, bool stencil) {
  if (s == nullptr || !s->texture) return ~0u;
  if (slot != ~0u) return slot;
  auto desc = plume::RenderTextureViewDesc::Texture2D(static_cast<RenderFormat>(s->host_format), 0);
  // The surface format packs depth and stencil together, so the stencil part needs its own aspect
  // and an integer format.
  if (stencil) {
    desc.format = RenderFormat::R8_UINT;
    desc.aspect = plume::RenderTextureViewAspect::STENCIL;
  }
  RetireView(view);
  view = s->texture->createTextureView(desc);
  if (!view) return ~0u;
  const uint32_t got = Video::AllocateTextureSlotLocked();
  if (got == ~0u) {
    RetireView(view);
    return ~0u;
  }
  Video::SetTextureSlotLocked(got, s->texture.get(), view.get());
  slot = got;
  return slot;
}

}  // namespace

// Returns an index into the scale table, not a factor. "1080p" gives 2, which is 3/2, and 720
// lines become 1080; "4K" gives 4, which is 3/1, for 2160 lines.
RenderScale ParseResolution(const std::string& t) {
  if (t == "4K") return 4;
  if (t == "1080p") return 2;
  if (t == "1440p") return 3;
  if (t == "480p") return 1;
  return 0;
}

void LatchResolutionScaleLocked() {
  LatchGraphicsOptionsLocked();
  Unit& u = U();
  const RenderScale scale = ParseResolution(norvi_resolution());
  // The latched test lets the first call through even at scale 0, which equals the initial value.
  // A later change does not touch existing surfaces: the new epoch defeats the memo, and the next
  // lookup of each address moves it to a key with the new scale.
  if (u.latched && scale == u.scale) return;
  REX_INFO(rex::LogGpu(), "Render resolution {}x{} ({:.3g}x)", ScaleSize(GuestScreenWidth(), scale), ScaleSize(720, scale), ScaleFactor(scale));
  u.scale = scale;
  g_scale.store(scale, std::memory_order_release);
  ++u.surface_epoch;
  u.latched = true;
}

RenderScale ResolutionScale() { return g_scale.load(std::memory_order_acquire); }
uint64_t SurfaceEpochLocked() { return U().surface_epoch; }
uint64_t FramebufferEpochLocked() { return U().framebuffer_epoch; }

// The extent is a minimum size for surfaces in GetHostSurfaceSlow. A change must advance the
// epoch, or a memo hit would return a surface that is still too small.
void SetTilingExtentLocked(uint32_t width, uint32_t height) {
  Unit& u = U();
  if (u.extent.width != width || u.extent.height != height) ++u.surface_epoch;
  u.extent = {width, height};
}
TilingExtent TilingExtentLocked() { return U().extent; }

// The first number is 1, which leaves 0 free to mean an empty attachment in framebuffer keys.
// Relaxed order is enough because the numbers need only be distinct.
uint64_t NextSurfaceGeneration() { return g_generation.fetch_add(1, std::memory_order_relaxed) + 1; }

namespace {

// Binds the address to the key of its present description, then returns that key's surface,
// creating or enlarging its texture if needed. Enlarging retires the old texture without copying
// its pixels.
HostSurface* GetHostSurfaceSlow(uint32_t address, const Desc& d) {
  Unit& u = U();
  const RenderScale scale = u.scale;
  const uint64_t key = SurfaceKey(d, scale);
  auto a = u.address_keys.find(address);
  if (a == u.address_keys.end()) {
    u.address_keys.emplace(address, key);
    ++u.key_refs[key];
    ++u.surface_epoch;
  } else if (a->second != key) {
    ++u.surface_epoch;
    const uint64_t old = a->second;
    // The old key is copied out before it is overwritten. UnuseTarget may destroy the old surface,
    // so it runs once the address no longer points there.
    a->second = key;
    ++u.key_refs[key];
    UnuseTarget(old);
  }
  std::unique_ptr<HostSurface>& slot = u.surfaces[key];
  // The fields store size minus one: a width field of 1279 means 1280. With a tiling extent of
  // 1280x720, a surface described as 1280x256 is made 720 high.
  int32_t want_w = static_cast<int32_t>(std::max((d.size >> 18) + 1, u.extent.width));
  int32_t want_h = static_cast<int32_t>(std::max(((d.size >> 3) & 0x7FFF) + 1, u.extent.height));
  if (!slot) {
    slot = std::make_unique<HostSurface>();
    slot->address = address;
  } else if (slot->texture) {
    slot->size_word = d.size;
    slot->info_word = d.info;
    slot->format_word = d.format;
    // Addresses that share a key may differ in size. After 1280x256 and 640x720 the surface has
    // grown to 1280x720 and both then return here; without the running maximum below they would
    // rebuild it in turn.
    if (slot->width >= want_w && slot->height >= want_h && slot->scale == scale) return slot.get();
    RetireTarget(*slot);
  }
  HostSurface& s = *slot;
  // Never smaller than before while the surface lives.
  want_w = std::max(want_w, s.width);
  want_h = std::max(want_h, s.height);
  ++u.surface_epoch;
  s.size_word = d.size;
  s.info_word = d.info;
  s.format_word = d.format;
  s.width = want_w;
  s.height = want_h;
  s.scale = scale;
  s.depth = IsDepth(d.format);
  s.samples = Samples(d.info);
  s.host_format = d.host_format;
  for (uint32_t& l : s.labels) l = ~0u;
  if (!CreateSurfaceTexture(s)) return nullptr;
  return &s;
}

}  // namespace

HostSurface* GetHostSurfaceLocked(uint32_t address) {
  if (address == 0) return nullptr;
  Unit& u = U();
  if (!u.latched) LatchResolutionScaleLocked();
  // Unsigned wrap-around check: 0xFFFFFFF0 + 24 is 8, which is below the address, so it is
  // refused.
  if (address + kDescOffset < address) return nullptr;
  Desc d;
  if (!ReadDesc(address, d)) return nullptr;
  if (!quelm::norvi_gpu::Latched().cpu_memos) return GetHostSurfaceSlow(address, d);
  // The multiplication spreads nearby addresses, and the top 6 bits of the 32-bit product select
  // one of the 64 entries. A colliding address simply overwrites the entry.
  LookupMemo& m = u.memo[(address * 0x9E3779B1u) >> 26];
  if (m.surface && m.epoch == u.surface_epoch && m.address == address && m.size == d.size && m.info == d.info && m.format == d.format) {
    // Another address sharing this surface may have stored its own words since, so they are
    // written again even on a hit.
    m.surface->size_word = d.size;
    m.surface->info_word = d.info;
    m.surface->format_word = d.format;
    return m.surface;
  }
  HostSurface* s = GetHostSurfaceSlow(address, d);
  // The epoch is read after the slow path, which may have advanced it; the earlier value would
  // make the new entry stale at once. Failures are not remembered, so creation is retried.
  if (s) m = {address, d.size, d.info, d.format, u.surface_epoch, s};
  return s;
}

// Uses the key from the address's last lookup and neither reads guest memory nor creates anything.
// The result may have no texture if its creation failed.
HostSurface* FindHostSurfaceLocked(uint32_t address) {
  Unit& u = U();
  auto a = u.address_keys.find(address);
  if (a == u.address_keys.end()) return nullptr;
  auto it = u.surfaces.find(a->second);
  return it == u.surfaces.end() ? nullptr : it->second.get();
}

void ColorAliasesLocked(const HostSurface* surface, std::vector<HostSurface*>& out) {
  out.clear();
  if (surface == nullptr || surface->depth) return;
  Unit& u = U();
  uint64_t own = 0;
  // A surface doesn't store its key, so a first pass finds it. The second compares the low 32
  // bits, which leaves out the host format.
  for (const auto& [key, s] : u.surfaces) {
    if (s.get() == surface) own = key;
  }
  for (const auto& [key, s] : u.surfaces) {
    if (s.get() != surface && s && s->texture && !s->depth && static_cast<uint32_t>(key) == static_cast<uint32_t>(own)) out.push_back(s.get());
  }
}

void TransitionSurfaceLocked(HostSurface* s, RenderTextureLayout layout) {
  if (s == nullptr || !s->texture || s->layout == static_cast<uint32_t>(layout)) return;
  plume::RenderCommandList* list = Video::CommandListLocked();
  // Without an open list the recorded layout is left alone, so the barrier is still issued by a
  // later call.
  if (list == nullptr) return;
  const bool copy = layout == RenderTextureLayout::COPY_SOURCE || layout == RenderTextureLayout::COPY_DEST ||
                    layout == RenderTextureLayout::RESOLVE_SOURCE || layout == RenderTextureLayout::RESOLVE_DEST;
  list->barriers(copy ? plume::RenderBarrierStage::COPY : plume::RenderBarrierStage::GRAPHICS, {s->texture.get(), layout});
  s->layout = static_cast<uint32_t>(layout);
}

// Linear search. A number from before a texture was rebuilt finds nothing, so the holder can tell
// that its contents are gone.
HostSurface* SurfaceByGenerationLocked(uint64_t generation) {
  for (const auto& [key, s] : U().surfaces) {
    if (s && s->texture && s->generation == generation) return s.get();
  }
  return nullptr;
}

uint32_t SurfaceSampleSlotLocked(HostSurface* s) { return s ? ViewSlot(s, s->sample_view, s->sample_slot, false) : ~0u; }

uint32_t SurfaceStencilSlotLocked(HostSurface* s) {
  // && binds tighter than ||, so the null test comes first and the formats are read only for a
  // real surface.
  if (s == nullptr || s->host_format != static_cast<uint32_t>(RenderFormat::D32_FLOAT_S8_UINT) &&
                           s->host_format != static_cast<uint32_t>(RenderFormat::D24_UNORM_S8_UINT)) {
    return ~0u;
  }
  return ViewSlot(s, s->stencil_view, s->stencil_slot, true);
}

// Ends this address's hold. The surface survives if other addresses still use the key.
void ReleaseHostSurfaceLocked(uint32_t address) {
  Unit& u = U();
  auto a = u.address_keys.find(address);
  if (a == u.address_keys.end()) return;
  const uint64_t key = a->second;
  u.address_keys.erase(a);
  ++u.surface_epoch;
  UnuseTarget(key);
}

void SurfaceMemoryLocked(uint64_t& count, uint64_t& bytes) {
  count = bytes = 0;
  for (const auto& [key, s] : U().surfaces) {
    if (!s || !s->texture) continue;
    ++count;
    // The 64-bit first operand keeps the whole product in 64 bits. At 4 samples and 4 bytes, a
    // 1280x720 surface at scale 2 counts 4 x 4 x 1920 x 1080 = 33177600 bytes.
    bytes += uint64_t{s->samples} * plume::RenderFormatSize(static_cast<RenderFormat>(s->host_format)) * s->ScaledWidth() * s->ScaledHeight();
  }
}

// Searches the four recent entries, then the whole list, and creates a framebuffer only if both
// miss. The returned pointer belongs to the list and dies when one of its surfaces is retired.
plume::RenderFramebuffer* GetFramebufferLocked(HostSurface* const* colours, uint32_t count, HostSurface* depth) {
  Unit& u = U();
  FramebufferMemo key;
  for (uint32_t i = 0; i < 4; ++i) {
    key.colours[i] = i < count ? colours[i] : nullptr;
    key.colour_gens[i] = key.colours[i] ? key.colours[i]->generation : 0;
  }
  key.depth = depth;
  key.depth_gen = depth ? depth->generation : 0;
  auto same = [&](const HostSurface* const* c, const uint64_t* g, const HostSurface* d, uint64_t dg) {
    for (uint32_t i = 0; i < 4; ++i) {
      if (c[i] != key.colours[i] || g[i] != key.colour_gens[i]) return false;
    }
    return d == key.depth && dg == key.depth_gen;
  };
  auto remember = [&](plume::RenderFramebuffer* fb) {
    for (int i = 3; i > 0; --i) u.fb_memo[i] = u.fb_memo[i - 1];
    u.fb_memo[0] = key;
    u.fb_memo[0].framebuffer = fb;
    u.fb_memo[0].epoch = u.framebuffer_epoch;
    return fb;
  };
  for (int k = 0; k < 4; ++k) {
    FramebufferMemo& m = u.fb_memo[k];
    if (m.epoch != u.framebuffer_epoch || !m.framebuffer || !same(m.colours, m.colour_gens, m.depth, m.depth_gen)) continue;
    // A copy is needed because m refers into the array, and the shift below overwrites slot k
    // before the entry is put in front.
    const FramebufferMemo hit = m;
    for (int i = k; i > 0; --i) u.fb_memo[i] = u.fb_memo[i - 1];
    u.fb_memo[0] = hit;
    return hit.framebuffer;
  }
  for (CachedFramebuffer& f : u.framebuffers) {
    if (same(f.colours, f.colour_gens, f.depth, f.depth_gen)) return remember(f.framebuffer.get());
  }
  const plume::RenderTexture* attachments[4] = {};
  uint32_t n = 0;
  // Stops at the first gap: surfaces A, null, B give one attachment, though the key still names B.
  while (n < std::min(count, 4u) && colours[n] && colours[n]->texture) {
    attachments[n] = colours[n]->texture.get();
    ++n;
  }
  const plume::RenderTexture* depth_texture = depth && depth->texture ? depth->texture.get() : nullptr;
  VideoState& state = State();
  std::unique_ptr<plume::RenderFramebuffer> fb =
      (n > 0 || depth_texture) && state.device ? state.device->createFramebuffer({attachments, n, depth_texture}) : nullptr;
  if (!fb) {
    REX_ERROR(rex::LogGpu(), "Framebuffer creation failed ({} color targets, depth {})", n, depth_texture != nullptr);
    return nullptr;
  }
  CachedFramebuffer entry;
  std::copy(std::begin(key.colours), std::end(key.colours), entry.colours);
  std::copy(std::begin(key.colour_gens), std::end(key.colour_gens), entry.colour_gens);
  entry.depth = key.depth;
  entry.depth_gen = key.depth_gen;
  entry.attachments = n;
  entry.framebuffer = std::move(fb);
  // Taken before the entry is moved into the vector. The framebuffer is a separate heap object, so
  // the pointer survives reallocation and reordering of the list.
  plume::RenderFramebuffer* out = entry.framebuffer.get();
  u.framebuffers.push_back(std::move(entry));
  return remember(out);
}

uint32_t FramebufferColorCountLocked(const plume::RenderFramebuffer* framebuffer) {
  for (const CachedFramebuffer& f : U().framebuffers) {
    if (f.framebuffer.get() == framebuffer) return f.attachments;
  }
  return 0;
}

void DropSurfacesLocked() {
  Unit& u = U();
  // Objects are destroyed here directly instead of through Video::RetireLocked, so the device must
  // be done with them. Framebuffers go before the textures they name.
  u.framebuffers.clear();
  u.surfaces.clear();
  u.address_keys.clear();
  u.key_refs.clear();
  for (auto& m : u.fb_memo) m = {};
  for (auto& m : u.memo) m = {};
  u.extent = {};
  u.latched = false;
  // The epochs move on instead of restarting, so a value saved before the teardown can't match
  // again. With latched cleared, the next lookup latches the scale anew.
  ++u.surface_epoch;
  ++u.framebuffer_epoch;
  g_bound = Bound{};
}

}  // namespace norvi::gpu
