// Texture and sampler words of a draw: the default words and each sampled fetch slot's bind.
#include "gpu/render/draw_textures.h"

#include <cstring>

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
  if (reusable) *reusable = quelm::norvi_gpu::Latched().cpu_memos != 0;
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
    e = BindEffects{};
    const TextureBinding b = BindTextureLocked(object, fetch, &e);
    uint32_t word = b.slot | static_cast<uint32_t>(b.scale) << 26;
    if (b.array) {
      word |= 0x80000000u;
      if ((fetch.w[4] & 3) != 0) word |= 0x40000000u;
      if (((fetch.w[0] >> 16) & 7) == 0) word |= 0x20000000u;
    }
    const uint32_t array = b.kind == 2 ? 1 : b.kind == 3 ? 2 : 0;
    words[array * 32 + i] = word;
    words[96 + i] = SamplerSlotLocked(fetch, b.mip_scale);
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
