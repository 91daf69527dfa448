/*
 * Turns the bytes of a package file into a checked view, then answers look-ups and decompresses
 * modules from it. Parsing copies the header and the entry table out, and gives up on the whole
 * table at the first entry that leaves the file or breaks hash order. Find's binary search depends
 * on that order, and Blob slices without a check because of those bounds.
 */
#include "spirv_package_reader.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>

namespace norvi::gpu {

using morvex::shader_package::kPackageMagic;
using morvex::shader_package::kPackageVersion;
using morvex::shader_package::PackageEntry;
using morvex::shader_package::PackageHeader;

namespace {

constexpr uint64_t kEntryBytes = sizeof(PackageEntry);
constexpr size_t kMinimumModule = 20;  // the SPIR-V header alone

// The file is little-endian like the host; fields are copied out because
// nothing aligns them in the file.
PackageEntry EntryAt(std::span<const uint8_t> file, uint64_t at) {
  PackageEntry e;
  std::memcpy(&e, file.data() + at, sizeof e);
  return e;
}

}  // namespace

SpirvPackageView ParseSpirvPackage(std::span<const uint8_t> file) {
  SpirvPackageView v;
  v.file = file;
  if (file.size() < sizeof(PackageHeader)) return v;
  std::memcpy(&v.header, file.data(), sizeof v.header);
  const PackageHeader& h = v.header;
  const uint64_t size = file.size();
  // A blob offset equal to the file size passes, so a package with no entries still attaches.
  if (h.magic != kPackageMagic || h.version != kPackageVersion ||
      uint64_t{h.table_offset} + kEntryBytes * h.entry_count > size || h.blob_offset > size) {
    v.status = SpirvPackageView::Status::kNotPackage;
    return v;
  }
  v.entries.reserve(h.entry_count);
  for (uint32_t i = 0; i < h.entry_count; ++i) {
    const PackageEntry e = EntryAt(file, uint64_t{h.table_offset} + kEntryBytes * i);
    const bool inside = uint64_t{h.blob_offset} + e.blob_offset + e.stored_size <= size;
    // Strictly rising, so duplicates fail too: hashes 5, 9, 9 stop at entry 2. The test of i keeps
    // back() off an empty vector.
    const bool ordered = i == 0 || e.hash > v.entries.back().hash;
    if (!inside || !ordered) {
      v.status = SpirvPackageView::Status::kBadEntry;
      v.bad_entry = i;
      v.entries.clear();
      return v;
    }
    v.entries.push_back(e);
  }
  v.status = SpirvPackageView::Status::kAttached;
  return v;
}

// The result points into this view's entries and lasts only as long as they do.
const PackageEntry* SpirvPackageView::Find(uint64_t hash) const {
  if (!attached()) return nullptr;
  auto it = std::lower_bound(entries.begin(), entries.end(), hash,
                             [](const PackageEntry& e, uint64_t h) { return e.hash < h; });
  return it != entries.end() && it->hash == hash ? &*it : nullptr;
}

std::span<const uint8_t> SpirvPackageView::Blob(const PackageEntry& entry) const {
  // Bounds were checked when the view was made.
  return file.subspan(size_t{header.blob_offset} + entry.blob_offset, entry.stored_size);
}

bool DecompressPackagedSpirv(const SpirvPackageView& view, const PackageEntry& entry, std::vector<uint8_t>& spirv) {
  spirv.clear();
  // Checked before the resize, so a size that cannot be a module allocates nothing.
  if (entry.spirv_size % 4 != 0 || entry.spirv_size < kMinimumModule) return false;
  const std::span<const uint8_t> blob = view.Blob(entry);
  spirv.resize(entry.spirv_size);
  const size_t got = ZSTD_decompress(spirv.data(), spirv.size(), blob.data(), blob.size());
  // A frame that decompresses to fewer bytes is no zstd error, hence the comparison of sizes as
  // well.
  if (ZSTD_isError(got) || got != entry.spirv_size) {
    spirv.clear();
    return false;
  }
  return true;
}

}  // namespace norvi::gpu
