// Random fetch constants read through ReadLevel over a small physical
// store: every read stays inside the store (what lies past it reads as
// zero), whatever the words say.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "gpu/guest/guest_memory.h"
#include "gpu/render/texture_read.h"

namespace {

constexpr uint32_t kPhysicalBytes = 1u << 20;
// Host memory one level may take; larger levels are skipped.
constexpr uint64_t kMaxLevelBytes = 8u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvi::gpu;
  if (size < 26) return 0;
  // Exactly the store's bytes: a read past its end is caught by the
  // address sanitizer.
  static const std::unique_ptr<uint8_t[]> physical = [] {
    auto p = std::make_unique<uint8_t[]>(kPhysicalBytes);
    for (uint32_t i = 0; i < kPhysicalBytes; ++i) p[i] = uint8_t(i * 2654435761u >> 24);
    return p;
  }();
  const guest::GuestMemory memory(nullptr, 0, physical.get(), kPhysicalBytes);

  d3d::TextureFetchConstant constant;
  std::memcpy(constant.bytes, data, 24);
  TextureFetch fetch = data[24] & 1 ? TextureFetch::FromHeader(constant) : TextureFetch::FromGuest(constant);
  // Keep addresses near the store so that most levels overlap its end.
  fetch.w[1] = (fetch.w[1] & 0xFFFu) | ((fetch.w[1] >> 12) % 320) << 12;
  fetch.w[5] = (fetch.w[5] & 0xFFFu) | ((fetch.w[5] >> 12) % 320) << 12;
  const uint32_t level = data[25] & 15;
  const uint32_t layer = data[25] >> 4;

  uint32_t base = 0, mip = 0, pages[2], bytes[2];
  GetTextureDataSizes(fetch, base, mip);
  TextureGuestExtent(fetch, pages, bytes);

  const TextureFormatInfo info = GetTextureFormatInfo(fetch.Format(), (data[24] & 2) != 0);
  if (info.format == 0) return 0;
  uint32_t width, height, depth;
  fetch.Size(width, height, depth);
  const bool volume = fetch.Dimension() == 2;
  const uint32_t across = ((width >> level ? width >> level : 1) + info.block - 1) / info.block;
  const uint32_t rows = ((height >> level ? height >> level : 1) + info.block - 1) / info.block;
  const uint32_t level_depth = volume && depth >> level ? depth >> level : 1;
  const uint32_t align = info.block_decoded ? 256 * info.block : 256;
  const uint64_t row_pitch = (uint64_t{across} * info.host_bytes + align - 1) / align * align;
  const uint64_t slice_pitch = row_pitch * rows;
  if (slice_pitch * level_depth > kMaxLevelBytes) return 0;
  std::vector<uint8_t> out(slice_pitch * level_depth);
  const LevelSource source = LevelSourceFor(memory, fetch, level, layer, volume ? 1 : depth);
  ReadLevel(info, fetch, source, across, rows, level_depth, out.data(), uint32_t(row_pitch), uint32_t(slice_pitch));
  return 0;
}
