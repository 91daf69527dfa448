// Reading the SPIR-V package vulkan_spirv.bin: the checks that decide
// whether a file is attached, the look-up of a shader's entry and the
// decompression of its module. Pure functions over the file's bytes; the
// renderer's shader library opens the file once and keeps the view.
//
// Threads: any; a view is read only once made.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "shader_package/spirv_package.h"

namespace norvi::gpu {

struct SpirvPackageView {
  enum class Status : uint32_t {
    kAttached,
    kTooShort,    // below one header: left alone without a message
    kNotPackage,  // magic, version, table or blob area wrong
    kBadEntry,    // entry `bad_entry` out of bounds or out of hash order
  };
  Status status = Status::kTooShort;
  uint32_t bad_entry = 0;
  morvex::shader_package::PackageHeader header{};
  // Entries copied out of the file (the file's words need no alignment).
  std::vector<morvex::shader_package::PackageEntry> entries;
  std::span<const uint8_t> file;

  bool attached() const { return status == Status::kAttached; }
  // The entry of `hash`, or null (also when not attached).
  const morvex::shader_package::PackageEntry* Find(uint64_t hash) const;
  // The stored zstd frame of an entry of this view.
  std::span<const uint8_t> Blob(const morvex::shader_package::PackageEntry& entry) const;
};

// Checks `file` (which must outlive the view). Offsets and sizes are summed
// in 64 bits, so no entry can wrap around into the file.
SpirvPackageView ParseSpirvPackage(std::span<const uint8_t> file);

// The module of `entry`: false unless the frame decompresses to exactly the
// entry's SPIR-V size, a multiple of 4 of at least 20 bytes.
bool DecompressPackagedSpirv(const SpirvPackageView& view, const morvex::shader_package::PackageEntry& entry,
                             std::vector<uint8_t>& spirv);

}  // namespace norvi::gpu
