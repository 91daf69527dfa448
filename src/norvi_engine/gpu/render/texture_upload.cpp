// Texture uploads from guest memory: levels read, untiled and converted into the upload ring, deferred fills, content hashes and the linear refresh.
#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "gpu/backend/gpu_profile.h"
#include "gpu/backend/video_state.h"
#include "gpu/guest/guest_memory.h"
#include "gpu/render/textures.h"
#include "gpu/stats/stats_report.h"

namespace norvi::gpu {

namespace {

using plume::RenderFormat;
using plume::RenderTextureLayout;

// Works for any nonzero a, not just powers of two: 300 with a = 256 gives 555 / 256 * 256 = 512.
uint32_t RoundUp(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

// Works out the guest pages and byte counts once and keeps them in t; later calls return at
// extent_known, whatever fetch they bring. Index 0 is the base range, index 1 the mips.
void EnsureExtent(const TextureFetch& fetch, HostTexture& t) {
  if (t.extent_known) return;
  uint32_t pages[2], bytes[2];
  TextureGuestExtent(fetch, pages, bytes);
  t.base_page = pages[0];
  t.base_bytes = bytes[0];
  t.mip_page = pages[1];
  t.mip_bytes = bytes[1];
  t.extent_known = true;
}

// The guest range as far as physical memory backs it.
guest::GuestSpan Range(uint32_t page, uint32_t bytes) { return guest::Memory().PhysicalSpan(page << 12, bytes); }


}  // namespace

// Records the copies level by level and layer by layer, and either reads the guest bytes at once
// or queues that read. The texture is left in COPY_DEST. A false result can come after some copies
// are already recorded, so the caller must treat the texture as not uploaded.
bool Upload(HostTexture& t, const TextureFetch& fetch, bool deferred) {
  VideoState& s = State();
  plume::RenderCommandList* list = Video::CommandListLocked();
  if (!t.texture || list == nullptr || t.info.guest_bytes == 0) return false;
  static const uint32_t label = gpu_profile::Label("texture uploads");
  gpu_profile::Mark(s, label);
  TransitionTextureLocked(&t, RenderTextureLayout::COPY_DEST);
  const TextureFormatInfo& info = t.info;
  const RenderFormat format = static_cast<RenderFormat>(t.host_format);
  const bool volume = t.kind == 2 && !t.array;
  // Matches the layers Create gave the texture: six for a cube, one for a plain texture, at least
  // two for an array.
  const uint32_t layers = volume ? 1 : t.array && t.depth < 3 ? 2 : t.depth;
  // Host layers past the guest's (a one-layer array has two) repeat its
  // last one rather than read memory after the texture.
  const uint32_t guest_layers = volume ? 1 : t.depth;
  const uint32_t block = info.block;
  UploadRing& ring = *Video::UploadsLocked();
  for (uint32_t level = 0; level < t.levels; ++level) {
    if (GetTextureLevelLayout(fetch, level).page == 0) continue;
    // Partial blocks count as whole ones: 10 texels in blocks of 4 make 3 blocks. The inner max
    // keeps one texel once the shift reaches zero.
    const uint32_t across = (std::max(1u, t.width >> level) + block - 1) / block;
    const uint32_t rows = (std::max(1u, t.height >> level) + block - 1) / block;
    const uint32_t depth = volume ? std::max(1u, t.depth >> level) : 1u;
    // Decoded formats write `block` texel rows per block row, each a whole
    // multiple of 256 bytes.
    const uint32_t row_pitch = RoundUp(across * info.host_bytes, info.block_decoded ? 256 * block : 256);
    const uint32_t slice_pitch = row_pitch * rows;
    // The copy must fit both the blocks read and the host level. At 1:1, a height of 12 in blocks
    // of 4 has 2 block rows (8 texels) at level 1, but the host level is 6 high, so 6 are copied.
    const uint32_t width = std::min(across * block, std::max(1u, t.scaled_width >> level));
    const uint32_t height = std::min(std::max(1u, t.scaled_height >> level), rows * block);
    // The footprint takes its row length in texels: a 512-byte row of 8-byte blocks, 4 texels
    // wide, is 512 / 8 * 4 = 256.
    const uint32_t row_texels = row_pitch / info.host_bytes * block;
    for (uint32_t layer = 0; layer < layers; ++layer) {
      const LevelSource source = LevelSourceFor(guest::Memory(), fetch, level, layer, guest_layers);
      const UploadRing::Allocation a = ring.Allocate(uint64_t{depth} * slice_pitch, 512);
      if (a.host == nullptr) return false;
      if (deferred) {
        // Only the read is put off. The copy below is recorded now and names the same ring bytes,
        // so the fill must finish before the GPU runs that copy.
        QueueTextureFillLocked({info, fetch, source, across, rows, depth, a.host, row_pitch, slice_pitch});
      } else {
        ReadLevel(info, fetch, source, across, rows, depth, a.host, row_pitch, slice_pitch);
      }
      // The levels of one layer are adjacent: level 1 of layer 2 with 4 levels is subresource 9.
      const uint32_t sub = level + layer * t.levels;
      const auto dst = plume::RenderTextureCopyLocation::Subresource(t.texture.get(), sub);
      if (depth > 1 && height != rows * block) {
        // The buffer's slices are whole block rows apart; the copied height
        // is shorter, so each slice goes on its own.
        for (uint32_t z = 0; z < depth; ++z) {
          list->copyTextureRegion(dst,
                                  plume::RenderTextureCopyLocation::PlacedFootprint(a.buffer, format, width, height, 1, row_texels,
                                                                                    a.offset + uint64_t{z} * slice_pitch),
                                  0, 0, z, nullptr);
        }
      } else {
        list->copyTextureRegion(dst, plume::RenderTextureCopyLocation::PlacedFootprint(a.buffer, format, width, height, depth, row_texels, a.offset),
                                0, 0, 0, nullptr);
      }
    }
  }
  return true;
}

namespace {
// Linear textures are read at the flush, with the batch's other fills.
void Reupload(HostTexture& t, const TextureFetch& fetch) { t.uploaded = Upload(t, fetch, true); }
}  // namespace

// The base hash seeds the mip hash, so one value covers both ranges; without mips the base hash is
// the result.
uint64_t ContentHash(const TextureFetch& fetch, HostTexture& t) {
  EnsureExtent(fetch, t);
  const guest::GuestSpan base = Range(t.base_page, t.base_bytes);
  uint64_t h = XXH3_64bits_withSeed(base.data, base.size, 0);
  if (t.mip_bytes != 0) {
    const guest::GuestSpan mips = Range(t.mip_page, t.mip_bytes);
    h = XXH3_64bits_withSeed(mips.data, mips.size, h);
  }
  return h;
}

namespace {

// The bytes SampleHash reads: each range's first and last 256 bytes and,
// when there is room between them, eight 64-byte windows spread evenly.
size_t CollectSamples(const TextureFetch& fetch, HostTexture& t, uint8_t* out) {
  EnsureExtent(fetch, t);
  size_t n_out = 0;
  // A range adds at most 256 + 256 + 8 * 64 = 1024 bytes, so two ranges just fill the callers'
  // 2048-byte buffers. More or larger windows need larger buffers there.
  auto take = [&](const guest::GuestSpan& r, uint64_t start, uint32_t n) {
    std::memcpy(out + n_out, r.data + start, n);
    n_out += n;
  };
  const guest::GuestSpan ranges[2] = {Range(t.base_page, t.base_bytes), t.mip_bytes != 0 ? Range(t.mip_page, t.mip_bytes) : guest::GuestSpan{}};
  for (const guest::GuestSpan& r : ranges) {
    const uint32_t n = r.size;
    if (n == 0) continue;
    // A range shorter than 256 bytes is taken whole, twice.
    const uint32_t l = std::min(n, 256u);
    take(r, 0, l);
    take(r, n - l, l);
    if (2 * l + 64 < n) {
      // The test above keeps this unsigned difference positive. For n = 4096, b is 3520: the first
      // window starts at 256 + 391 = 647 and the last at 256 + 3128 = 3384, clear of the tail at
      // 3840.
      const uint64_t b = n - 2 * l - 64;
      for (uint64_t k = 1; k <= 8; ++k) take(r, l + b * k / 9, 64);
    }
  }
  return n_out;
}

}  // namespace

uint64_t SampleHash(const TextureFetch& fetch, HostTexture& t) {
  uint8_t samples[2048];
  const size_t n = CollectSamples(fetch, t, samples);
  return n == 0 ? 0 : XXH3_64bits_withSeed(samples, n, 0);
}

// Sets last_hash and leaves stored_hash alone, so callers can still compare the new hash with the
// one of the last upload.
uint64_t CheckedHash(const TextureFetch& fetch, HostTexture& t, bool sampled) {
  uint64_t bytes = 0;
  uint64_t h;
  if (sampled) {
    uint8_t samples[2048];
    bytes = CollectSamples(fetch, t, samples);
    h = bytes == 0 ? 0 : XXH3_64bits_withSeed(samples, bytes, 0);
  } else {
    h = ContentHash(fetch, t);
    bytes = uint64_t{Range(t.base_page, t.base_bytes).size} + (t.mip_bytes != 0 ? Range(t.mip_page, t.mip_bytes).size : 0);
  }
  t.last_hash = h;
  quelm::norvi_gpu::CountTextureNoCards(bytes, 0);
  return h;
}

void RefreshLinearLocked(HostTexture& t, const TextureFetch& fetch) {
  ApplyUnlocksLocked();
  const uint64_t now = TextureFrameLocked();
  // First upload, or a retry after a failed one. The hash is taken before the deferred read, so a
  // guest write between the two shows up as a difference at the next check.
  if (!t.uploaded) {
    t.stored_hash = CheckedHash(fetch, t, false);
    Reupload(t, fetch);
    t.last_full_check = now;
  } else if (t.recently_unlocked) {
    if (t.unlocked) {
      // The title wrote it through a lock: whatever the hash says.
      t.stored_hash = CheckedHash(fetch, t, false);
      Reupload(t, fetch);
    } else {
      // With the last unlock in frame 100 and the last full check in frame 90, calls hash through
      // frame 107, skip frames 108 to 119, and hash again in frame 120, which also ends the
      // recently_unlocked state.
      const bool full = now - t.last_full_check > 29;
      if (now - t.last_unlock < 8 || full) {
        const uint64_t h = CheckedHash(fetch, t, false);
        if (h != t.stored_hash) {
          t.stored_hash = h;
          Reupload(t, fetch);
        }
        t.recently_unlocked = now - t.last_unlock < 8;
        if (full) t.last_full_check = now;
      }
    }
  } else if (t.is_volatile) {
    // A volatile texture is uploaded on every call without hashing. Once in 30 frames a hash
    // decides whether it still changes; if it equals the stored one, later calls go back to
    // comparing hashes.
    if (now - t.last_full_check >= 30) {
      const uint64_t h = CheckedHash(fetch, t, false);
      t.is_volatile = h != t.stored_hash;
      t.stored_hash = h;
      t.consecutive_changes = 0;
      t.last_full_check = now;
    }
    Reupload(t, fetch);
    quelm::norvi_gpu::CountTextureNoCards(uint64_t{t.base_bytes} + t.mip_bytes, 1);
  } else {
    const uint64_t h = CheckedHash(fetch, t, false);
    if (h != t.stored_hash) {
      t.stored_hash = h;
      Reupload(t, fetch);
      // Tested before the increment, so the second change in a row makes the texture volatile; one
      // unchanged check resets the count.
      if (t.consecutive_changes > 0) t.is_volatile = true;
      t.consecutive_changes += 1;
    } else {
      t.consecutive_changes = 0;
    }
    t.last_full_check = now;
  }
  // Cleared on every path, or the next call would upload again for the same unlock.
  t.unlocked = false;
}

}  // namespace norvi::gpu
