// Resolves: colour copies and multisample resolves into resolve destinations, depth resolves with their words, clear-after, and the front buffer.
#include "gpu/render/resolves.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "gpu/backend/bindless.h"
#include "gpu/backend/builtin_shaders.h"
#include "gpu/backend/gpu_profile.h"
#include "gpu/backend/render_interface.h"
#include "gpu/backend/video_state.h"
#include "gpu/guest/guest_memory.h"
#include "util/byte_order.h"
#include "gpu/render/clears.h"
#include "gpu/render/draw_targets.h"
#include "gpu/stats/stats_report.h"
#include "gpu/tuning.h"
#include "rex/logging.h"

namespace norvi::gpu {
namespace {

using plume::RenderFormat;
using plume::RenderTextureLayout;

// Carries out guest resolves. ResolveStateLocked finds the source surface from the guest image,
// gets a destination texture, sends the work down a colour or depth path, and then does the
// requested clear. Colour is copied or multisample-resolved; depth is drawn by ResolveDepth into a
// float texture and a companion words texture. A signature kept on the destination lets an
// identical resolve be skipped, and source details saved beside it let EnsureDepthWordsLocked draw
// omitted words later. Rectangles stay in guest pixels until the copy or draw scales them.
constexpr uint32_t kLazyWordsLimit = 300;

std::atomic<uint32_t> g_depth_skip_warnings{0};

struct Clip {
  plume::RenderRect src;  // guest pixels of the source
  int32_t x = 0, y = 0;   // destination offset, guest texels of the level
};

// The destination level's size bounds the copy: the offset is clamped into
// it, the source rectangle into the source and into what fits.
Clip ClipResolve(const HostSurface& source, const HostTexture& dest, const ClearRect* rect, int32_t x, int32_t y, uint32_t level) {
  // A level is at least one texel wide and high: a width of 16 at level 5 shifts to 0 and is
  // raised to 1.
  const int32_t uw = static_cast<int32_t>(std::max(dest.width >> level, 1u)), uh = static_cast<int32_t>(std::max(dest.height >> level, 1u));
  Clip c;
  c.src = rect ? plume::RenderRect{static_cast<int32_t>(rect->x1), static_cast<int32_t>(rect->y1), static_cast<int32_t>(rect->x2),
                                   static_cast<int32_t>(rect->y2)}
               : plume::RenderRect{0, 0, uw, uh};
  c.x = std::clamp(x, 0, uw);
  c.y = std::clamp(y, 0, uh);
  c.src.left = std::clamp(c.src.left, 0, source.width);
  c.src.top = std::clamp(c.src.top, 0, source.height);
  // Left and top are clamped first because they are the lower bounds here, and clamp needs a lower
  // bound no greater than the upper one. A reversed rectangle comes out empty instead of negative.
  c.src.right = std::clamp(c.src.right, c.src.left, source.width);
  c.src.bottom = std::clamp(c.src.bottom, c.src.top, source.height);
  // What fits is the level size less the offset: with a width of 256 and x at 200, a source span
  // of 0 to 100 is cut to 0 to 56. An offset equal to the width leaves nothing.
  c.src.right = std::min(c.src.right, c.src.left + (uw - c.x));
  c.src.bottom = std::min(c.src.bottom, c.src.top + (uh - c.y));
  return c;
}

// Coordinates must be zero or more, as ClipResolve leaves them; a negative one would turn into a
// huge unsigned value.
ClearRect AsClearRect(const plume::RenderRect& r) {
  return {static_cast<uint32_t>(r.left), static_cast<uint32_t>(r.top), static_cast<uint32_t>(r.right), static_cast<uint32_t>(r.bottom)};
}

bool Empty(const plume::RenderRect& r) { return r.right <= r.left || r.bottom <= r.top; }

// Works in scaled pixels on a clip already found non-empty. The caller turns the guest slice into
// either layer or z, leaving the other at 0.
void ColourResolve(HostSurface* source, HostTexture* dest, const Clip& c, uint32_t level, uint32_t layer, uint32_t z) {
  plume::RenderCommandList* list = Video::CommandListLocked();
  const RenderScale s = source->scale;
  plume::RenderRect S = ScaleRect(c.src, s);
  const int32_t K = ScaleCoord(c.x, s), M = ScaleCoord(c.y, s);
  // The level the title named is written; its scaled size bounds the copy.
  const int32_t dw = static_cast<int32_t>(std::max(dest->scaled_width >> level, 1u));
  const int32_t dh = static_cast<int32_t>(std::max(dest->scaled_height >> level, 1u));
  // The scaled edges are cut again, since they need not line up with the limits applied in guest
  // pixels. With dw 1280, K 1200 and S.left 100, S.right may be at most 180, which is 80 pixels
  // for the 80 left.
  S.right = std::min(S.right, dw + S.left - K);
  S.bottom = std::min(S.bottom, dh + S.top - M);
  S.right = std::min(S.right, static_cast<int32_t>(source->ScaledWidth()));
  S.bottom = std::min(S.bottom, static_cast<int32_t>(source->ScaledHeight()));
  if (Empty(S)) return;
  // Subresources count all levels of one layer before the next, extra levels included. With one
  // level and two extra ones, level 0 of layer 2 is index 6.
  const uint32_t mips = dest->levels + dest->extra_mips;
  const auto dst = plume::RenderTextureCopyLocation::Subresource(dest->texture.get(), level + layer * mips);
  const auto src = plume::RenderTextureCopyLocation::Subresource(source->texture.get(), 0);
  if (source->samples <= 1) {
    TransitionSurfaceLocked(source, RenderTextureLayout::COPY_SOURCE);
    TransitionTextureLocked(dest, RenderTextureLayout::COPY_DEST);
    const plume::RenderBox box{S.left, S.top, 0, S.right, S.bottom, 1};
    list->copyTextureRegion(dst, src, static_cast<uint32_t>(K), static_cast<uint32_t>(M), z, &box);
  } else {
    // A multisampled texture cannot be copied into a single-sampled one, so its samples are
    // resolved, which needs layouts of its own.
    TransitionSurfaceLocked(source, RenderTextureLayout::RESOLVE_SOURCE);
    TransitionTextureLocked(dest, RenderTextureLayout::RESOLVE_DEST);
    list->resolveTextureRegion(dst, static_cast<uint32_t>(K), static_cast<uint32_t>(M), src, &S);
  }
  TransitionTextureLocked(dest, RenderTextureLayout::SHADER_READ);
  // The extra levels derive from level 0 alone, so writes to other levels do not touch them. The
  // region passed on is where the pixels landed in the destination, not where they came from.
  if (level == 0 && dest->extra_mips != 0) UpdateResolveMipsLocked(dest, {K, M, K + S.right - S.left, M + S.bottom - S.top});
}

// Clears the rectangle as the guest gave it, bounded by the source only; the part that did not fit
// the destination is cleared too. The source is set up as the sole target, in the depth slot or
// the first colour slot.
void ClearAfter(HostSurface* source, uint32_t flags, const ClearRect* rect, const float* colour, float depth, uint32_t stencil) {
  Targets t;
  if (source->depth) {
    t.depth = source;
  } else {
    t.colour[0] = source;
    t.count = 1;
  }
  t.width = static_cast<uint32_t>(source->width);
  t.height = static_cast<uint32_t>(source->height);
  t.scale = source->scale;
  GuestSize(*source, t.guest_width, t.guest_height);
  plume::RenderRect r{0, 0, source->width, source->height};
  if (rect) {
    r = {std::clamp(static_cast<int32_t>(rect->x1), 0, source->width), std::clamp(static_cast<int32_t>(rect->y1), 0, source->height),
         std::clamp(static_cast<int32_t>(rect->x2), 0, source->width), std::clamp(static_cast<int32_t>(rect->y2), 0, source->height)};
  }
  static const float kTransparent[4] = {0, 0, 0, 0};
  // A depth clear takes the stencil with it, as one guest flag sets both bits.
  const uint32_t clear = ((flags & kResolveClearColor) ? 1u : 0u) | ((flags & kResolveClearDepth) ? kClearDepth | kClearStencil : 0u);
  ClearTargets(t, clear, r, colour ? colour : kTransparent, depth, stencil);
}

// Only level 0 of slice 0 can receive depth. The destination lookup also updates the address
// mapping and the counters, so these change even when the draw is then skipped.
void DepthResolve(HostSurface* source, uint32_t dest_address, const uint8_t* fetch, const ClearRect* rect, int32_t x, int32_t y, uint32_t level,
                  uint32_t slice) {
  HostTexture* dest = level == 0 && slice == 0 ? GetDepthResolveTextureLocked(dest_address, source->scale, fetch) : nullptr;
  if (dest == nullptr) {
    // fetch_add returns the count before this call, so the first two skips are logged and a title
    // that repeats them does not flood the log.
    if (g_depth_skip_warnings.fetch_add(1, std::memory_order_relaxed) < 2) {
      REX_WARN(rex::LogGpu(), "Depth resolve into {:08X} (level {}, slice {}) not done", dest_address, level, slice);
    }
    return;
  }
  // A new destination is left sampleable even when nothing is written.
  TransitionTextureLocked(dest, RenderTextureLayout::SHADER_READ);
  const Clip c = ClipResolve(*source, *dest, rect, x, y, 0);
  if (Empty(c.src)) return;
  const ClearRect cr = AsClearRect(c.src);
  const uint64_t signature = ResolveSignature(source, cr, c.x, c.y, 0, 0);
  const auto& tuning = quelm::norvi_gpu::Latched();
  // In lazy mode the words are still drawn for a destination's resolves until its count reaches
  // the limit. After that they are left out unless EnsureDepthWordsLocked has set words_wanted.
  const bool words = !tuning.depth_words_lazy || dest->words_wanted || dest->lazy_resolves < kLazyWordsLimit;
  if (tuning.resolve_skip && signature == dest->resolve_signature) {
    quelm::norvi_gpu::CountSkippedResolve(true);
    return;
  }
  // Hand-over exists only on the console backend: every resolve draws.
  if (!ResolveDepth(source, dest, cr, c.x, c.y, words)) {
    // ResolveSignature does not return 0, so this value matches nothing and the next resolve tries
    // the draw again.
    dest->resolve_signature = 0;
    return;
  }
  dest->resolve_signature = signature;
  // This records what was asked for. ResolveDepth may draw the words even when they were not
  // requested, which at worst costs one needless redraw later.
  dest->words_current = words;
  // The count stops at the limit, so it cannot overflow however long the words stay unwanted.
  if (!dest->words_wanted) dest->lazy_resolves = std::min(dest->lazy_resolves + 1, kLazyWordsLimit);
  if (!words) quelm::norvi_gpu::CountLazyWords(0);
  // These values let EnsureDepthWordsLocked repeat this exact draw. The surface is remembered by
  // generation, not by pointer, because it may be gone by then.
  dest->source_generation = source->generation;
  dest->source_write_count = source->write_count;
  dest->source_rect[0] = c.src.left;
  dest->source_rect[1] = c.src.top;
  dest->source_rect[2] = c.src.right;
  dest->source_rect[3] = c.src.bottom;
  dest->dest_offset[0] = c.x;
  dest->dest_offset[1] = c.y;
}

}  // namespace

// Each edge is scaled by itself, not as origin plus size, so rectangles that share a guest edge
// still share it after rounding.
plume::RenderRect ScaleRect(const plume::RenderRect& r, RenderScale s) {
  return {ScaleCoord(r.left, s), ScaleCoord(r.top, s), ScaleCoord(r.right, s), ScaleCoord(r.bottom, s)};
}

// Hashes the source's address and state with the copy's geometry. The address alone would not do,
// since another surface could later be placed there; generation and write_count tell new contents
// from old.
uint64_t ResolveSignature(const HostSurface* source, const ClearRect& r, int32_t x, int32_t y, uint32_t level, uint32_t slice) {
  constexpr uint64_t kPrime = 0x100000001B3ull;
  uint64_t h = (reinterpret_cast<uintptr_t>(source) + 0xCDDB5A13A8DBCE1Eull) ^ 0xCBF29CE484222325ull;
  // Coordinates share a word in pairs, the first in the low half: x1 = 16 and y1 = 2 give
  // 8589934608. The offsets pass through uint32_t so that a negative one cannot spread its sign
  // into the upper half.
  const uint64_t values[] = {source->generation,
                             source->write_count,
                             source->format_word,
                             uint64_t{r.x1} | uint64_t{r.y1} << 32,
                             uint64_t{r.x2} | uint64_t{r.y2} << 32,
                             uint64_t{static_cast<uint32_t>(x)} | uint64_t{static_cast<uint32_t>(y)} << 32,
                             uint64_t{level} | uint64_t{slice} << 32};
  for (uint64_t v : values) {
    const uint64_t a = h * kPrime;
    h = a ^ (v + 0x9E3779B97F4A7C15ull + (a << 6) + (a >> 2));
  }
  const uint64_t out = h * kPrime;
  // Results 0 and 1 both become 1, which keeps 0 free to mean that no resolve is recorded.
  return out <= 1 ? 1 : out;
}

// Returns the texture cached for the address if identity words, format and scale still match;
// otherwise the old one is retired and a new one made. Null means a zero address, an unreadable or
// unsuitable header, or a failed creation. out is filled as soon as the header is read, so it may
// be set even when null is returned.
HostTexture* ResolveTarget(uint32_t address, RenderFormat format, RenderScale scale, const uint8_t* fetch_bytes, bool no_extra_mips,
                           TextureFetch& out) {
  if (address == 0) return nullptr;
  if (fetch_bytes == nullptr) {
    // Catches an address so high that the sum wraps: 0xFFFFFFF0 + 28 gives 0x0000000C.
    if (address + 28 < address) return nullptr;
    fetch_bytes = guest::Memory().Translate(address + 28, 24);
    if (fetch_bytes == nullptr) return nullptr;
  }
  out = HeaderFetch(fetch_bytes);
  if (out.Type() != 2) return nullptr;
  uint32_t identity[6];
  IdentityWords(out, identity);
  std::unique_ptr<HostTexture>& entry = TextureEntryLocked(address);
  if (entry) {
    // An entry that was not made as a render target cannot take a resolve, even if its header is
    // the same.
    const bool keep = entry->render_target && std::equal(identity, identity + 6, entry->identity) && entry->texture &&
                      entry->host_format == static_cast<uint32_t>(format) && entry->scale == scale;
    if (!keep) {
      Retire(*entry);
      entry.reset();
    }
  }
  if (!entry) {
    entry = std::make_unique<HostTexture>();
    entry->address = address;
    std::copy(identity, identity + 6, entry->identity);
    // no_extra_mips turns off this swap as well as the extra levels; depth destinations pass it as
    // true.
    const bool swap = !no_extra_mips && (FetchSwizzle(out) & 7) != 0;
    if (!Create(*entry, out, true, format, swap, scale, !no_extra_mips)) {
      REX_ERROR(rex::LogGpu(), "Resolve destination {:08X}: {}x{} target creation failed", address, entry->width, entry->height);
      Retire(*entry);
      // entry refers to the cache slot itself, so it has to be emptied or the next lookup would
      // find the failed texture.
      entry.reset();
      return nullptr;
    }
    if (plume::RenderCommandList* list = Video::CommandListLocked()) {
      TransitionTextureLocked(entry.get(), RenderTextureLayout::COLOR_WRITE);
      list->discardTexture(entry->texture.get());
    }
  }
  HostTexture* t = entry.get();
  // Reused entries pass through here too, so each resolve refreshes the last use and the mapping
  // by base page.
  t->resolve_destination = true;
  t->written = true;
  t->last_use = g_texture_frame.load(std::memory_order_relaxed);
  MapResolveDestinationLocked(out.BasePage(), t);
  return t;
}

HostTexture* GetResolveTextureLocked(uint32_t address, RenderFormat format, RenderScale scale, const uint8_t* fetch_bytes) {
  TextureFetch fetch;
  return ResolveTarget(address, format, scale, fetch_bytes, false, fetch);
}

// Gives the float destination a words texture of the same scaled size and one framebuffer over
// both, made once and then reused. Each successful call raises the depth epoch and the resolve
// count, whether or not the caller goes on to draw.
HostTexture* GetDepthResolveTextureLocked(uint32_t address, RenderScale scale, const uint8_t* fetch_bytes) {
  TextureFetch fetch;
  HostTexture* dest = ResolveTarget(address, RenderFormat::R32_FLOAT, scale, fetch_bytes, true, fetch);
  if (dest == nullptr) return nullptr;
  // If this step fails, the destination stays cached without words and the next call tries again.
  if (!dest->words) {
    VideoState& s = State();
    auto words = std::make_unique<HostTexture>();
    words->width = dest->width;
    words->height = dest->height;
    words->scale = dest->scale;
    words->scaled_width = dest->scaled_width;
    words->scaled_height = dest->scaled_height;
    words->host_format = static_cast<uint32_t>(RenderFormat::R8G8B8A8_UNORM);
    words->render_target = true;
    words->texture = s.device->createTexture(plume::RenderTextureDesc::Texture2D(dest->scaled_width, dest->scaled_height, 1, RenderFormat::R8G8B8A8_UNORM,
                                                                                 plume::RenderTextureFlag::RENDER_TARGET));
    if (!TextureMade(s.device.get(), words->texture.get())) {
      ReportDeviceLost(s.device.get());
      return nullptr;
    }
    words->texture->setName("norvi depth resolve words");
    // Attachment 0 receives the depth values and attachment 1 the words.
    const plume::RenderTexture* attachments[2] = {dest->texture.get(), words->texture.get()};
    dest->words_framebuffer = s.device->createFramebuffer({attachments, 2, nullptr});
    if (!dest->words_framebuffer) {
      Video::RetireLocked(std::move(words->texture));
      return nullptr;
    }
    if (plume::RenderCommandList* list = Video::CommandListLocked()) {
      TransitionTextureLocked(words.get(), RenderTextureLayout::COLOR_WRITE);
      list->discardTexture(words->texture.get());
    }
    dest->words = std::move(words);
  }
  MapDepthResolveLocked(fetch.BasePage(), dest);
  g_depth_epoch.fetch_add(1, std::memory_order_relaxed);
  ++dest->resolve_count;
  return dest;
}

// Draws the source's depth into dest, with the words when asked. It returns false before anything
// is drawn if a needed object is missing. After success, source and dest are readable while the
// words texture stays in its target layout.
bool ResolveDepth(HostSurface* source, HostTexture* dest, const ClearRect& r, int32_t x, int32_t y, bool words) {
  VideoState& s = State();
  plume::RenderCommandList* list = Video::CommandListLocked();
  if (list == nullptr || !source->texture || !dest->words_framebuffer || !dest->words) return false;
  const int ms = source->samples > 1 ? 1 : 0;
  const plume::RenderPipeline* pipeline = s.depth_resolve_pipelines[ms].get();
  if (pipeline == nullptr) return false;
  if (!words && s.depth_only_resolve_pipelines[ms]) pipeline = s.depth_only_resolve_pipelines[ms].get();
  // The depth-only pipeline is optional. Without it the full one writes the words anyway, so words
  // is turned back on to have the stencil view made for them.
  if (pipeline == s.depth_resolve_pipelines[ms].get()) words = true;
  // The source's depth and stencil views go into tables of their own, made
  // for this draw: the shared table holds float views only, and whatever
  // else it holds may be a target in another layout while this draws.
  auto depth_set = s.device->createDescriptorSet(TextureSetDesc(s));
  auto stencil_set = s.device->createDescriptorSet(TextureSetDesc(s));
  auto depth_desc = plume::RenderTextureViewDesc::Texture2D(static_cast<RenderFormat>(source->host_format));
  depth_desc.aspect = plume::RenderTextureViewAspect::DEPTH;
  auto depth_view = source->texture->createTextureView(depth_desc);
  if (!depth_set || !stencil_set || !depth_view) return false;
  if (!s.device->getCapabilities().descriptorIndexing) {
    plume::RenderTexture* null_stencil = nullptr;
    plume::RenderTextureView* null_stencil_view = nullptr;
    if (!NullStencilLocked(null_stencil, null_stencil_view)) return false;
    FillTable(s, depth_set.get(), s.null_texture.get(), s.null_texture_view.get());
    FillTable(s, stencil_set.get(), null_stencil, null_stencil_view);
    // FillTable leaves entry 0 alone. The stencil table gets a placeholder there because the real
    // view may not be made; the depth table's entry 0 is always written further down.
    stencil_set->setTexture(0, null_stencil, RenderTextureLayout::SHADER_READ, null_stencil_view);
  }
  std::unique_ptr<plume::RenderTextureView> stencil_view;
  if (quelm::norvi_gpu::Latched().depth_words_stencil && words) {
    auto stencil_desc = plume::RenderTextureViewDesc::Texture2D(RenderFormat::R8_UINT);
    stencil_desc.aspect = plume::RenderTextureViewAspect::STENCIL;
    // A failed stencil view does not stop the draw; param1 then tells the shader that there is no
    // stencil to read.
    stencil_view = source->texture->createTextureView(stencil_desc);
  }
  static const uint32_t label = gpu_profile::Label("depth resolves");
  gpu_profile::Mark(s, label);
  TransitionSurfaceLocked(source, RenderTextureLayout::SHADER_READ);
  TransitionTextureLocked(dest, RenderTextureLayout::COLOR_WRITE);
  TransitionTextureLocked(dest->words.get(), RenderTextureLayout::COLOR_WRITE);
  depth_set->setTexture(0, source->texture.get(), RenderTextureLayout::SHADER_READ, depth_view.get());
  if (stencil_view) stencil_set->setTexture(0, source->texture.get(), RenderTextureLayout::SHADER_READ, stencil_view.get());
  list->setFramebuffer(dest->words_framebuffer.get());
  list->setViewports({0, 0, static_cast<float>(dest->scaled_width), static_cast<float>(dest->scaled_height), 0, 1});
  const RenderScale sc = source->scale;
  const int32_t x0 = static_cast<int32_t>(r.x1), y0 = static_cast<int32_t>(r.y1), x1 = static_cast<int32_t>(r.x2), y1 = static_cast<int32_t>(r.y2);
  // The source rectangle is moved to the destination offset in guest pixels and then scaled. For a
  // source span of 100 to 300 and x at 10, the guest edges are 10 and 210, or 20 and 420 at a
  // scale of 2.
  plume::RenderRect scissor{ScaleCoord(x, sc), ScaleCoord(y, sc), ScaleCoord(x + x1 - x0, sc), ScaleCoord(y + y1 - y0, sc)};
  scissor.right = std::min(scissor.right, static_cast<int32_t>(dest->scaled_width));
  scissor.bottom = std::min(scissor.bottom, static_cast<int32_t>(dest->scaled_height));
  list->setScissors(scissor);
  list->setGraphicsPipelineLayout(s.utility_layout.get());
  list->setPipeline(pipeline);
  list->setGraphicsDescriptorSet(depth_set.get(), 0);
  list->setGraphicsDescriptorSet(s.sampler_set.get(), 1);
  list->setGraphicsDescriptorSet(stencil_set.get(), 2);
  UtilityPush push{};
  push.scale[0] = push.scale[1] = 1.0f;
  // The distance from a destination pixel back to its source pixel. In the same example it is 200
  // - 20 = 180.
  push.translate[0] = static_cast<float>(ScaleCoord(x0, sc) - ScaleCoord(x, sc));
  push.translate[1] = static_cast<float>(ScaleCoord(y0, sc) - ScaleCoord(y, sc));
  push.textureIndex = 0;
  push.samplerIndex = 0;
  push.param0 = (source->format_word & 0x3F) == 23 ? 1.0f : 0.0f;
  push.param1 = stencil_view ? 1.0f : 0.0f;
  list->setGraphicsPushConstants(0, &push, 0, sizeof(push));
  list->drawInstanced(3, 1, 0, 0);
  // The framebuffer is released first, because dest must not leave its target layout while still
  // bound as an attachment.
  list->setFramebuffer(nullptr);
  TransitionTextureLocked(dest, RenderTextureLayout::SHADER_READ);
  // The recorded draw uses these views and tables after this function returns, so they are retired
  // instead of being destroyed with their locals.
  Video::RetireLocked(std::move(depth_view));
  if (stencil_view) Video::RetireLocked(std::move(stencil_view));
  Video::RetireLocked(std::move(depth_set));
  Video::RetireLocked(std::move(stencil_set));
  // This draw changed what the draw path had bound.
  g_bound.framebuffer = nullptr;
  g_bound.pipeline = nullptr;
  g_bound.layout_bound = false;
  quelm::norvi_gpu::CountDrawnResolve();
  return true;
}

// Brings the words up to date after a lazy resolve left them out. Setting words_wanted also makes
// later resolves draw them at once, so the catch-up is not needed each time.
void EnsureDepthWordsLocked(HostTexture& dest) {
  if (!quelm::norvi_gpu::Latched().depth_words_lazy) return;
  dest.words_wanted = true;
  if (dest.words_current) return;
  HostSurface* source = SurfaceByGenerationLocked(dest.source_generation);
  // An equal write count means the surface still holds what was resolved; otherwise the words
  // would come from a newer picture than the depth beside them.
  if (source && source->write_count == dest.source_write_count) {
    const ClearRect r{static_cast<uint32_t>(dest.source_rect[0]), static_cast<uint32_t>(dest.source_rect[1]), static_cast<uint32_t>(dest.source_rect[2]),
                      static_cast<uint32_t>(dest.source_rect[3])};
    // Depth is drawn again along with the words, from an unchanged source, so the stored signature
    // stays valid.
    if (ResolveDepth(source, &dest, r, dest.dest_offset[0], dest.dest_offset[1], true)) {
      dest.words_current = true;
      return;
    }
  }
  // The source is gone or was written since: the words stay as they were.
  quelm::norvi_gpu::CountLazyWords(2);
}

// The resolve comes before the clear, which would wipe out what it reads. The clear depends only
// on its flags and a usable source: it also runs with no destination, or when the resolve was
// skipped, clipped away or failed.
void ResolveStateLocked(const uint8_t* image, uint32_t flags, const ClearRect* rect, uint32_t dest_address, const uint8_t* fetch, int32_t x, int32_t y,
                        uint32_t level, uint32_t slice, const float* colour, float depth, uint32_t stencil) {
  VideoState& s = State();
  static const uint32_t label = gpu_profile::Label("resolves");
  gpu_profile::Mark(s, label);
  // ColourResolve uses the command list without testing it, so one has to be open from here on.
  if (!Video::EnsureCommandListLocked()) return;
  SyncBound();
  if (image == nullptr) return;
  const uint32_t which = flags & 7;
  // Values 0 to 3 pick a colour target and 4 the depth surface, from consecutive big-endian words;
  // 2 reads 8 bytes past the first. Values 5 to 7 give address 0.
  const uint32_t source_address = which <= 4 ? morvex::util::LoadBE32(image + kImageColorTargets + 4 * which) : 0;
  HostSurface* source = GetHostSurfaceLocked(source_address);
  if (source && dest_address != 0 && source->texture) {
    // A depth surface found in a colour slot takes the depth path as well.
    if (which == 4 || source->depth) {
      DepthResolve(source, dest_address, fetch, rect, x, y, level, slice);
    } else if (HostTexture* dest = GetResolveTextureLocked(dest_address, static_cast<RenderFormat>(source->host_format), source->scale, fetch)) {
      uint32_t layer = slice, z = 0;
      // Here the slices lie along z inside a single layer, so slice 5 becomes layer 0 and z 5.
      // Otherwise the slice is the array layer.
      if (dest->kind == 2 && !dest->array) {
        layer = 0;
        z = slice;
      }
      const Clip c = ClipResolve(*source, *dest, rect, x, y, level);
      // A level past the last one would give a subresource index that belongs to the next layer.
      if (!Empty(c.src) && level < dest->levels + dest->extra_mips) {
        const uint64_t signature = ResolveSignature(source, AsClearRect(c.src), c.x, c.y, level, slice);
        if (quelm::norvi_gpu::Latched().resolve_skip && signature == dest->resolve_signature) {
          quelm::norvi_gpu::CountSkippedResolve(false);
        } else {
          // A destination keeps one signature for all its levels and slices, so resolving two
          // levels in turn copies both every time.
          dest->resolve_signature = signature;
          g_bound.framebuffer = nullptr;
          ColourResolve(source, dest, c, level, layer, z);
        }
      }
      // This also covers the cases where nothing was copied: a new destination comes from
      // ResolveTarget in its target layout and must still end up sampleable.
      TransitionTextureLocked(dest, RenderTextureLayout::SHADER_READ);
    }
  }
  if ((flags & (kResolveClearColor | kResolveClearDepth)) != 0 && source && source->texture) {
    ClearAfter(source, flags, rect, colour, depth, stencil);
  }
}

}  // namespace norvi::gpu
