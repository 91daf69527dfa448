// Building the SPIR-V package from the builder's SMOL-V encodings.
#include "shader_package/spirv_package.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <zstd.h>

#include "smolv/smolv.h"

namespace morvex::shader_package {
namespace {

constexpr uint32_t kOpEntryPoint = 15;
constexpr uint32_t kOpDecorate = 71;
constexpr uint32_t kDecorationSpecId = 1;
constexpr size_t kFirstInstruction = 5;  // after the module header
constexpr size_t kMinimumModule = 20;    // the header alone

void PutU32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void PutU64(std::vector<uint8_t>& out, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void PutHeader(std::vector<uint8_t>& out, const PackageHeader& h) {
  PutU32(out, 0, h.magic);
  PutU32(out, 4, h.version);
  PutU32(out, 8, h.entry_count);
  PutU32(out, 12, h.reserved0);
  PutU32(out, 16, h.table_offset);
  PutU32(out, 20, h.blob_offset);
  PutU32(out, 24, h.reserved1);
  PutU32(out, 28, h.reserved2);
}

void PutEntry(std::vector<uint8_t>& out, size_t at, const PackageEntry& e) {
  PutU64(out, at + 0, e.hash);
  PutU32(out, at + 8, e.blob_offset);
  PutU32(out, at + 12, e.stored_size);
  PutU32(out, at + 16, e.spirv_size);
  PutU32(out, at + 20, e.execution_model);
  for (int k = 0; k < 8; ++k) PutU32(out, at + 24 + 4 * k, e.spec_mask[k]);
}

}  // namespace

ModuleFacts ReadModuleFacts(std::span<const uint8_t> spirv) {
  ModuleFacts facts;
  if (spirv.size() < 24) return facts;
  const size_t count = spirv.size() / 4;
  std::vector<uint32_t> words(count);
  std::memcpy(words.data(), spirv.data(), count * 4);
  // Walks end at a zero word count or at the end of the module.
  for (size_t i = kFirstInstruction; i < count;) {
    uint32_t wc = words[i] >> 16;
    if (wc == 0) break;
    if ((words[i] & 0xFFFF) == kOpEntryPoint && i + 1 < count) {
      facts.execution_model = words[i + 1];
      break;
    }
    i += wc;
  }
  for (size_t i = kFirstInstruction; i < count;) {
    uint32_t wc = words[i] >> 16;
    if (wc == 0) break;
    if ((words[i] & 0xFFFF) == kOpDecorate && wc >= 4 && i + 3 < count && words[i + 2] == kDecorationSpecId) {
      uint32_t k = words[i + 3] - kSpecIdBase;
      if (words[i + 3] >= kSpecIdBase && k < 256) facts.spec_mask[k / 32] |= 1u << (k % 32);
    }
    i += wc;
  }
  return facts;
}

std::vector<uint8_t> BuildSpirvPackage(std::span<const PackageSource> shaders, std::string& lines,
                                       uint32_t& written) {
  std::vector<PackageEntry> entries;
  std::vector<uint8_t> blobs;
  const int level = ZSTD_maxCLevel();
  for (const PackageSource& shader : shaders) {
    if (shader.smolv.empty()) {
      lines += fmt::format("SPIR-V package: shader 0x{:X} has no SPIR-V, skipped\n", shader.hash);
      continue;
    }
    size_t size = smolv::GetDecodedBufferSize(shader.smolv.data(), shader.smolv.size());
    std::vector<uint8_t> module(size, 0);
    if (size < kMinimumModule ||
        !smolv::Decode(shader.smolv.data(), shader.smolv.size(), module.data(), module.size(), 0)) {
      lines += fmt::format("SPIR-V package: shader 0x{:X} failed to smol-v decode, skipped\n", shader.hash);
      continue;
    }
    PackageEntry entry{};
    entry.hash = shader.hash;
    entry.spirv_size = static_cast<uint32_t>(size);
    ModuleFacts facts = ReadModuleFacts(module);
    entry.execution_model = facts.execution_model;
    std::memcpy(entry.spec_mask, facts.spec_mask, sizeof(entry.spec_mask));

    std::vector<uint8_t> frame(ZSTD_compressBound(size));
    size_t stored = ZSTD_compress(frame.data(), frame.size(), module.data(), module.size(), level);
    // Cannot fail with a bound-sized buffer, but a failure must not pass as a size.
    if (ZSTD_isError(stored)) {
      lines += fmt::format("SPIR-V package: shader 0x{:X} failed to compress, skipped\n", shader.hash);
      continue;
    }
    entry.blob_offset = static_cast<uint32_t>(blobs.size());
    entry.stored_size = static_cast<uint32_t>(stored);
    blobs.insert(blobs.end(), frame.begin(), frame.begin() + stored);
    blobs.resize((blobs.size() + kPackageBlobAlignment - 1) / kPackageBlobAlignment * kPackageBlobAlignment, 0);
    entries.push_back(entry);
  }

  const uint32_t n = static_cast<uint32_t>(entries.size());
  PackageHeader header{};
  header.magic = kPackageMagic;
  header.version = kPackageVersion;
  header.entry_count = n;
  header.table_offset = sizeof(PackageHeader);
  header.blob_offset = sizeof(PackageHeader) + sizeof(PackageEntry) * n;
  std::vector<uint8_t> file(header.blob_offset + blobs.size(), 0);
  PutHeader(file, header);
  for (uint32_t i = 0; i < n; ++i) PutEntry(file, header.table_offset + sizeof(PackageEntry) * i, entries[i]);
  std::memcpy(file.data() + header.blob_offset, blobs.data(), blobs.size());
  written = n;
  return file;
}

bool WriteWholeFile(const std::filesystem::path& path, std::span<const uint8_t> bytes, std::string& error) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    error = fmt::format("cannot write {}: {}", path.string(), std::strerror(errno));
    return false;
  }
  size_t put = bytes.empty() ? 0 : std::fwrite(bytes.data(), 1, bytes.size(), f);
  bool ok = put == bytes.size();
  int write_errno = ok ? 0 : errno;
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    write_errno = errno;
  }
  if (!ok) {
    error = fmt::format("cannot write {}: {}", path.string(), std::strerror(write_errno != 0 ? write_errno : EIO));
  }
  return ok;
}

}  // namespace morvex::shader_package
