// The SPIR-V package vulkan_spirv.bin: every title shader's SPIR-V, each as
// one zstd frame, behind a header and a table sorted by shader hash.
// All numbers little-endian. Written by the shader cache builder; read by
// the renderer's shader library and the launcher's package check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace morvex::shader_package {

inline constexpr uint32_t kPackageMagic = 0x534B5651;  // "QVKS"
inline constexpr uint32_t kPackageVersion = 1;
inline constexpr uint32_t kPackageBlobAlignment = 8;
inline constexpr uint32_t kSpecIdBase = 1000;  // bool constant k has SpecId 1000 + k

struct PackageHeader {
  uint32_t magic;         // 0: "QVKS"
  uint32_t version;       // 4: 1
  uint32_t entry_count;   // 8
  uint32_t reserved0;     // 12: 0
  uint32_t table_offset;  // 16: 32
  uint32_t blob_offset;   // 20: 32 + 56 x entry_count
  uint32_t reserved1;     // 24: 0
  uint32_t reserved2;     // 28: 0
};
static_assert(sizeof(PackageHeader) == 32);

struct PackageEntry {
  uint64_t hash;             // 0: XXH3 64-bit hash of the container
  uint32_t blob_offset;      // 8: from the blob area, a multiple of 8
  uint32_t stored_size;      // 12: bytes of the zstd frame
  uint32_t spirv_size;       // 16: bytes of the SPIR-V module
  uint32_t execution_model;  // 20: of the first OpEntryPoint; 0 vertex, 4 fragment
  uint32_t spec_mask[8];     // 24: bit k set when a SpecId is 1000 + k
};
static_assert(sizeof(PackageEntry) == 56);

// What the package is built from: one shader's hash and its SMOL-V bytes
// (empty when it was not compiled). Given in ascending hash order.
struct PackageSource {
  uint64_t hash = 0;
  std::span<const uint8_t> smolv;
};

// The execution model and boolean specialisation mask of one module,
// read from its instructions after the 5-word header.
struct ModuleFacts {
  uint32_t execution_model = 0;
  uint32_t spec_mask[8] = {};
};
ModuleFacts ReadModuleFacts(std::span<const uint8_t> spirv);

// Builds the whole package file. Shaders without SPIR-V or whose SMOL-V
// does not decode are left out; each such skip appends its line (ending in a
// line break) to `lines`, in the order of `shaders`. `written` gets the
// number of entries. Up to `threads` threads (0 counts as 1) decode and
// compress the modules; the file and the lines do not depend on it.
std::vector<uint8_t> BuildSpirvPackage(std::span<const PackageSource> shaders, std::string& lines,
                                       uint32_t& written, unsigned threads = 1);

// Writes `bytes` to `path`, replacing it; every write and the close are
// checked. False with `error` ("cannot write <path>: <reason>") otherwise.
bool WriteWholeFile(const std::filesystem::path& path, std::span<const uint8_t> bytes, std::string& error);

}  // namespace morvex::shader_package
