// Texture binds: the header against the device's fetch constant, resolve destinations over a texture's memory, depth words, creation and the content checks.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "gpu/backend/video_state.h"
#include "gpu/guest/guest_memory.h"
#include "gpu/render/resolves.h"
#include "gpu/render/textures.h"
#include "gpu/stats/stats_report.h"
#include "gpu/tuning.h"
#include "rex/logging.h"

namespace norvi::gpu {

namespace {

using plume::RenderTextureLayout;

// Per-message event counters: warnings that could come every draw.
std::atomic<uint32_t> g_other_data{0}, g_stale_header{0}, g_dropped_destination{0}, g_over_destination{0}, g_unsupported{0},
    g_nothing_written{0};

// Counts refused calls too, so only the first `limit` calls pass and later ones cost a single
// relaxed increment.
bool Allow(std::atomic<uint32_t>& counter, uint32_t limit) { return counter.fetch_add(1, std::memory_order_relaxed) < limit; }

uint64_t Frame() { return g_texture_frame.load(std::memory_order_relaxed); }

// Same data: format word (format, endianness, stacking, address), size and
// dimension.
bool SameData(const uint32_t identity[6], const TextureFetch& f) {
  // Words 0, 3 and 4 are left out, so two fetches can differ in pitch or swizzle and still count
  // as the same data.
  return identity[1] == f.w[1] && identity[2] == f.w[2] && ((identity[5] >> 9) & 3) == f.Dimension();
}

// Accepts a null `effects`. depth_float follows from the texture owning a words companion, while
// depth_words comes from the caller because the texture itself does not tell.
void Fill(BindEffects* effects, HostTexture* t, bool depth_words) {
  if (effects == nullptr) return;
  *effects = {};
  effects->texture = t;
  effects->depth_float = t->words != nullptr;
  effects->depth_words = depth_words;
}

// Has to follow any copy into the texture in the same bind, since CopyDepthWords leaves it in
// COPY_DEST.
void Sampled(HostTexture* t) {
  TransitionTextureLocked(t, RenderTextureLayout::SHADER_READ);
  if (t->words) quelm::norvi_gpu::CountDepthFloatSampled();
}

// The last field carries the scale only when the texture has extra mips, and is 0 otherwise.
TextureBinding Result(const HostTexture& t, uint32_t slot) {
  return {slot, t.kind, t.array, t.scale, t.extra_mips != 0 ? t.scale : 0u};
}

// The header's fetch constant unless the device's is the one to trust.
TextureFetch ChooseFetch(uint32_t address, const TextureFetch& device) {
  // The bound keeps address + 28 from wrapping to low memory: 0xFFFFFFE3 is the last address
  // tried. The 24 bytes are the six fetch words.
  const uint8_t* bytes = address <= 0xFFFFFFFFu - 28 ? guest::Memory().Translate(address + 28, 24) : nullptr;
  if (bytes == nullptr) return device;
  const TextureFetch header = HeaderFetch(bytes);
  // A header that is no texture constant, or that points at another base page, says nothing about
  // what the device has bound.
  if (header.Type() != 2 || header.BasePage() != device.BasePage()) return device;
  // From here the base pages agree. A device constant of another type cannot contradict the
  // header, and equal words need no further comparison.
  if (device.Type() != 2 || std::equal(header.w, header.w + 6, device.w)) return header;
  if (header.w[1] != device.w[1] || header.w[2] != device.w[2] || header.Dimension() != device.Dimension()) {
    if (Allow(g_other_data, 16)) {
      REX_INFO(rex::LogGpu(),
               "[flash] frame {}: texture {:08X} bound by the device's fetch constant: its header describes other data (desc {:08X} {:08X} {:08X} vs "
               "the device's {:08X} {:08X} {:08X})",
               Frame(), address, header.w[1], header.w[2], header.w[5], device.w[1], device.w[2], device.w[5]);
    }
    return device;
  }
  uint32_t hi[6], di[6];
  IdentityWords(header, hi);
  IdentityWords(device, di);
  // Bit i stands for identity word i, so differences in words 0 and 4 give 1 | 16 = 17. Words 1
  // and 2 have no bit because the fetches already agreed on them above.
  const uint32_t differ = (hi[0] != di[0] ? 1u : 0u) | (hi[3] != di[3] ? 8u : 0u) | (hi[4] != di[4] ? 16u : 0u) | (hi[5] != di[5] ? 32u : 0u);
  if (differ == 0) return header;
  quelm::norvi_gpu::CountHeaderDescDiffer(differ);
  if (FetchSwizzle(header) != FetchSwizzle(device)) quelm::norvi_gpu::CountDeviceSwizzle(static_cast<unsigned>(Frame()));
  // A difference in word 4 alone is counted but does not unseat the header.
  if ((differ & (1u | 8u | 32u)) == 0) return header;
  // With the switch off the header is still used; the mismatch is then only counted and logged.
  const bool device_wins = quelm::norvi_gpu::DeviceSwizzleOn();
  if (Allow(g_stale_header, 16)) {
    REX_INFO(rex::LogGpu(),
             "[flash] frame {}: texture {:08X} sampled through the device's fetch constant{}: its header (same data) is stale: dword0 {:08X}/{:08X} "
             "dword3 {:08X}/{:08X} dword5 {:08X}/{:08X} (header/device)",
             Frame(), address, device_wins ? "" : " NOT (key off)", header.w[0], device.w[0], header.w[3], device.w[3], header.w[5], device.w[5]);
  }
  return device_wins ? device : header;
}

}  // namespace

// Stacking is looked at only for dimensions 0 and 1, and a stacked texture shares the slot and
// kind of dimension 2. An unstacked one keeps the initial values of TextureBinding.
TextureBinding DefaultTextureBinding(const TextureFetch& fetch) {
  TextureBinding b;
  switch (fetch.Dimension()) {
    case 2: b.slot = 1, b.kind = 2; break;
    case 3: b.slot = 2, b.kind = 3; break;
    default:
      if (fetch.Stacked()) b.slot = 1, b.kind = 2;
      break;
  }
  return b;
}

void CopyDepthWords(HostTexture& t, HostTexture& dest) {
  // Equal counts mean `t` already holds the latest resolve, so repeated binds record no second
  // copy.
  if (t.copied_resolve_count == dest.resolve_count) return;
  plume::RenderCommandList* list = Video::CommandListLocked();
  // Leaving here does not touch copied_resolve_count, so the next bind tries the copy again.
  if (list == nullptr || !t.texture || !dest.words || !dest.words->texture) return;
  g_texture_epoch.fetch_add(1, std::memory_order_relaxed);
  TransitionTextureLocked(dest.words.get(), RenderTextureLayout::COPY_SOURCE);
  TransitionTextureLocked(&t, RenderTextureLayout::COPY_DEST);
  // The box must fit both textures, so each side is the smaller of the two: 1280x720 words into a
  // 1280x736 texture copy 1280x720.
  const uint32_t w = std::min(dest.words->scaled_width, t.scaled_width), h = std::min(dest.words->scaled_height, t.scaled_height);
  const plume::RenderBox box{0, 0, 0, static_cast<int32_t>(w), static_cast<int32_t>(h), 1};
  list->copyTextureRegion(plume::RenderTextureCopyLocation::Subresource(t.texture.get(), 0),
                          plume::RenderTextureCopyLocation::Subresource(dest.words->texture.get(), 0), 0, 0, 0, &box);
  t.copied_resolve_count = dest.resolve_count;
  t.written = true;
  t.resolve_signature = 0;
}

// Picks the trusted fetch constant, then looks for a resolve destination at another address over
// the same data, and only then uses the entry of this address, making it anew when its identity or
// scale no longer fits. The contents are brought up to date before the texture is put in its
// sampling layout. Paths that end without a texture return the defaults.
TextureBinding BindTextureLocked(uint32_t address, const TextureFetch& device, BindEffects* effects) {
  const TextureBinding defaults = DefaultTextureBinding(device);
  // Cleared before the first exit, so a caller never reads effects of an earlier bind when the
  // defaults are returned.
  if (effects) *effects = {};
  if (address == 0) return defaults;
  const TextureFetch fetch = ChooseFetch(address, device);
  if (fetch.Type() != 2) return defaults;
  const uint64_t frame = Frame();

  // The field is six bits, signed. Moving it to the top of the word and shifting back
  // arithmetically extends the sign: 0x3F becomes -1 and 0x20 becomes -32.
  const uint32_t exp_adjust = (fetch.w[3] >> 13) & 0x3F;
  if (exp_adjust != 0) quelm::norvi_gpu::CountExpAdjust(static_cast<int32_t>(exp_adjust << 26) >> 26);

  // Another object's resolve destination over the same memory and data is
  // what the title sees there.
  if (HostTexture* rd = ResolveDestinationAtLocked(fetch.BasePage());
      rd && rd->address != address && rd->texture && SameData(rd->identity, fetch)) {
    // This path returns before the entry lookup, so nothing is created or uploaded for `address`.
    // The use is stamped on the texture that is really sampled.
    rd->last_use = frame;
    Sampled(rd);
    Fill(effects, rd, false);
    return Result(*rd, SlotForSwizzle(*rd, FetchSwizzle(fetch)));
  }

  uint32_t identity[6];
  IdentityWords(fetch, identity);
  // A reference to the owning slot: the resets and the assignment below change the stored entry
  // itself. It has to stay valid across the lookups that follow.
  std::unique_ptr<HostTexture>& entry = TextureEntryLocked(address);
  if (entry && !std::equal(identity, identity + 6, entry->identity)) {
    // A resolve destination outlives a change in the other identity words. Its stored identity is
    // not updated, so this comparison runs again on the next bind.
    const bool keep = entry->resolve_destination && SameData(entry->identity, fetch);
    if (!keep) {
      if (entry->resolve_destination && Allow(g_dropped_destination, 64)) {
        REX_WARN(rex::LogGpu(),
                 "[flash] frame {}: resolve destination {:08X} ({}x{} fmt {}) dropped for a fetch of other data (desc {:08X} {:08X} {:08X} {:08X} "
                 "{:08X} {:08X} -> {:08X} {:08X} {:08X} {:08X} {:08X} {:08X})",
                 frame, address, entry->width, entry->height, entry->guest_format, entry->identity[0], entry->identity[1], entry->identity[2],
                 entry->identity[3], entry->identity[4], entry->identity[5], identity[0], identity[1], identity[2], identity[3], identity[4],
                 identity[5]);
      }
      // Retire needs the object alive, so it comes before the reset. The empty slot then leads
      // into the creation below.
      Retire(*entry);
      entry.reset();
    }
  }

  // An 8:8:8:8 texture over a depth resolve of its size reads the words.
  HostTexture* words_of = nullptr;
  RenderScale wanted = 0;
  if (fetch.Format() == 6) {
    HostTexture* d = DepthResolveAtLocked(fetch.BasePage());
    uint32_t w = 0, h = 0, depth = 0;
    fetch.Size(w, h, depth);
    // Only an exact size match qualifies, because the copy does not rescale. The words texture
    // must exist before CopyDepthWords, which otherwise returns without copying.
    if (d && d->words && d->width == w && d->height == h) {
      EnsureDepthWordsLocked(*d);
      words_of = d;
      wanted = d->scale;
    }
  }
  // Catches memory that became a depth resolve, stopped being one, or changed its scale since the
  // entry was made. Resolve destinations are exempt and keep the scale they have.
  if (entry && !entry->resolve_destination && entry->scale != wanted) {
    Retire(*entry);
    entry.reset();
  }

  if (!entry) {
    // This lookup only feeds the warning; the texture is made from guest memory either way.
    HostTexture* rd = words_of == nullptr ? ResolveDestinationAtLocked(fetch.BasePage()) : nullptr;
    if (rd && rd->texture && Allow(g_over_destination, 64)) {
      REX_WARN(rex::LogGpu(),
               "[flash] frame {}: texture {:08X} (format {}) made from guest memory over resolve destination {:08X} ({}x{} format {}; desc {:08X} "
               "{:08X} {:08X} vs {:08X} {:08X} {:08X})",
               frame, address, fetch.Format(), rd->address, rd->width, rd->height, rd->guest_format, fetch.w[1], fetch.w[2], fetch.w[5],
               rd->identity[1], rd->identity[2], rd->identity[5]);
    }
    entry = std::make_unique<HostTexture>();
    // Address and identity are set before Create, so an entry whose creation failed still matches
    // later fetches.
    entry->address = address;
    std::copy(identity, identity + 6, entry->identity);
    if (!Create(*entry, fetch, false, plume::RenderFormat::UNKNOWN, false, wanted, false)) {
      if (Allow(g_unsupported, 16)) {
        REX_WARN(rex::LogGpu(), "Texture {:08X}: format {} {}x{}x{} not supported", address, entry->guest_format, entry->width, entry->height,
                 entry->depth);
      }
      // The entry stays without a texture: the next binds give the defaults
      // without trying again, and eviction removes it.
      Retire(*entry);
      return defaults;
    }
  }
  HostTexture* t = entry.get();
  if (t->resolve_destination && quelm::norvi_gpu::g_trace_frame != 0 && t->last_traced != frame) {
    t->last_traced = frame;
    REX_INFO(rex::LogGpu(), "[trace] sample resolved {:08X} ({}x{} levels {} fmt {})", address, t->width, t->height, t->levels + t->extra_mips,
             t->host_format);
  }
  // Stops entries left behind by a failed creation. They do not reach the last_use stamp below.
  if (!t->texture) return defaults;
  t->last_use = frame;

  // Runs at most once a frame per texture. Resolve destinations and depth words are skipped
  // because their contents come from GPU copies, which an upload of guest memory would overwrite.
  if (!t->resolve_destination && words_of == nullptr && t->last_check != frame) {
    t->last_check = frame;
    if (fetch.Tiled()) {
      const uint64_t h = CheckedHash(fetch, *t, true);
      if (!t->uploaded || h != t->stored_hash) {
        // The hash is stored even if the upload fails; `uploaded` is then false, which forces
        // another try on the next frame although the hash matches.
        t->stored_hash = h;
        t->uploaded = Upload(*t, fetch, false);
      }
    } else {
      RefreshLinearLocked(*t, fetch);
    }
    if (!t->uploaded && Allow(g_nothing_written, 32)) {
      REX_WARN(rex::LogGpu(),
               "[flash] frame {}: texture {:08X} ({}x{} format {}{}) sampled with nothing written to it (the upload from guest memory failed)", frame,
               address, t->width, t->height, t->guest_format, fetch.Tiled() ? ", tiled" : "");
    }
  }
  if (words_of != nullptr) {
    // The words view needs a switch this build keeps off: the words are copied.
    quelm::norvi_gpu::g_words_copied.fetch_add(1, std::memory_order_relaxed);
    if (quelm::norvi_gpu::g_trace_frame != 0) {
      REX_INFO(rex::LogGpu(), "[trace] sample depth words {:08X} ({}x{}) from the resolve of {:08X}", address, t->width, t->height,
               words_of->address);
    }
    CopyDepthWords(*t, *words_of);
  }
  // The slot below comes from this fetch's swizzle rather than from the entry, so one texture can
  // serve fetches with different swizzles.
  Sampled(t);
  Fill(effects, t, words_of != nullptr);
  return Result(*t, SlotForSwizzle(*t, FetchSwizzle(fetch)));
}

}  // namespace norvi::gpu
