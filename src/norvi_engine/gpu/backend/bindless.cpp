// Bindless texture and sampler tables: creation, fixed entries, handing out and taking back entries, RGBA8 uploads.
#include "gpu/backend/bindless.h"

#include <algorithm>
#include <cstring>

#include "gpu/tuning.h"
#include "rex/logging.h"

namespace norvi::gpu {
namespace {
// Sizes and creates one texture table and one sampler table, fills their fixed entries, then hands
// out texture entries and records RGBA8 uploads. BuildBindlessTables has to run first, because it
// fixes the sizes and creates the two sets that BuildSamplers and BuildNullTexture write into.
// Texture entries 0 to 2 and sampler entries 0 and 1 are reserved. A texture entry is marked used
// when handed out, gets its descriptor in a separate call, and on release is only queued under the
// current s.slot.
plume::RenderDescriptorRange g_texture_range;
// The ranges live at namespace scope because the set descriptions point at them; a local range
// would dangle as soon as TextureSetDesc or SamplerSetDesc returned.
plume::RenderDescriptorRange g_sampler_range;

plume::RenderSamplerDesc ClampSampler(bool linear) {
  plume::RenderSamplerDesc d;
  d.minFilter = d.magFilter = linear ? plume::RenderFilter::LINEAR : plume::RenderFilter::NEAREST;
  d.mipmapMode = linear ? plume::RenderMipmapMode::LINEAR : plume::RenderMipmapMode::NEAREST;
  d.addressU = d.addressV = d.addressW = plume::RenderTextureAddressMode::CLAMP;
  d.mipLODBias = 0.0f;
  // Has no effect while anisotropyEnabled is false.
  d.maxAnisotropy = 16;
  d.anisotropyEnabled = false;
  d.comparisonEnabled = false;
  d.comparisonFunc = plume::RenderComparisonFunction::NEVER;
  d.borderColor = plume::RenderBorderColor::OPAQUE_BLACK;
  d.minLOD = 0.0f;
  // The largest finite float, so the sampler itself cuts off no mip level.
  d.maxLOD = 3.402823466e+38f;
  return d;
}
}  // namespace

void SizeBindlessTables(VideoState& s, uint32_t bound_times) {
  const plume::RenderDeviceCapabilities& caps = s.device->getCapabilities();
  const uint32_t times = std::max(1u, bound_times);
  // The stage limit is shared by all bindings of the table: 1000 sampled images bound 4 times give
  // 250 entries before the upper clamp. The lower bounds of 3 here and 2 for samplers keep room
  // for the reserved entries.
  s.texture_table_size = std::clamp(caps.maxPerStageSampledImages / times, 3u, kTextureDescriptorCount);
  s.sampler_table_size = std::clamp(caps.maxPerStageSamplers, 2u, kSamplerDescriptorCount);
  // Every stage reaches the whole draw layout: the texture table `times`
  // over, the sampler table and three constant buffers must fit the
  // stage's resource limit too, or no draw pipeline is valid.
  constexpr uint32_t kConstantBuffers = 3;
  const uint32_t limit = caps.maxPerStageResources;
  // A limit of 0 is taken as no limit given. The product is formed in 64 bits so it cannot wrap,
  // and the second test keeps the unsigned subtraction below from wrapping.
  if (limit != 0 && uint64_t{s.texture_table_size} * times + s.sampler_table_size + kConstantBuffers > limit &&
      limit > s.sampler_table_size + kConstantBuffers) {
    // With a limit of 1000, 100 samplers and 4 bindings this gives (1000 - 100 - 3) / 4 = 224
    // entries, and 224 * 4 + 103 = 999 fits.
    s.texture_table_size = std::max(3u, (limit - s.sampler_table_size - kConstantBuffers) / times);
  }
}

// The result points at g_texture_range, which the next call rewrites. Set creation and pipeline
// layouts both take their description from here, so their sizes agree as long as the table is not
// resized in between.
plume::RenderDescriptorSetDesc TextureSetDesc(const VideoState& s) {
  g_texture_range = {plume::RenderDescriptorRangeType::TEXTURE, s.texture_table_size, 0, nullptr};
  plume::RenderDescriptorSetDesc d;
  d.descriptorRanges = &g_texture_range;
  d.descriptorRangesCount = 1;
  d.lastRangeIsBoundless = true;
  d.boundlessRangeSize = s.texture_table_size;
  return d;
}

plume::RenderDescriptorSetDesc SamplerSetDesc(const VideoState& s) {
  g_sampler_range = {plume::RenderDescriptorRangeType::SAMPLER, s.sampler_table_size, 0, nullptr};
  plume::RenderDescriptorSetDesc d;
  d.descriptorRanges = &g_sampler_range;
  d.descriptorRangesCount = 1;
  d.lastRangeIsBoundless = true;
  d.boundlessRangeSize = s.sampler_table_size;
  return d;
}

bool BuildBindlessTables(VideoState& s) {
  // The draw layout binds the texture table four times (sets 0, 1, 2, 4).
  SizeBindlessTables(s, 4);
  // Logged only when the device's limits made a table smaller than its full size.
  if (s.texture_table_size < kTextureDescriptorCount || s.sampler_table_size < kSamplerDescriptorCount) {
    REX_INFO(rex::LogGpu(), "Bindless tables: {} textures and {} samplers (the device's descriptor limits)", s.texture_table_size,
             s.sampler_table_size);
  }
  s.texture_set = s.device->createDescriptorSet(TextureSetDesc(s));
  s.sampler_set = s.device->createDescriptorSet(SamplerSetDesc(s));
  if (!s.texture_set || !s.sampler_set) {
    REX_ERROR(rex::LogGpu(), "Bindless descriptor set creation failed");
    return false;
  }
  s.texture_slots_used.Reset(s.texture_table_size);
  // Only entry 0 is marked here; BuildNullTexture marks 1 and 2 once it has filled them.
  s.texture_slots_used.Set(0);
  // Counts handed-out entries only, so the reserved ones are left out.
  s.texture_slots_in_use = 0;
  s.sampler_slots_used.Reset(s.sampler_table_size);
  s.sampler_slots_used.Set(0);
  s.sampler_slots_used.Set(1);
  return true;
}

bool BuildSamplers(VideoState& s) {
  s.linear_clamp_sampler = s.device->createSampler(ClampSampler(true));
  s.point_clamp_sampler = s.device->createSampler(ClampSampler(false));
  if (s.linear_clamp_sampler && s.point_clamp_sampler) {
    // Entries not handed out yet name the linear sampler, so a table read
    // as a whole (without partially bound descriptors) is valid.
    for (uint32_t i = 2; i < s.sampler_table_size; ++i) s.sampler_set->setSampler(i, s.linear_clamp_sampler.get());
    // Entry 0 is linear and entry 1 is point; both were marked used in BuildBindlessTables.
    s.sampler_set->setSampler(0, s.linear_clamp_sampler.get());
    s.sampler_set->setSampler(1, s.point_clamp_sampler.get());
    return true;
  }
  REX_ERROR(rex::LogGpu(), "Sampler creation failed");
  return false;
}

// Points every texture entry at a valid 1x1 texture, so an index that was never handed out still
// names a real descriptor. Needs the texture set and its size from BuildBindlessTables.
bool BuildNullTexture(VideoState& s) {
  using plume::RenderFormat;
  using plume::RenderTextureDesc;
  using plume::RenderTextureViewDesc;
  s.null_texture = s.device->createTexture(RenderTextureDesc::Texture2D(1, 1, 1, RenderFormat::R8G8B8A8_UNORM));
  s.null_texture_3d = s.device->createTexture(RenderTextureDesc::Texture3D(1, 1, 1, 1, RenderFormat::R8G8B8A8_UNORM));
  RenderTextureDesc cube = RenderTextureDesc::Texture2D(1, 1, 1, RenderFormat::R8G8B8A8_UNORM, plume::RenderTextureFlag::CUBE);
  // A cube view needs six layers, one for each face.
  cube.arraySize = 6;
  s.null_texture_cube = s.device->createTexture(cube);
  if (!s.null_texture || !s.null_texture_3d || !s.null_texture_cube) {
    REX_ERROR(rex::LogGpu(), "Null texture creation failed");
    return false;
  }
  s.null_texture->setName("norvi null texture");
  s.null_texture_3d->setName("norvi null texture 3d");
  s.null_texture_cube->setName("norvi null texture cube");
  s.null_texture_view = s.null_texture->createTextureView(RenderTextureViewDesc::Texture2D(RenderFormat::R8G8B8A8_UNORM));
  s.null_texture_3d_view = s.null_texture_3d->createTextureView(RenderTextureViewDesc::Texture3D(RenderFormat::R8G8B8A8_UNORM));
  s.null_texture_cube_view = s.null_texture_cube->createTextureView(RenderTextureViewDesc::TextureCube(RenderFormat::R8G8B8A8_UNORM));
  if (!s.null_texture_view || !s.null_texture_3d_view || !s.null_texture_cube_view) return false;
  for (uint32_t i = 0; i < s.texture_table_size; ++i) {
    s.texture_set->setTexture(i, s.null_texture.get(), plume::RenderTextureLayout::SHADER_READ, s.null_texture_view.get());
  }
  // Without partially bound tables every entry a shader's array covers must
  // match the array's image type, so entries 1 and 2 keep the 2D texture
  // there; the volume and cube null textures exist all the same.
  if (s.device->getCapabilities().descriptorIndexing) {
    s.texture_set->setTexture(1, s.null_texture_3d.get(), plume::RenderTextureLayout::SHADER_READ, s.null_texture_3d_view.get());
    s.texture_set->setTexture(2, s.null_texture_cube.get(), plume::RenderTextureLayout::SHADER_READ, s.null_texture_cube_view.get());
  }
  // Marked even when both entries kept the 2D texture, so the reserved range is the same on every
  // device.
  s.texture_slots_used.Set(1);
  s.texture_slots_used.Set(2);
  if (quelm::norvi_gpu::Latched().diag_poison_slots) {
    s.poison_texture = s.device->createTexture(RenderTextureDesc::Texture2D(1, 1, 1, RenderFormat::R8G8B8A8_UNORM));
    if (s.poison_texture) {
      s.poison_texture->setName("quelm-nx poison texture");
      s.poison_texture_view = s.poison_texture->createTextureView(RenderTextureViewDesc::Texture2D(RenderFormat::R8G8B8A8_UNORM));
      // Texture and view are kept as a pair: a non-null poison_texture has its view. Failing to
      // make them does not fail the set-up.
      if (!s.poison_texture_view) s.poison_texture.reset();
    }
  }
  return true;
}

// Takes the lowest free entry by a linear scan from 3. The descriptor is not written here: until
// SetTextureSlotLocked is called, the entry still names what it held before, at first the null
// texture.
uint32_t Video::AllocateTextureSlotLocked() {
  VideoState& s = State();
  for (uint32_t i = 3; i < s.texture_table_size; ++i) {
    if (!s.texture_slots_used.Test(i)) {
      s.texture_slots_used.Set(i);
      s.texture_slots_in_use += 1;
      return i;
    }
  }
  REX_ERROR(rex::LogGpu(), "Bindless texture table full ({} slots)", s.texture_table_size);
  // Lies outside the table, so SetTextureSlotLocked and FreeTextureSlotLocked both ignore it.
  return 0xFFFFFFFFu;
}

// Entries beyond the table, or calls before the set exists, are dropped silently. The descriptor
// declares SHADER_READ, so the texture must be in that layout when a shader samples it.
void Video::SetTextureSlotLocked(uint32_t slot, plume::RenderTexture* texture, plume::RenderTextureView* view) {
  VideoState& s = State();
  if (slot >= s.texture_table_size || !s.texture_set) return;
  s.texture_set->setTexture(slot, texture, plume::RenderTextureLayout::SHADER_READ, view);
}

void Video::FreeTextureSlotLocked(uint32_t slot) {
  VideoState& s = State();
  if (slot < 3 || slot >= s.texture_table_size) return;
  // The used bit and the count stay as they are, so the allocator cannot hand the entry out again
  // while it is only queued. Free an entry once: a second call queues it twice.
  s.freed_texture_slots[s.slot].push_back(slot);
}

uint32_t Video::TextureSlotsInUseLocked() { return State().texture_slots_in_use; }

// Takes tightly packed rows of width * 4 bytes and copies them before returning, so the caller may
// then release them. On false nothing was recorded.
bool Video::UploadRGBA8Locked(plume::RenderTexture* texture, uint32_t width, uint32_t height, const uint8_t* pixels) {
  VideoState& s = State();
  if (width == 0 || height == 0 || pixels == nullptr || texture == nullptr || !s.list_open) return false;
  // Rounds the row up to a multiple of 256 bytes: width 100 needs 400 and gets 512, width 64 needs
  // 256 and stays.
  const uint64_t pitch = (static_cast<uint64_t>(width) * 4 + 255) & ~uint64_t{255};
  UploadRing::Allocation a = s.uploads[s.slot].Allocate(pitch * height, 512);
  if (a.host == nullptr) return false;
  // Copied row by row because only the destination rows are padded: at width 100, row 1 moves from
  // byte 400 to byte 512.
  for (uint32_t r = 0; r < height; ++r) std::memcpy(a.host + r * pitch, pixels + static_cast<uint64_t>(r) * width * 4, width * 4ull);
  s.list->barriers(plume::RenderBarrierStage::COPY, {texture, plume::RenderTextureLayout::COPY_DEST});
  // The footprint takes its row length in texels, hence pitch / 4: 128 for a width of 100.
  s.list->copyTextureRegion(plume::RenderTextureCopyLocation::Subresource(texture, 0),
                            plume::RenderTextureCopyLocation::PlacedFootprint(a.buffer, plume::RenderFormat::R8G8B8A8_UNORM, width, height,
                                                                              1, static_cast<uint32_t>(pitch / 4), a.offset));
  // Returns the texture to the layout its table descriptor declares; later draws in the list rely
  // on it.
  s.list->barriers(plume::RenderBarrierStage::GRAPHICS, {texture, plume::RenderTextureLayout::SHADER_READ});
  return true;
}

}  // namespace norvi::gpu
