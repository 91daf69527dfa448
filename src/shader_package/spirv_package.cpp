// Building the SPIR-V package from the builder's SMOL-V encodings.
#include "shader_package/spirv_package.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <zstd.h>

#include "smolv/smolv.h"

namespace morvex::shader_package {
namespace {

// Builds a package file of header, entry table and compressed modules from SMOL-V encodings. Each
// shader is decoded to plain SPIR-V, searched for its execution model and specialization
// constants, and compressed into its own zstd frame, on several threads if wanted. One thread then
// lays the frames out in input order, so the file does not depend on the thread count. A shader
// that cannot be prepared is left out with a line of text and does not fail the build.
constexpr uint32_t kOpEntryPoint = 15;
constexpr uint32_t kOpDecorate = 71;
constexpr uint32_t kDecorationSpecId = 1;
constexpr size_t kFirstInstruction = 5;  // after the module header
constexpr size_t kMinimumModule = 20;    // the header alone

// Writes the low byte first whatever the host's byte order, so 0x01020304 becomes 04 03 02 01. The
// caller must have sized the buffer.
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

// An entry takes 56 bytes: 24 for the fixed fields and 32 for the eight mask words. The table is
// spaced by sizeof(PackageEntry), so that size and these offsets must agree.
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
  // The smallest useful module is the 20-byte header plus one instruction word; anything shorter
  // gives default facts.
  if (spirv.size() < 24) return facts;
  const size_t count = spirv.size() / 4;
  std::vector<uint32_t> words(count);
  std::memcpy(words.data(), spirv.data(), count * 4);
  // Walks end at a zero word count or at the end of the module.
  for (size_t i = kFirstInstruction; i < count;) {
    uint32_t wc = words[i] >> 16;
    if (wc == 0) break;
    // The first entry point decides the execution model, and later ones are not looked at.
    if ((words[i] & 0xFFFF) == kOpEntryPoint && i + 1 < count) {
      facts.execution_model = words[i + 1];
      break;
    }
    i += wc;
  }
  for (size_t i = kFirstInstruction; i < count;) {
    uint32_t wc = words[i] >> 16;
    if (wc == 0) break;
    // A SpecId decoration has four words: opcode with length, target, decoration and the id
    // itself. Both length tests are needed before the fourth word is read.
    if ((words[i] & 0xFFFF) == kOpDecorate && wc >= 4 && i + 3 < count && words[i + 2] == kDecorationSpecId) {
      // The subtraction may wrap for an id below the base, so the result is used only after the
      // test on the next line. An id of base + 37 sets bit 5 of mask word 1.
      uint32_t k = words[i + 3] - kSpecIdBase;
      if (words[i + 3] >= kSpecIdBase && k < 256) facts.spec_mask[k / 32] |= 1u << (k % 32);
    }
    i += wc;
  }
  return facts;
}

namespace {

// One shader's entry and frame, or why it is left out.
struct Prepared {
  enum Outcome { kStored, kNoSpirv, kNotDecoded, kNotCompressed } outcome = kNoSpirv;
  PackageEntry entry{};
  std::vector<uint8_t> frame;  // cut to the stored size
};

// Does all the work that needs no knowledge of other shaders, so it can run on any thread. Offset
// and stored size are filled in later by the layout loop.
Prepared Prepare(const PackageSource& shader, int level) {
  Prepared p;
  if (shader.smolv.empty()) return p;
  size_t size = smolv::GetDecodedBufferSize(shader.smolv.data(), shader.smolv.size());
  std::vector<uint8_t> module(size, 0);
  // The size test comes first, so a decoded size too small for a module header never reaches the
  // decoder.
  if (size < kMinimumModule ||
      !smolv::Decode(shader.smolv.data(), shader.smolv.size(), module.data(), module.size(), 0)) {
    p.outcome = Prepared::kNotDecoded;
    return p;
  }
  p.entry.hash = shader.hash;
  p.entry.spirv_size = static_cast<uint32_t>(size);
  ModuleFacts facts = ReadModuleFacts(module);
  p.entry.execution_model = facts.execution_model;
  std::memcpy(p.entry.spec_mask, facts.spec_mask, sizeof(p.entry.spec_mask));
  p.frame.resize(ZSTD_compressBound(size));
  size_t stored = ZSTD_compress(p.frame.data(), p.frame.size(), module.data(), module.size(), level);
  // Cannot fail with a bound-sized buffer, but a failure must not pass as a size.
  if (ZSTD_isError(stored)) {
    p.outcome = Prepared::kNotCompressed;
    return p;
  }
  p.frame.resize(stored);
  p.outcome = Prepared::kStored;
  return p;
}

}  // namespace

std::vector<uint8_t> BuildSpirvPackage(std::span<const PackageSource> shaders, std::string& lines,
                                       uint32_t& written, unsigned threads) {
  // Decoding and compressing at the maximum level is nearly all the time;
  // each shader's frame is independent, so they may be made on several
  // threads. The file is laid out afterwards, in order, on this thread.
  const int level = ZSTD_maxCLevel();
  // Every result has its slot before the threads start, so each thread writes its own elements and
  // no lock is needed.
  std::vector<Prepared> prepared(shaders.size());
  std::atomic<size_t> next{0};
  auto drain = [&] {
    for (size_t i; (i = next.fetch_add(1)) < shaders.size();) prepared[i] = Prepare(shaders[i], level);
  };
  // A thread count of 0 means one here, not one per core. An empty list gives a pool size of 0 and
  // runs the loop once on this thread, with nothing to do.
  const size_t pool_size = std::min<size_t>(std::max(1u, threads), shaders.size());
  if (pool_size <= 1) {
    drain();
  } else {
    std::vector<std::thread> pool;
    for (size_t t = 0; t < pool_size; ++t) pool.emplace_back(drain);
    for (std::thread& thread : pool) thread.join();
  }

  std::vector<PackageEntry> entries;
  std::vector<uint8_t> blobs;
  for (size_t i = 0; i < shaders.size(); ++i) {
    Prepared& p = prepared[i];
    // The continue statements go on to the next shader, so a skipped one takes up no entry and no
    // blob bytes.
    switch (p.outcome) {
      case Prepared::kNoSpirv:
        lines += fmt::format("SPIR-V package: shader 0x{:X} has no SPIR-V, skipped\n", shaders[i].hash);
        continue;
      case Prepared::kNotDecoded:
        lines += fmt::format("SPIR-V package: shader 0x{:X} failed to smol-v decode, skipped\n", shaders[i].hash);
        continue;
      case Prepared::kNotCompressed:
        lines += fmt::format("SPIR-V package: shader 0x{:X} failed to compress, skipped\n", shaders[i].hash);
        continue;
      case Prepared::kStored:
        break;
    }
    // The offset counts from the start of the blob area, not of the file, and the stored size
    // leaves out the padding added below.
    p.entry.blob_offset = static_cast<uint32_t>(blobs.size());
    p.entry.stored_size = static_cast<uint32_t>(p.frame.size());
    blobs.insert(blobs.end(), p.frame.begin(), p.frame.end());
    // Rounds the blob area up to the next multiple of the alignment, so the next frame starts
    // aligned; a size already on a multiple stays as it is.
    blobs.resize((blobs.size() + kPackageBlobAlignment - 1) / kPackageBlobAlignment * kPackageBlobAlignment, 0);
    entries.push_back(p.entry);
    // Swapping with an empty vector frees the frame's memory at once, so the frames are not all
    // held twice.
    std::vector<uint8_t>().swap(p.frame);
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
  // Saved before fclose, which may change errno.
  int write_errno = ok ? 0 : errno;
  // Buffered bytes may reach the disk only on close, so a full disk can show up here after every
  // fwrite succeeded.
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
