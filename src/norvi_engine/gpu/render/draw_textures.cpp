// Texture and sampler words of a draw: the default words and each sampled fetch slot's bind.
#include "gpu/render/draw_textures.h"

#include <cstring>

#include "gpu/guest/guest_memory.h"
#include "gpu/render/draw_targets.h"
#include "gpu/render/samplers.h"
#include "gpu/render/surfaces.h"
#include "gpu/stats/stats_report.h"
#include "gpu/tuning.h"
#include "rex/cvar.h"
#include "util/byte_order.h"

REX_DECLARE_FLAG_BOOL(quelm_norvi_texture_defaults_copy);

namespace norvi::gpu {

namespace {

constexpr uint32_t kImageFetchConstants = 1152;
constexpr uint32_t kImageTextureObjects = 12720;
constexpr uint32_t kStages = 26;

const Targets* g_current_targets = nullptr;

// Texture slot memo: the words and effects of a fetch slot's last bind,
// taken again while nothing the bind read can have changed: the texture
// frame (content checks are once a frame), the texture and depth epochs
// (textures made, retired or remapped; depth resolves), the device's
// fetch words and the object's header words.
struct SlotMemo {
  uint32_t object = 0;  // 0: empty
  uint32_t fetch[6] = {};
  uint8_t header[24] = {};  // the object's words at +28
  uint32_t array = 0;       // which 32-word array the texture word goes to
  uint64_t frame = 0, epoch = 0, depth_epoch = 0;
  BindEffects effects;
  uint32_t texture_word = 0, sampler_word = 0;
};
SlotMemo g_texture_slot_memo[512];

uint32_t SlotMemoIndex(uint32_t object, const TextureFetch& f) {
  return ((f.w[1] ^ f.w[0] * 0x85EBCA6Bu ^ object) * 0x9E3779B1u) >> 23;
}

// The object's header words, null when guest memory does not hold them.
const uint8_t* HeaderWords(uint32_t object) {
  return object <= 0xFFFFFFFFu - 28 ? guest::Memory().Translate(object + 28, 24) : nullptr;
}

// A handed-over surface sampled while it is also drawn to must be bound
// afresh (its layout goes back and forth).
bool IsTarget(const HostSurface* s, const Targets* targets) {
  if (s == nullptr || targets == nullptr) return false;
  for (uint32_t i = 0; i < targets->count && i < 4; ++i) {
    if (targets->colour[i] == s) return true;
  }
  return targets->depth == s;
}

// Kind-0 textures read slot 0, kind 1 slot 1, kind 2 slot 2 (the null
// textures); samplers slot 0.
const uint32_t* DefaultWords() {
  static const auto* words = [] {
    auto* w = new uint32_t[128];
    for (uint32_t i = 0; i < 128; ++i) w[i] = i < 32 ? 0 : i < 64 ? 1 : i < 96 ? 2 : 0;
    return w;
  }();
  return words;
}

}  // namespace

const Targets* CurrentTargetsLocked() { return g_current_targets; }

void FillTextures(const uint8_t* image, uint32_t fetch_mask, SharedConstants& shared, BindEffects* effects, bool* reusable,
                  const Targets* targets) {
  static const bool defaults_copy = quelm_norvi_texture_defaults_copy();
  uint32_t words[128];
  if (defaults_copy) {
    std::memcpy(words, DefaultWords(), sizeof words);
  } else {
    for (uint32_t i = 0; i < 128; ++i) words[i] = i < 32 ? 0 : i < 64 ? 1 : i < 96 ? 2 : 0;
  }
  const bool memos = quelm::norvi_gpu::Latched().cpu_memos != 0;
  if (reusable) *reusable = memos;
  g_current_targets = targets;
  // Higher bits would read the words past the texture objects.
  fetch_mask &= (1u << kStages) - 1;
  for (uint32_t i = 0; i < kStages; ++i) {
    if ((fetch_mask >> i & 1) == 0) continue;
    d3d::TextureFetchConstant constant;
    std::memcpy(constant.bytes, image + kImageFetchConstants + 24 * i, 24);
    const TextureFetch fetch = TextureFetch::FromGuest(constant);
    const uint32_t object = morvex::util::LoadBE32(image + kImageTextureObjects + 4 * i);
    BindEffects scratch;
    BindEffects& e = effects ? effects[i] : scratch;
    const uint8_t* header = memos && object != 0 ? HeaderWords(object) : nullptr;
    SlotMemo* memo = header ? &g_texture_slot_memo[SlotMemoIndex(object, fetch)] : nullptr;
    // The epochs as they are now: a bind of an earlier slot may have moved them.
    if (memo && memo->object == object && memo->frame == g_texture_frame.load(std::memory_order_relaxed) &&
        memo->epoch == g_texture_epoch.load(std::memory_order_relaxed) && memo->depth_epoch == g_depth_epoch.load(std::memory_order_relaxed) &&
        std::memcmp(memo->fetch, fetch.w, sizeof fetch.w) == 0 && std::memcmp(memo->header, header, 24) == 0 &&
        !IsTarget(memo->effects.surface, targets)) {
      ApplyBindEffectsLocked(memo->effects);
      e = memo->effects;
      words[memo->array * 32 + i] = memo->texture_word;
      words[96 + i] = memo->sampler_word;
      continue;
    }
    if (memos && object != 0 && reusable) *reusable = false;
    e = BindEffects{};
    const TextureBinding b = BindTextureLocked(object, fetch, &e);
    uint32_t word = b.slot | static_cast<uint32_t>(b.scale) << 26;
    if (b.array) {
      word |= 0x80000000u;
      if ((fetch.w[4] & 3) != 0) word |= 0x40000000u;
      if (((fetch.w[0] >> 16) & 7) == 0) word |= 0x20000000u;
    }
    const uint32_t array = b.kind == 2 ? 1 : b.kind == 3 ? 2 : 0;
    const uint32_t sampler = SamplerSlotLocked(fetch, b.mip_scale);
    words[array * 32 + i] = word;
    words[96 + i] = sampler;
    if (memo) {
      // The bind may have made or retired textures: the epochs after it.
      memo->object = object;
      std::memcpy(memo->fetch, fetch.w, sizeof fetch.w);
      std::memcpy(memo->header, header, 24);
      memo->array = array;
      memo->frame = g_texture_frame.load(std::memory_order_relaxed);
      memo->epoch = g_texture_epoch.load(std::memory_order_relaxed);
      memo->depth_epoch = g_depth_epoch.load(std::memory_order_relaxed);
      memo->effects = e;
      memo->texture_word = word;
      memo->sampler_word = sampler;
    }
  }
  g_current_targets = nullptr;
  std::memcpy(shared.bytes, words, sizeof words);
}

void ApplyBindEffectsLocked(const BindEffects& e) {
  if (e.texture) TransitionTextureLocked(e.texture, plume::RenderTextureLayout::SHADER_READ);
  if (e.surface) TransitionSurfaceLocked(e.surface, plume::RenderTextureLayout::SHADER_READ);
  if (e.depth_float) quelm::norvi_gpu::CountDepthFloatSampled();
  if (e.depth_words) quelm::norvi_gpu::CountDepthWords(true);
}

}  // namespace norvi::gpu
