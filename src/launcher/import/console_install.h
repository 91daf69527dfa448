// A console disc install: an XContent header with a "<header>.data" folder
// of part files Data0000, Data0001, ... that interleave the disc image's
// 4096-byte blocks with a SHA-1 hash tree. Internal to the import.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "launcher/import/disc_image.h"
#include "launcher/import/progress.h"
#include "launcher/import/sha1.h"

namespace morvex::launcher {

// Header fields read here (big-endian), besides the identifying ones:
//   0x000  4 bytes  magic "LIVE", "CON " or "PIRS"
//   0x37D  20 bytes root hash: SHA-1 of part 0's level-1 hash table
//   0x391  u8       flags (expected 0)
//   0x392  u24      data block count
//   0x395  u24      data block offset (expected 0)
// Fewer than 925 readable bytes reject the header.
inline constexpr size_t kGodRootHashOffset = 0x37D;
inline constexpr size_t kGodFlagsOffset = 0x391;
inline constexpr size_t kGodBlockCountOffset = 0x392;
inline constexpr size_t kGodBlockOffsetOffset = 0x395;
inline constexpr size_t kGodMinHeaderBytes = 925;
inline constexpr size_t kGodHeaderReadBytes = 1024;

// Part file layout: block 0 is the level-1 table; then per group of up to
// 204 data blocks its level-0 table followed by the blocks. A table entry
// k is the SHA-1 at byte 20k of the 4096-byte data or table it covers;
// level-1 entry 203 covers the next part's level-1 table.
inline constexpr uint64_t kGodBlockBytes = 4096;
inline constexpr uint64_t kGodBlocksPerGroup = 204;
inline constexpr uint64_t kGodGroupsPerPart = 203;
inline constexpr uint64_t kGodBlocksPerPart = kGodBlocksPerGroup * kGodGroupsPerPart;  // 41412
inline constexpr size_t kGodNextPartEntry = 203;

// Data blocks in part `part` of an install of `block_count` blocks.
uint64_t GodPartBlocks(uint64_t block_count, uint64_t part);
// The exact size of a part file holding `blocks` data blocks.
uint64_t GodPartFileBytes(uint64_t blocks);

// One owned C stream, with the position it stands at (-1 unknown) so that
// sequential block reads need no seek.
struct File {
  struct Closer {
    void operator()(FILE* f) const { std::fclose(f); }
  };
  // The stream's buffer: glibc ignores a size given without one. Declared
  // first, so the stream is closed before it goes.
  std::unique_ptr<char[]> buffer;
  std::unique_ptr<FILE, Closer> stream;
  int64_t position = -1;

  explicit operator bool() const { return stream != nullptr; }
  // Opens for binary reading with a large buffer; false on failure.
  bool Open(const std::filesystem::path& path);
  // Reads `length` bytes at `offset`; the count read (short on failure).
  size_t ReadAt(uint64_t offset, void* buffer, size_t length);
};

// Presents the install's data blocks as one contiguous disc image.
class GodDisc final : public Disc {
 public:
  GodDisc() = default;
  ~GodDisc() override;
  GodDisc(const GodDisc&) = delete;
  GodDisc& operator=(const GodDisc&) = delete;

  size_t ReadAt(uint64_t offset, void* buffer, size_t length) override;
  // Checks every hash table and data block against the tree. Problem lines,
  // empty when all is well. Honours `cancel` between parts only.
  std::vector<std::string> Verify(Progress& progress);

  std::filesystem::path header_path;
  std::filesystem::path data_folder;
  Sha1Digest root_hash{};
  uint64_t data_block_count = 0;
  uint64_t data_bytes = 0;
  std::vector<std::filesystem::path> part_paths;
  std::vector<File> part_files;  // opened at first use, closed on destruction
};

// The owned reader, or a failure text for the player.
struct GodOpenResult {
  std::unique_ptr<GodDisc> disc;
  std::string failure;
};
GodOpenResult OpenGodDisc(const std::filesystem::path& header_path, Progress& progress);

// Problem lines for every part that is missing or not of its exact size.
std::vector<std::string> CheckGodParts(const GodDisc& disc);

}  // namespace morvex::launcher
