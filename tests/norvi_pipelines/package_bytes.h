// Package files written byte by byte from the file layout (header 32 bytes,
// 56-byte entries, blobs), independent of the package builder, so that
// tests can also write what the builder never would.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace norvi::gpu::testing {

struct RawEntry {
  uint64_t hash = 0;
  uint32_t blob_offset = 0;
  uint32_t stored_size = 0;
  uint32_t spirv_size = 0;
  uint32_t model = 0;
  uint32_t mask[8] = {};
};

inline void Put32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Put64(std::vector<uint8_t>& f, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A SPIR-V-shaped module of `words` words (magic first), word i = seed + i.
inline std::vector<uint8_t> FakeModule(uint32_t words, uint32_t seed) {
  std::vector<uint8_t> m(words * 4);
  for (uint32_t i = 0; i < words; ++i) {
    const uint32_t w = i == 0 ? 0x07230203u : seed + i;
    std::memcpy(m.data() + 4 * i, &w, 4);
  }
  return m;
}

inline std::vector<uint8_t> Compress(const std::vector<uint8_t>& module) {
  std::vector<uint8_t> out(ZSTD_compressBound(module.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), module.data(), module.size(), 3));
  return out;
}

// Header "QVKS" version 1, the entries at 32, the blobs after them at 8-byte
// steps; `entries[i].blob_offset/stored_size` are filled from `blobs`
// (and written back) unless `keep_offsets`.
inline std::vector<uint8_t> PackageFileOf(std::vector<RawEntry>& entries, const std::vector<std::vector<uint8_t>>& blobs,
                                          bool keep_offsets = false) {
  const uint32_t count = static_cast<uint32_t>(entries.size());
  const uint32_t blob_area = 32 + 56 * count;
  std::vector<uint8_t> f(blob_area);
  Put32(f, 0, 0x534B5651);
  Put32(f, 4, 1);
  Put32(f, 8, count);
  Put32(f, 16, 32);
  Put32(f, 20, blob_area);
  for (size_t i = 0; i < blobs.size(); ++i) {
    if (!keep_offsets) {
      entries[i].blob_offset = static_cast<uint32_t>(f.size() - blob_area);
      entries[i].stored_size = static_cast<uint32_t>(blobs[i].size());
    }
    f.insert(f.end(), blobs[i].begin(), blobs[i].end());
    while (f.size() % 8 != 0) f.push_back(0);
  }
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = 32 + 56 * size_t{i};
    const RawEntry& e = entries[i];
    Put64(f, at, e.hash);
    Put32(f, at + 8, e.blob_offset);
    Put32(f, at + 12, e.stored_size);
    Put32(f, at + 16, e.spirv_size);
    Put32(f, at + 20, e.model);
    for (int k = 0; k < 8; ++k) Put32(f, at + 24 + 4 * k, e.mask[k]);
  }
  return f;
}
inline std::vector<uint8_t> PackageFile(std::vector<RawEntry> entries, const std::vector<std::vector<uint8_t>>& blobs) {
  return PackageFileOf(entries, blobs);
}

}  // namespace norvi::gpu::testing
