// Samplers from fetch constants: the description, the 64-bit code that names it, the memo and the slot table.
#include "gpu/render/samplers.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "gpu/backend/video_state.h"
#include "gpu/render/graphics_options.h"
#include "rex/logging.h"

namespace norvi::gpu {
namespace {

using plume::RenderTextureAddressMode;

// Fetch words read here (host order):
//   w0 bits 10-12, 13-15, 16-18: address modes u, v, w
//   w3 bits 19-20 magnification, 21-22 minification, 23-24 mip filter,
//      25-27 anisotropy (2..5: 1 << (v - 1))
//   w4 bits 2-5 minimum mip, 6-9 maximum mip, 12-21 LOD bias (signed, / 32)
//   w5 bits 0-1 border colour
RenderTextureAddressMode AddressMode(uint32_t guest) {
  // Masked to three bits, so the table covers every guest value and callers can pass the word
  // shifted down without clearing the bits above the field.
  static constexpr RenderTextureAddressMode kModes[8] = {
      RenderTextureAddressMode::WRAP,        RenderTextureAddressMode::MIRROR, RenderTextureAddressMode::CLAMP,  RenderTextureAddressMode::MIRROR_ONCE,
      RenderTextureAddressMode::CLAMP,       RenderTextureAddressMode::MIRROR_ONCE, RenderTextureAddressMode::BORDER, RenderTextureAddressMode::BORDER,
  };
  return kModes[guest & 7];
}

// Every field of the description, so equal codes are equal samplers.
uint64_t SamplerCode(const plume::RenderSamplerDesc& d, RenderScale scale) {
  // The bit pattern of a float, so a signed or fractional bias can be packed without conversion.
  const auto bits = [](float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return uint64_t{u};
  };
  // Each field has its own bit range, starting with three bits per address mode. A new field needs
  // free bits here, or two different samplers would share one slot.
  uint64_t c = uint64_t(d.addressU) | uint64_t(d.addressV) << 3 | uint64_t(d.addressW) << 6;
  c |= uint64_t(d.minFilter) << 9 | uint64_t(d.magFilter) << 10 | uint64_t(d.mipmapMode) << 11;
  c |= uint64_t(d.anisotropyEnabled) << 12 | uint64_t(d.maxAnisotropy & 31) << 13;
  // The scale is part of the code because the LOD limits below lose precision: a maximum LOD of
  // log2(1.5) = 0.585 is stored as 2 quarter steps, and the scale tells it from other factors that
  // round the same way.
  c |= uint64_t(d.borderColor) << 18 | uint64_t(scale & 7) << 20;
  // LOD range: whole mip levels (0..15) or log2 of the scale (< 4); bias in
  // 1/32 steps of a signed 10-bit number.
  c |= (uint64_t(d.minLOD * 4.0f) & 0xFF) << 23 | (uint64_t(d.maxLOD * 4.0f) & 0xFF) << 31;
  // Dropping 13 low mantissa bits loses nothing: a bias is a 10-bit integer over 32, which fits in
  // the 10 mantissa bits that stay.
  c |= (bits(d.mipLODBias) >> 13) << 39;
  return c;
}

// The fetch words the description reads, plus the scale and the anisotropy option, with the slot
// they led to. If SamplerDescription starts to read another word, it must be added here and to the
// comparison.
struct Memo {
  bool valid = false;
  uint32_t w0 = 0, w3 = 0, w4 = 0, w5 = 0, scale = 0, anisotropy = 0, slot = 0;
};

// `slots` maps a sampler code to its table slot, and `samplers` owns the objects those slots refer
// to, so both are filled and cleared together.
struct Unit {
  std::unordered_map<uint64_t, uint32_t> slots;
  std::vector<std::unique_ptr<plume::RenderSampler>> samplers;
  Memo memo[256];
};

// Kept to the end of the process; the samplers go at the device's teardown.
Unit& U() {
  static Unit* unit = new Unit;
  return *unit;
}

// Not reset at teardown, so the warning is logged once per process.
std::atomic<bool> g_full_warned{false};

}  // namespace

plume::RenderSamplerDesc SamplerDescription(const TextureFetch& f, RenderScale scale, uint32_t option) {
  const uint32_t w0 = f.w[0], w3 = f.w[3], w4 = f.w[4], w5 = f.w[5];
  plume::RenderSamplerDesc d;
  d.addressU = AddressMode(w0 >> 10);
  d.addressV = AddressMode(w0 >> 13);
  d.addressW = AddressMode(w0 >> 16);
  d.minFilter = ((w3 >> 21) & 3) != 0 ? plume::RenderFilter::LINEAR : plume::RenderFilter::NEAREST;
  d.magFilter = ((w3 >> 19) & 3) != 0 ? plume::RenderFilter::LINEAR : plume::RenderFilter::NEAREST;
  const uint32_t mip_filter = (w3 >> 23) & 3;
  d.mipmapMode = mip_filter != 0 ? plume::RenderMipmapMode::LINEAR : plume::RenderMipmapMode::NEAREST;
  // Values 2 to 5 give 2, 4, 8 and 16 samples; the others turn anisotropy off.
  const uint32_t v = (w3 >> 25) & 7;
  d.anisotropyEnabled = v >= 2 && v <= 5;
  d.maxAnisotropy = d.anisotropyEnabled ? 1u << (v - 1) : 1u;
  const uint32_t min_mip = (w4 >> 2) & 0xF, max_mip = (w4 >> 6) & 0xF;
  // The option raises anisotropy only where both filters are linear and there is a mip range to
  // sample. A guest value at or above the option is kept.
  if (mip_filter != 2 && scale == 0 && d.maxAnisotropy < option && d.minFilter == plume::RenderFilter::LINEAR &&
      d.magFilter == plume::RenderFilter::LINEAR && min_mip < max_mip) {
    d.anisotropyEnabled = true;
    d.maxAnisotropy = option;
  }
  // Shifting the 10-bit field to the top and back extends its sign: 0x3E0 becomes -32, a bias of
  // -1.0, and 0x020 becomes +1.0.
  const int32_t bias = static_cast<int32_t>(((w4 >> 12) & 0x3FF) << 22) >> 22;
  d.mipLODBias = static_cast<float>(bias) / 32.0f;
  d.minLOD = static_cast<float>(min_mip);
  // Mip filter 2 pins the range to the minimum mip, so a single level is sampled.
  d.maxLOD = static_cast<float>(mip_filter == 2 ? min_mip : max_mip);
  switch (w5 & 3) {
    case 0: d.borderColor = plume::RenderBorderColor::TRANSPARENT_BLACK; break;
    case 1: d.borderColor = plume::RenderBorderColor::OPAQUE_WHITE; break;
    default: d.borderColor = plume::RenderBorderColor::OPAQUE_BLACK; break;
  }
  // Above 1:1 the extra levels of scaled resolves stand for level 0.
  const double factor = ScaleFactor(scale);
  // This replaces the guest's LOD range, so it has to come after the assignments above. With a
  // factor of 2 the maximum LOD is 1, with a factor of 4 it is 2; nearest minification stays on
  // level 0.
  if (factor > 1.0) {
    d.minLOD = 0.0f;
    if (d.minFilter == plume::RenderFilter::NEAREST) {
      d.maxLOD = 0.0f;
    } else {
      d.maxLOD = static_cast<float>(std::log2(factor));
      d.mipmapMode = plume::RenderMipmapMode::LINEAR;
    }
  }
  return d;
}

uint32_t SamplerSlotLocked(const TextureFetch& f, RenderScale scale) {
  Unit& u = U();
  const uint32_t w0 = f.w[0], w3 = f.w[3], w4 = f.w[4], w5 = f.w[5];
  const uint32_t option = MinAnisotropy();
  // The top 8 bits of the mix pick one of 256 memo entries. Two fetches that share an entry
  // overwrite each other, which costs a new lookup but cannot return a wrong slot, as the words
  // are compared in full.
  Memo& m = u.memo[((w3 * 0x85EBCA6Bu) ^ (w4 * 0xC2B2AE35u) ^ (w0 * 0x9E3779B1u) ^ (scale * 0x27D4EB2Fu) ^ w5) >> 24];
  if (m.valid && m.scale == scale && m.anisotropy == option && m.w0 == w0 && m.w3 == w3 && m.w4 == w4 && m.w5 == w5) return m.slot;
  const plume::RenderSamplerDesc desc = SamplerDescription(f, scale, option);
  const uint64_t code = SamplerCode(desc, scale);
  uint32_t slot = 0;
  // Different fetch words can give the same description, so a memo miss may still find an existing
  // sampler here.
  if (auto it = u.slots.find(code); it != u.slots.end()) {
    slot = it->second;
  } else {
    VideoState& s = State();
    uint32_t free = 0;
    // The search starts at 2, which leaves 0 free to mean that no slot was found and to serve as
    // the fallback.
    for (uint32_t i = 2; i < s.sampler_table_size; ++i) {
      if (!s.sampler_slots_used.Test(i)) {
        free = i;
        break;
      }
    }
    if (free == 0) {
      if (!g_full_warned.exchange(true)) REX_WARN(rex::LogGpu(), "Sampler table full; falling back to linear clamp");
      return 0;
    }
    std::unique_ptr<plume::RenderSampler> sampler = s.device ? s.device->createSampler(desc) : nullptr;
    // Both failure returns skip the memo and the map, so the next call with the same fetch tries
    // again.
    if (!sampler) return 0;
    s.sampler_slots_used.Set(free);
    if (s.sampler_set) s.sampler_set->setSampler(free, sampler.get());
    u.samplers.push_back(std::move(sampler));
    u.slots.emplace(code, free);
    slot = free;
  }
  m = {true, w0, w3, w4, w5, scale, option, slot};
  return slot;
}

// The memo has to go with the samplers: a hit returns its slot without a look at the map and would
// name a destroyed sampler.
void DropSamplersLocked() {
  Unit& u = U();
  u.samplers.clear();
  u.slots.clear();
  for (Memo& m : u.memo) m = {};
}

}  // namespace norvi::gpu
