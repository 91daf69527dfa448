// Scan-out and output gamma: fit, fitted draw, the game's ramp and the diagnostic view.
#include "gpu/backend/scanout.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "gpu/backend/builtin_shaders.h"
#include "gpu/backend/present_keys.h"
#include "gpu/backend/render_interface.h"
#include "gpu/render/textures.h"
#include "rex/logging.h"

namespace norvi::gpu {
namespace {

// Fits the game's image into the output rectangle and draws it there, corrected by a plain gamma
// or by the game's own ramp. A ramp travels in three steps: NoteGameGamma stores it under a mutex,
// PrepareGameGammaLocked copies it into a 256x1 texture and publishes the slot in `word`, and
// RecordScanOut hands that word to the shader through ScanOutPush. PrepareGameGammaLocked
// therefore has to run before RecordScanOut for a ramp to show in that draw. The fit and push
// calculations keep no state of their own.
constexpr uint32_t kShaderRead = static_cast<uint32_t>(plume::RenderTextureLayout::SHADER_READ);

// Vulkan objects whose creation failed come back without a handle; other
// backends (the tests' recording one) have no handles to check.
bool OnVulkan(plume::RenderDevice* device) { return plume::VulkanNativeDevice(device) != VK_NULL_HANDLE; }

struct ScanOutObjects {
  // The last fit logged.
  uint32_t logged[4] = {};
};
ScanOutObjects g_scanout;  // [render]

// The mutex covers only the hand-over of `ramp` and `generation`; the [render] members are used
// without it, so they must stay on the render side. `ramp` holds 256 red, then 256 green, then 256
// blue entries of 10 bits each.
struct GameGamma {
  std::mutex mutex;
  uint16_t ramp[768] = {};       // guarded by mutex
  // Zero means no ramp has been noted yet; each changed ramp adds one.
  uint32_t generation = 0;       // guarded by mutex
  uint32_t logged_generation = 0;  // [render]
  plume::RenderDevice* device = nullptr;  // [render]
  std::unique_ptr<plume::RenderTexture> texture;  // [render]
  std::unique_ptr<plume::RenderTextureView> view;  // [render]
  int32_t slot = -1;  // [render]
  // Zero tells ScanOutPush's shader data that there is no ramp; recomputed on each
  // PrepareGameGammaLocked call.
  uint32_t word = 0;  // [render]
};
GameGamma& Gamma() {
  static GameGamma g;
  return g;
}

// IEEE half from a float in [0, 1] (the ramp's values), rounded to nearest.
uint16_t HalfFromUnit(float v) {
  // Written as a negated comparison so that NaN also becomes 0.
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return 0x3C00;
  int e = 0;
  const float m = std::frexp(v, &e);  // v = m * 2^e, m in [0.5, 1)
  // frexp's mantissa starts at 0.5 and a half's at 1, hence the -1; 15 is the half format's
  // exponent bias. For v = 0.25, m = 0.5 and e = -1, so he = 13, the mantissa is 0 and the result
  // is 0x3400.
  int he = e - 1 + 15;
  if (he <= 0) {
    // Subnormal half: v / 2^-24.
    return static_cast<uint16_t>(std::lround(std::ldexp(v, 24)));
  }
  uint32_t mant = static_cast<uint32_t>(std::lround((m * 2.0f - 1.0f) * 1024.0f));
  // Rounding can fill the mantissa completely, which carries into the exponent: 0.9999 gives he =
  // 14 and mant = 1024, and so ends as 0x3C00, which is 1.0.
  if (mant == 1024) {
    mant = 0;
    he += 1;
  }
  return static_cast<uint16_t>((he << 10) | mant);
}

}  // namespace

// A zero shown size means the full texture size; each axis is decided on its own.
void ShownSize(const PresentImage& image, uint32_t* w, uint32_t* h) {
  *w = image.shown_width ? image.shown_width : image.width;
  *h = image.shown_height ? image.shown_height : image.height;
}

// W and H are the output, w and h the image. Without fill_crop the whole image is kept and bars
// fill the rest: 1024x768 on 1920x1080 becomes 1440x1080 at x = 240. With it, a wide image may
// lose some of its sides first.
ScanOutFit ComputeScanOutFit(uint32_t W, uint32_t H, uint32_t w, uint32_t h, bool fill_crop) {
  ScanOutFit f;
  // An empty output or image has no aspect ratio; returning the plain output size avoids dividing
  // by zero.
  if (W == 0 || H == 0 || w == 0 || h == 0) {
    f.width = static_cast<float>(W);
    f.height = static_cast<float>(H);
  } else if (!fill_crop) {
    // The products of two 32-bit sizes can exceed 32 bits.
    const uint64_t W64 = W, H64 = H, w64 = w, h64 = h;
    if (h64 * W64 > w64 * H64) {
      // Adding half the divisor rounds to nearest. The branch condition keeps the result at or
      // below W, so the unsigned subtraction below cannot wrap.
      const uint64_t width = (w64 * H64 + h64 / 2) / h64;
      f.x = static_cast<float>((W64 - width) / 2);
      f.width = static_cast<float>(width);
      f.height = static_cast<float>(H);
    } else {
      const uint64_t height = (h64 * W64 + w64 / 2) / w64;
      f.y = static_cast<float>((H64 - height) / 2);
      f.width = static_cast<float>(W);
      f.height = static_cast<float>(height);
    }
  } else {
    const float a_out = static_cast<float>(W) / static_cast<float>(H);
    float a_img = static_cast<float>(w) / static_cast<float>(h);
    if (a_img > a_out) {
      // At least 85% of the width stays visible. A 16:9 image on 1600x1200 would need 0.75, gets
      // 0.85, and is still too wide at about 1.51:1, so it is drawn about 1059 high with bars
      // above and below. Only width is ever cropped; a narrower image gets bars at the sides.
      f.crop = std::max(a_out / a_img, 0.85f);
      a_img *= f.crop;
    }
    if (a_img > a_out) {
      f.width = static_cast<float>(W);
      f.height = static_cast<float>(W) / a_img;
    } else {
      f.height = static_cast<float>(H);
      f.width = a_img * static_cast<float>(H);
    }
    f.x = (static_cast<float>(W) - f.width) * 0.5f;
    f.y = (static_cast<float>(H) - f.height) * 0.5f;
  }
  // The casts drop fractions, so in the crop case the scissor can differ from the viewport by part
  // of a pixel.
  f.scissor.left = static_cast<int32_t>(f.x);
  f.scissor.top = static_cast<int32_t>(f.y);
  f.scissor.right = static_cast<int32_t>(f.x + f.width);
  f.scissor.bottom = static_cast<int32_t>(f.y + f.height);
  return f;
}

bool ScanOutShowsBars(const ScanOutFit& f, uint32_t W, uint32_t H) {
  return f.x > 0 || f.y > 0 || f.x + f.width < static_cast<float>(W) || f.y + f.height < static_cast<float>(H);
}

// Scale and translate select the part of the texture to sample: the shown area, narrowed evenly
// from both sides by the crop. With the full texture shown and a crop of 0.85, the horizontal
// scale is 0.85 and the offset 0.075, covering 0.075 to 0.925.
UtilityPush ScanOutPush(const VideoState& state, const PresentImage& image, const ScanOutFit& fit, uint32_t ramp_word) {
  uint32_t w = 0, h = 0;
  ShownSize(image, &w, &h);
  const float sx = image.width ? static_cast<float>(w) / static_cast<float>(image.width) : 1.0f;
  const float sy = image.height ? static_cast<float>(h) / static_cast<float>(image.height) : 1.0f;
  UtilityPush p{};
  p.scale[0] = sx * fit.crop;
  p.scale[1] = sy;
  p.translate[0] = 0.5f * (1.0f - fit.crop) * sx;
  p.translate[1] = 0.0f;
  p.textureIndex = static_cast<uint32_t>(image.slot);
  p.samplerIndex = 0;
  // An image with its own positive gamma overrides the default and also switches the ramp off
  // below.
  p.param0 = image.gamma > 0.0f ? image.gamma : state.default_gamma;
  // The shader reads param1's bits as the ramp's slot.
  const uint32_t word = image.gamma > 0.0f ? 0u : ramp_word;
  std::memcpy(&p.param1, &word, sizeof(word));
  return p;
}

namespace detail {

void ResetScanOutForTesting() { std::memset(g_scanout.logged, 0, sizeof(g_scanout.logged)); }

}  // namespace detail

// Needs an open command list and does nothing without one. The layout is tracked through the
// image's pointer, so the transition is also seen by whoever owns that layout value.
void RecordScanOut(VideoState& s, const PresentImage& image, uint32_t W, uint32_t H) {
  plume::RenderCommandList* list = s.list;
  if (!list || !s.list_open) return;
  if (image.layout && *image.layout != kShaderRead) {
    list->barriers(plume::RenderBarrierStage::GRAPHICS, {image.texture, plume::RenderTextureLayout::SHADER_READ});
    *image.layout = kShaderRead;
  }
  uint32_t w = 0, h = 0;
  ShownSize(image, &w, &h);
  const bool fill_crop = morvex_fill_crop();
  const ScanOutFit fit = ComputeScanOutFit(W, H, w, h, fill_crop);
  const uint32_t sizes[4] = {W, H, w, h};
  // Logs only when one of the four sizes changes, not on each frame.
  if (std::memcmp(sizes, g_scanout.logged, sizeof(sizes)) != 0) {
    std::memcpy(g_scanout.logged, sizes, sizeof(sizes));
    REX_INFO(rex::LogGpu(), "Output {}x{}: the game's {}x{} image shown at {}x{} from ({}, {}) (morvex_fill_crop {})", W, H, w, h,
             static_cast<uint32_t>(fit.width), static_cast<uint32_t>(fit.height), static_cast<uint32_t>(fit.x),
             static_cast<uint32_t>(fit.y), fill_crop ? "on" : "off");
  }
  plume::RenderPipeline* pipeline = s.present_pipeline.get();
  if (!pipeline) return;
  list->setViewports({fit.x, fit.y, fit.width, fit.height, 0.0f, 1.0f});
  list->setScissors(fit.scissor);
  list->setGraphicsPipelineLayout(s.utility_layout.get());
  list->setPipeline(pipeline);
  list->setGraphicsDescriptorSet(s.texture_set.get(), 0);
  list->setGraphicsDescriptorSet(s.sampler_set.get(), 1);
  // The utility layout's third set is the texture table again.
  list->setGraphicsDescriptorSet(s.texture_set.get(), 2);
  const UtilityPush push = ScanOutPush(s, image, fit, GameGammaWordLocked());
  list->setGraphicsPushConstants(0, &push, 0, sizeof(push));
  list->drawInstanced(3, 1, 0, 0);
}

// Expects 768 big-endian 16-bit values (1536 bytes) and keeps the top 10 bits of each: bytes FF C0
// become 1023.
void NoteGameGamma(const uint8_t* ramp) {
  if (ramp == nullptr || !quelm_norvi_game_gamma()) return;
  uint16_t values[768];
  for (int i = 0; i < 768; ++i) {
    const uint16_t be = static_cast<uint16_t>((ramp[2 * i] << 8) | ramp[2 * i + 1]);
    values[i] = static_cast<uint16_t>(be >> 6);
  }
  GameGamma& g = Gamma();
  std::lock_guard<std::mutex> lock(g.mutex);
  // The stored ramp starts as zeros, so the generation test lets a first ramp of all zeros count
  // as well.
  if (g.generation == 0 || std::memcmp(values, g.ramp, sizeof(values)) != 0) {
    std::memcpy(g.ramp, values, sizeof(values));
    g.generation += 1;
  }
}

// The copy and the returned generation are taken under one lock, so they belong together.
uint32_t GameGammaGeneration(uint16_t* out768) {
  GameGamma& g = Gamma();
  std::lock_guard<std::mutex> lock(g.mutex);
  if (out768) std::memcpy(out768, g.ramp, sizeof(g.ramp));
  return g.generation;
}

uint32_t GameGammaWordLocked() { return Gamma().word; }

// The word is cleared first and set last, so any early return leaves the next draw without a ramp.
// While a ramp is present it is uploaded on every call, even when its generation has not changed.
void PrepareGameGammaLocked(VideoState& s) {
  GameGamma& g = Gamma();
  g.word = 0;
  if (g.device != s.device.get()) {
    // Made for an earlier device (tests): let go without destruction.
    (void)g.view.release();
    (void)g.texture.release();
    g.slot = -1;
    g.device = s.device.get();
  }
  if (!quelm_norvi_game_gamma()) return;
  // Copied out so that NoteGameGamma is not held up while the upload is recorded.
  uint16_t ramp[768];
  uint32_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    std::memcpy(ramp, g.ramp, sizeof(ramp));
    generation = g.generation;
  }
  if (generation == 0) return;
  if (!Video::EnsureCommandListLocked()) return;
  // The members are filled only after every step has succeeded; a failure leaves `g.texture` null,
  // and the next call tries again.
  if (!g.texture) {
    auto texture = s.device->createTexture(plume::RenderTextureDesc::Texture2D(256, 1, 1, plume::RenderFormat::R16G16B16A16_FLOAT));
    if (!texture || (OnVulkan(s.device.get()) && !TextureCreated(texture.get()))) return;
    texture->setName("quelm game gamma ramp");
    auto view = texture->createTextureView(plume::RenderTextureViewDesc::Texture2D(plume::RenderFormat::R16G16B16A16_FLOAT));
    if (!view) return;
    const uint32_t slot = Video::AllocateTextureSlotLocked();
    if (slot == 0xFFFFFFFFu) return;
    Video::SetTextureSlotLocked(slot, texture.get(), view.get());
    g.texture = std::move(texture);
    g.view = std::move(view);
    g.slot = static_cast<int32_t>(slot);
    g.logged_generation = 0;
  }
  // Four half floats a texel: plume has no 32-bit float RGBA format.
  UploadRing::Allocation a = s.uploads[s.slot].Allocate(256 * 8, 512);
  if (a.host == nullptr) return;
  uint16_t* texels = reinterpret_cast<uint16_t*>(a.host);
  for (int i = 0; i < 256; ++i) {
    // Dividing by 1023 maps the 10-bit range onto exactly 0 to 1.
    texels[4 * i + 0] = HalfFromUnit(static_cast<float>(ramp[i]) / 1023.0f);
    texels[4 * i + 1] = HalfFromUnit(static_cast<float>(ramp[256 + i]) / 1023.0f);
    texels[4 * i + 2] = HalfFromUnit(static_cast<float>(ramp[512 + i]) / 1023.0f);
    texels[4 * i + 3] = 0x3C00;
  }
  // The copy needs the texture as a copy target; the second barrier makes it readable again before
  // the scan-out draw samples it.
  s.list->barriers(plume::RenderBarrierStage::COPY, {g.texture.get(), plume::RenderTextureLayout::COPY_DEST});
  s.list->copyTextureRegion(plume::RenderTextureCopyLocation::Subresource(g.texture.get()),
                            plume::RenderTextureCopyLocation::PlacedFootprint(a.buffer, plume::RenderFormat::R16G16B16A16_FLOAT, 256, 1,
                                                                              1, 256, a.offset));
  s.list->barriers(plume::RenderBarrierStage::GRAPHICS, {g.texture.get(), plume::RenderTextureLayout::SHADER_READ});
  if (generation != g.logged_generation) {
    REX_INFO(rex::LogCore(),
             "[norvi] game gamma ramp applied (quelm_norvi_game_gamma): [0]={}/{}/{} [64]={}/{}/{} [128]={}/{}/{} [255]={}/{}/{}",
             ramp[0], ramp[256], ramp[512], ramp[64], ramp[320], ramp[576], ramp[128], ramp[384], ramp[640], ramp[255], ramp[511],
             ramp[767]);
    g.logged_generation = generation;
  }
  g.word = static_cast<uint32_t>(g.slot);
}

// Swaps in the texture at a configured guest address for the frame, or returns the image unchanged
// if it cannot be used. The address is parsed as hex once, on the first call, so later changes to
// the setting have no effect.
PresentImage DiagTextureImageLocked(const PresentImage& image) {
  static const uint32_t address = [] {
    const std::string& text = quelm_norvi_diag_show_texture();
    return static_cast<uint32_t>(std::strtoull(text.c_str(), nullptr, 16));
  }();
  if (address == 0) return image;
  HostTexture* t = FindHostTextureLocked(address);
  // Only a flat two-dimensional texture can stand for the frame.
  if (t == nullptr || !t->texture || t->slot == ~0u || t->kind != 1 || t->array) return image;
  PresentImage diag;
  diag.texture = t->texture.get();
  // Points at the texture's own layout field, so a transition in RecordScanOut stays recorded
  // there.
  diag.layout = &t->layout;
  diag.slot = static_cast<int32_t>(t->slot);
  diag.width = t->scaled_width;
  diag.height = t->scaled_height;
  diag.gamma = static_cast<float>(quelm_norvi_diag_show_gamma());
  return diag;
}

}  // namespace norvi::gpu
