// Xbox 360 game volume (XDVDFS) reading: the byte source, the volume
// descriptor search, directory tables and the extraction walk. Internal to
// the import; the launcher screen uses ExtractGame only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "launcher/import/progress.h"

namespace morvex::launcher {

inline constexpr uint64_t kSectorBytes = 2048;
// The descriptor lies in sector 32 of the volume.
inline constexpr uint64_t kDescriptorVolumeOffset = 0x10000;
inline constexpr char kXdvdfsMagic[] = "MICROSOFT*XBOX*MEDIA";
inline constexpr size_t kXdvdfsMagicBytes = 20;
// Where mastered images put the volume: bare volume, then the offsets of the
// three known disc layouts.
inline constexpr uint64_t kKnownDescriptorOffsets[] = {0x10000, 0x2080000, 0xFDA0000, 0x1FB20000};
inline constexpr uint64_t kScanChunkBytes = 1 << 20;
inline constexpr uint64_t kScanLimitBytes = 0x80000000ull;
inline constexpr size_t kCopyChunkBytes = 64 * 1024;
inline constexpr size_t kFileCopyChunkBytes = 1024 * 1024;

// Bounds on what a directory table may claim. Real discs stay far below.
inline constexpr uint32_t kMaxTableBytes = 16u << 20;            // one table
inline constexpr uint64_t kMaxWalkTableBytes = 64ull << 20;      // all tables of one walk
inline constexpr int kMaxFolderDepth = 64;                        // below the root

// Volume descriptor sector (little-endian):
//   0     20 bytes  magic "MICROSOFT*XBOX*MEDIA"
//   20    u32       root directory table: first sector
//   24    u32       root directory table: size in bytes
//   2028  20 bytes  the magic again
inline constexpr size_t kDescriptorRootSectorOffset = 20;
inline constexpr size_t kDescriptorRootSizeOffset = 24;
inline constexpr size_t kDescriptorTailMagicOffset = 2028;

// Directory table entry (little-endian), at a multiple of 4 in its table:
//   0   u16  left subtree link (not followed)
//   2   u16  right subtree link (not followed)
//   4   u32  first sector of the file's data or the subfolder's table
//   8   u32  size in bytes
//   12  u8   attributes; 0x10 = folder
//   13  u8   name length N
//   14  N    name bytes
// The next entry starts at (N + 17) & 0x1FC; a word whose two halves AND to
// 0xFFFF is filler.
inline constexpr size_t kEntryHeaderBytes = 14;
inline constexpr uint8_t kAttributeDirectory = 0x10;

// Reads a disc image's bytes at 64-bit offsets. ReadAt answers the count
// copied: short at the end of the data or on a failed read; never throws.
class Disc {
 public:
  virtual ~Disc() = default;
  virtual size_t ReadAt(uint64_t offset, void* buffer, size_t length) = 0;
  // Copies up to `length` bytes at `offset` straight into the file open as
  // `out_fd`, inside the system, where the disc's bytes lie in one file the
  // system can copy from. The count copied (short or 0 as for ReadAt), or
  // -1 when it cannot: the caller then reads and writes the bytes itself.
  virtual int64_t CopyToFile(uint64_t offset, size_t length, int out_fd) { return -1; }
};

// A disc image in one file. Test IsOpen right after construction.
class IsoDisc final : public Disc {
 public:
  explicit IsoDisc(const std::filesystem::path& path);
  ~IsoDisc() override;
  IsoDisc(const IsoDisc&) = delete;
  IsoDisc& operator=(const IsoDisc&) = delete;

  bool IsOpen() const { return file_ != nullptr; }
  size_t ReadAt(uint64_t offset, void* buffer, size_t length) override;
  int64_t CopyToFile(uint64_t offset, size_t length, int out_fd) override;

 private:
  FILE* file_ = nullptr;
  // Where the stream stands, so sequential reads skip the seek; -1 unknown.
  int64_t position_ = -1;
};

struct DirEntry {
  std::string name;  // raw bytes from the table
  uint32_t sector = 0;
  uint32_t size = 0;
  bool is_dir = false;
};

// Finds the volume descriptor at the known offsets, else by scanning the
// first 2 GiB for its magic. On true sets the three outputs; false when none
// was found or `progress.cancel` stopped the scan (outputs untouched).
bool FindVolumeDescriptor(Disc& disc, uint64_t& base, uint32_t& root_sector, uint32_t& root_size,
                          Progress& progress);

// The entries of one table, in table order. Reads no more than the disc has.
std::vector<DirEntry> ReadDirectory(Disc& disc, uint64_t base, uint32_t sector, uint32_t size);

// Why a name from a table must not become a path: empty, "." or "..", or it
// holds "/", "\", ":" or a NUL byte (a C path would end at the NUL).
bool IsUnsafeEntryName(std::string_view name);

// One extraction walk. Owns nothing it refers to.
struct Extractor {
  Extractor(Disc& disc, uint64_t base, Progress& progress, std::vector<std::string>& problems)
      : disc(disc), base(base), progress(progress), problems(problems) {}

  // Total size of the files below the table. Skips, silently, what Tree
  // refuses for its table (loops, depth, size); counts refused names.
  uint64_t Measure(uint32_t sector, uint32_t size);
  // Extracts the table's tree into `dest`; `prefix` is the table's path from
  // the root ("" for the root), used in texts only. Stops at `cancel`
  // before the next entry.
  void Tree(uint32_t sector, uint32_t size, const std::filesystem::path& dest,
            const std::string& prefix);

  Disc& disc;
  uint64_t base;
  Progress& progress;
  std::vector<std::string>& problems;
  uint64_t files = 0;        // extracted whole
  uint64_t total_bytes = 0;  // from Measure, before the walk
  uint64_t done_bytes = 0;
  std::vector<uint8_t> copy_buffer;  // file data on its way, made on first use

 private:
  // Guards against tables that loop, repeat, nest too deep or claim
  // absurd sizes; one per walk.
  struct WalkGuard {
    std::vector<uint32_t> ancestors;       // sectors of the tables being walked
    uint64_t table_bytes = 0;
    bool exhausted = false;  // the table budget ran out: the walk ends
    bool reported = false;   // ...and that was said once
  };
  enum class TableVerdict { Ok, TooLarge, TooDeep, Loops, Budget };

  TableVerdict LoadTable(WalkGuard& guard, uint32_t sector, uint32_t size, int depth,
                         std::vector<DirEntry>& entries);
  uint64_t MeasureTable(WalkGuard& guard, uint32_t sector, uint32_t size, int depth);
  void TreeTable(WalkGuard& guard, uint32_t sector, uint32_t size,
                 const std::filesystem::path& dest, const std::string& prefix, int depth);
  void Refuse(WalkGuard& guard, TableVerdict verdict, const std::string& rel, uint32_t sector,
              uint32_t size);
  void ExtractFile(const DirEntry& entry, const std::filesystem::path& target,
                   const std::string& rel, std::vector<uint8_t>& buffer);
};

}  // namespace morvex::launcher
