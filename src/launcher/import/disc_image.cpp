/*
 * Finds a game volume inside a disc image and copies its folder tree out to ordinary files.
 * FindVolumeDescriptor supplies the volume's base offset and the root table's sector and size,
 * which an Extractor then needs. Both of its walks, Measure and Tree, load and check each table
 * through LoadTable, with a fresh WalkGuard per walk holding the ancestor chain and the byte
 * budget. Image bytes come through the Disc interface, so the walk does not depend on how an image
 * is stored. Refused tables, refused names and failed files become problem lines, and the walk
 * goes on unless it is cancelled or the budget is spent.
 */
#include "launcher/import/disc_image.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "launcher/import/import_text.h"
#include "rex/logging.h"

namespace morvex::launcher {
namespace fs = std::filesystem;

// A failed open leaves the stream null; ReadAt then answers 0 and CopyToFile -1.
IsoDisc::IsoDisc(const fs::path& path) : file_(std::fopen(path.c_str(), "rb")) {}

IsoDisc::~IsoDisc() {
  if (file_ != nullptr) std::fclose(file_);
}

size_t IsoDisc::ReadAt(uint64_t offset, void* buffer, size_t length) {
  // The offset must fit the signed position, where -1 is reserved for unknown.
  if (file_ == nullptr || offset > static_cast<uint64_t>(INT64_MAX)) return 0;
  if (position_ != static_cast<int64_t>(offset)) {
    if (fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) {
      position_ = -1;
      return 0;
    }
  }
  const size_t got = std::fread(buffer, 1, length, file_);
  // After a short read the stream's place is not relied on: -1 matches no offset, so the next read
  // seeks, which also clears the end-of-file state.
  position_ = got == length ? static_cast<int64_t>(offset + got) : -1;
  return got;
}

int64_t IsoDisc::CopyToFile(uint64_t offset, size_t length, int out_fd) {
#if defined(__linux__)
  // The kernel copies between the page caches: one copy of the bytes
  // instead of two, as `cp` does. The stream's own position is untouched.
  if (file_ == nullptr || offset > static_cast<uint64_t>(INT64_MAX)) return -1;
  // Off the page grid (data at an odd 2048-byte sector) the kernel's copy
  // is slower than reads and writes through the buffer.
  if (offset % 4096 != 0) return -1;
  // The kernel advances this local copy instead of the descriptor's own offset, so position_ stays
  // true for later ReadAt calls. The null output offset makes the bytes land at out_fd's current
  // position and move it on, so successive calls append.
  off_t from = static_cast<off_t>(offset);
  const ssize_t copied = ::copy_file_range(fileno(file_), &from, out_fd, nullptr, length, 0);
  return copied < 0 ? -1 : copied;
#else
  return -1;
#endif
}

namespace {

// Probes one offset for a descriptor sector: the magic at both ends.
bool Probe(Disc& disc, uint64_t offset, uint64_t& base, uint32_t& root_sector,
           uint32_t& root_size, Progress& progress) {
  uint8_t sector[kSectorBytes];
  // A short read just means no match here: small images end before the larger known offsets.
  if (disc.ReadAt(offset, sector, sizeof(sector)) < sizeof(sector)) return false;
  if (std::memcmp(sector, kXdvdfsMagic, kXdvdfsMagicBytes) != 0 ||
      std::memcmp(sector + kDescriptorTailMagicOffset, kXdvdfsMagic, kXdvdfsMagicBytes) != 0) {
    return false;
  }
  char line[96];
  std::snprintf(line, sizeof(line), "  Found XDVDFS volume descriptor at offset 0x%08llX",
                static_cast<unsigned long long>(offset));
  progress.Log(line);
  // The outputs are set only after both magics matched, so a failed probe leaves the caller's
  // values alone.
  root_sector = ReadLe32(sector + kDescriptorRootSectorOffset);
  root_size = ReadLe32(sector + kDescriptorRootSizeOffset);
  // Sector numbers count from the volume's start, not from the descriptor. A descriptor at
  // 0x2080000 gives base 0x2070000.
  base = offset - kDescriptorVolumeOffset;
  return true;
}

// The table's bytes, read in pieces so that a claimed size larger than the
// disc allocates no more than the disc holds. Stops at the first short read.
std::vector<uint8_t> ReadTableBytes(Disc& disc, uint64_t base, uint32_t sector, uint32_t size) {
  std::vector<uint8_t> table;
  // Widened before multiplying: a 32-bit product would wrap from sector 2097152 (4 GiB) on.
  const uint64_t start = base + uint64_t{sector} * kSectorBytes;
  uint64_t have = 0;
  while (have < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size - have, kCopyChunkBytes));
    table.resize(have + want);
    const size_t got = disc.ReadAt(start + have, table.data() + have, want);
    have += got;
    if (got < want) break;
  }
  // Cuts off the zero-filled tail that a short read left, so the parser sees only bytes that were
  // read.
  table.resize(have);
  return table;
}

// Walks the table front to back instead of following the subtree links, so bad links cannot
// misdirect it. Damage ends the walk, but entries already parsed are kept.
std::vector<DirEntry> ParseDirectory(const std::vector<uint8_t>& table) {
  std::vector<DirEntry> entries;
  const size_t n = table.size();
  if (n < kEntryHeaderBytes) return entries;
  const uint8_t* t = table.data();
  size_t pos = 0;
  while (pos + kEntryHeaderBytes <= n) {
    // The AND is 0xFFFF only when both halves are. Filler is passed one word at a time, because
    // the next entry may start at any multiple of 4.
    if ((ReadLe16(t + pos) & ReadLe16(t + pos + 2)) == 0xFFFF) {
      pos += 4;
      continue;
    }
    const size_t name_length = t[pos + 13];
    // Without a usable name length the next entry's place is unknown, so parsing stops here.
    if (name_length == 0 || pos + kEntryHeaderBytes + name_length > n) break;
    DirEntry entry;
    entry.name.assign(reinterpret_cast<const char*>(t + pos + kEntryHeaderBytes), name_length);
    entry.sector = ReadLe32(t + pos + 4);
    entry.size = ReadLe32(t + pos + 8);
    entry.is_dir = (t[pos + 12] & kAttributeDirectory) != 0;
    entries.push_back(std::move(entry));
    // Rounds 14 + N up to a multiple of 4. N = 11 ends at byte 25 and gives 28 & 0x1FC = 28; N =
    // 10 ends at 24 and gives 27 & 0x1FC = 24. The step is at least 16, so the loop always
    // advances.
    pos += (name_length + 17) & 0x1FC;
  }
  return entries;
}

// A name for texts: a NUL byte shows as "\0" so a line is never cut short.
std::string TextOfName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

bool FindVolumeDescriptor(Disc& disc, uint64_t& base, uint32_t& root_sector, uint32_t& root_size,
                          Progress& progress) {
  // The likely places cost one sector read each, so they go before the scan, which may read up to
  // 2 GiB.
  for (uint64_t offset : kKnownDescriptorOffsets) {
    if (Probe(disc, offset, base, root_sector, root_size, progress)) return true;
  }
  progress.Log("  Known offsets failed - scanning for the XDVDFS magic (may take a moment)...");
  std::vector<uint8_t> chunk(kScanChunkBytes, 0);
  uint64_t position = 0;
  for (;;) {
    // Checked once per 1 MiB chunk, so a cancel takes effect after at most the chunk in progress.
    if (progress.cancel.load()) return false;
    const size_t n = disc.ReadAt(position, chunk.data(), chunk.size());
    if (n == 0) return false;
    if (n >= kXdvdfsMagicBytes) {
      const uint8_t* data = chunk.data();
      size_t from = 0;
      while (from < n) {
        // Jumps from one 'M' to the next, so the full compare runs only on candidates. Probe then
        // reads the whole sector into its own buffer and also demands the tail magic; a stray copy
        // of the text does not end the scan.
        const void* hit = std::memchr(data + from, 'M', n - from);
        if (hit == nullptr) break;
        const size_t p = static_cast<size_t>(static_cast<const uint8_t*>(hit) - data);
        if (p + kXdvdfsMagicBytes <= n &&
            std::memcmp(data + p, kXdvdfsMagic, kXdvdfsMagicBytes) == 0 &&
            Probe(disc, position + p, base, root_sector, root_size, progress)) {
          return true;
        }
        // No later start in this chunk could hold all 20 bytes.
        if (p + kXdvdfsMagicBytes + 1 > n) break;
        from = p + 1;
      }
    }
    position += n;
    if (position >= kScanLimitBytes) return false;
  }
}

std::vector<DirEntry> ReadDirectory(Disc& disc, uint64_t base, uint32_t sector, uint32_t size) {
  return ParseDirectory(ReadTableBytes(disc, base, sector, size));
}

bool IsUnsafeEntryName(std::string_view name) {
  // The length 4 is spelled out because the set includes a NUL, at which a plain C string would
  // end.
  return name.empty() || name == "." || name == ".." ||
         name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos;
}

// The claimed size and the depth are checked before anything is read. The caller must push the
// sector onto the ancestors after Ok and pop it when the folder is done; the loop check relies on
// that.
Extractor::TableVerdict Extractor::LoadTable(WalkGuard& guard, uint32_t sector, uint32_t size,
                                             int depth, std::vector<DirEntry>& entries) {
  if (guard.exhausted) return TableVerdict::Budget;
  if (size > kMaxTableBytes) return TableVerdict::TooLarge;
  if (depth > kMaxFolderDepth) return TableVerdict::TooDeep;
  const std::vector<uint8_t> bytes = ReadTableBytes(disc, base, sector, size);
  // Charges the bytes really read, not the claimed size. Four full 16 MiB tables reach exactly 64
  // MiB and still pass; one byte more exhausts the walk, and each later call answers Budget at
  // once.
  guard.table_bytes += bytes.size();
  if (guard.table_bytes > kMaxWalkTableBytes) {
    guard.exhausted = true;
    return TableVerdict::Budget;
  }
  entries = ParseDirectory(bytes);
  // Only a table with entries can loop; empty folders may share a sector.
  // A table listed by two folders that are not each other's ancestors is
  // walked at both places: the depth limit and the byte budget bound the
  // walk of tables shared over and over.
  if (!entries.empty() &&
      std::find(guard.ancestors.begin(), guard.ancestors.end(), sector) != guard.ancestors.end()) {
    return TableVerdict::Loops;
  }
  return TableVerdict::Ok;
}

uint64_t Extractor::Measure(uint32_t sector, uint32_t size) {
  WalkGuard guard;
  return MeasureTable(guard, sector, size, 0);
}

// Mirrors TreeTable's recursion without writing anything. A refused table counts as 0, and the sum
// is 64-bit because a few 32-bit file sizes could overflow less.
uint64_t Extractor::MeasureTable(WalkGuard& guard, uint32_t sector, uint32_t size, int depth) {
  std::vector<DirEntry> entries;
  if (LoadTable(guard, sector, size, depth, entries) != TableVerdict::Ok) return 0;
  guard.ancestors.push_back(sector);
  uint64_t total = 0;
  for (const DirEntry& entry : entries) {
    total += entry.is_dir ? MeasureTable(guard, entry.sector, entry.size, depth + 1) : entry.size;
  }
  guard.ancestors.pop_back();
  return total;
}

void Extractor::Tree(uint32_t sector, uint32_t size, const fs::path& dest,
                     const std::string& prefix) {
  WalkGuard guard;
  TreeTable(guard, sector, size, dest, prefix, 0);
}

void Extractor::Refuse(WalkGuard& guard, TableVerdict verdict, const std::string& rel,
                       uint32_t sector, uint32_t size) {
  const std::string item = rel.empty() ? std::string("(root folder)") : rel;
  std::string problem;
  std::string reason;
  switch (verdict) {
    case TableVerdict::TooLarge:
      problem = ": directory table of " + Grouped(size) + " bytes is too large, skipped";
      reason = "directory table too large";
      break;
    case TableVerdict::TooDeep:
      problem = ": folders nest deeper than " + std::to_string(kMaxFolderDepth) +
                " levels, skipped";
      reason = "nested too deep";
      break;
    case TableVerdict::Loops:
      problem = ": directory table at sector " + std::to_string(sector) +
                " loops back to a folder above it, skipped";
      reason = "directory table loops";
      break;
    case TableVerdict::Budget:
      // Running out of budget ends the whole walk, so one line covers it; the other verdicts
      // concern a single folder and are reported each time.
      if (guard.reported) return;
      guard.reported = true;
      problem = ": directory tables add up to more than " + Grouped(kMaxWalkTableBytes) +
                " bytes; this folder and the rest are skipped";
      reason = "too many directory tables";
      break;
    case TableVerdict::Ok:
      return;
  }
  problems.push_back(item + problem);
  progress.Log("  SKIPPED    " + item + "  (" + reason + " - corrupt directory table?)");
  REX_WARN(rex::LogCore(), "Launcher: disc image: {}{}", item, problem);
}

void Extractor::TreeTable(WalkGuard& guard, uint32_t sector, uint32_t size, const fs::path& dest,
                          const std::string& prefix, int depth) {
  std::vector<DirEntry> entries;
  const TableVerdict verdict = LoadTable(guard, sector, size, depth, entries);
  if (verdict != TableVerdict::Ok) {
    Refuse(guard, verdict, prefix, sector, size);
    return;
  }
  std::error_code ec;
  // A subfolder is made only once its table was accepted.
  if (depth > 0) fs::create_directories(dest, ec);
  // File data moves in 1 MiB steps (fewer system calls per byte) through
  // one buffer for the whole walk.
  if (copy_buffer.empty()) copy_buffer.resize(kFileCopyChunkBytes);
  std::vector<uint8_t>& buffer = copy_buffer;
  // Pushed before the entries are visited, so a subfolder that points back at this very table is
  // caught too.
  guard.ancestors.push_back(sector);
  for (const DirEntry& entry : entries) {
    // A nested call may have spent the budget, so each level checks again and unwinds. Leaving by
    // break keeps the pop below in step with the push.
    if (progress.cancel.load() || guard.exhausted) break;
    const std::string shown = TextOfName(entry.name);
    const std::string rel = prefix.empty() ? shown : prefix + "/" + shown;
    if (IsUnsafeEntryName(entry.name)) {
      problems.push_back(rel + ": unsafe entry name in the directory table, skipped");
      progress.Log("  SKIPPED    " + rel + "  (unsafe name - corrupt directory table?)");
      REX_WARN(rex::LogCore(), "Launcher: disc image: unsafe entry name {} skipped", rel);
      continue;
    }
    // Joined only after the name check: an absolute name would replace dest instead of extending
    // it.
    const fs::path target = dest / fs::path(entry.name);
    if (entry.is_dir) {
      TreeTable(guard, entry.sector, entry.size, target, rel, depth + 1);
    } else {
      ExtractFile(entry, target, rel, buffer);
    }
  }
  guard.ancestors.pop_back();
}

void Extractor::ExtractFile(const DirEntry& entry, const fs::path& target, const std::string& rel,
                            std::vector<uint8_t>& buffer) {
  // The error code is not examined: if the folder cannot be made, the open below fails and reports
  // the file. The root's dest is first created here, since TreeTable makes subfolders only.
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  FILE* out = std::fopen(target.c_str(), "wb");
  if (out == nullptr) {
    problems.push_back(rel + ": cannot create the file");
    progress.Log("  FAILED     " + rel + "  (cannot create)");
    return;
  }
  // Unbuffered: each chunk goes straight to the file, so a short
  // write is seen here and never hidden in a flush at close.
  std::setvbuf(out, nullptr, _IONBF, 0);
  uint64_t remaining = entry.size;
  uint64_t position = base + uint64_t{entry.sector} * kSectorBytes;
  uint64_t copied = 0;
  // Stays true while the system copy works. With base on the 4096 grid, a file at sector 3 starts
  // 6144 bytes in, off the grid, and so uses the buffer from its first chunk.
  bool direct = true;
  while (remaining > 0) {
    // A 2,500,000-byte file moves as 1,048,576, 1,048,576 and 402,848 bytes. Full steps keep an
    // aligned position aligned for the next system copy.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, buffer.size()));
    size_t got = 0;
    const int64_t direct_got = direct ? disc.CopyToFile(position, want, fileno(out)) : -1;
    if (direct_got >= 0) {
      got = static_cast<size_t>(direct_got);
      // Zero means the image has no more bytes here; the size check at the end then reports the
      // file as truncated.
      if (got == 0) break;
    } else {
      // No system copy (or it failed): this chunk and the rest go through
      // the buffer, where a failed read or write ends the file.
      direct = false;
      got = disc.ReadAt(position, buffer.data(), want);
      if (got == 0) break;
      if (std::fwrite(buffer.data(), 1, got, out) < got) break;
    }
    position += got;
    copied += got;
    done_bytes += got;
    remaining -= got;
  }
  std::fclose(out);
  // A total of 0 means there is nothing to divide by, so no fraction is shown.
  if (total_bytes != 0) {
    progress.SetFraction(static_cast<float>(static_cast<double>(done_bytes) /
                                            static_cast<double>(total_bytes)));
  }
  // An empty file skips the loop and counts as extracted, 0 of 0 bytes. A truncated one stays on
  // disk with what was written, but is not counted.
  if (copied == entry.size) {
    ++files;
    progress.Log("  extracted  " + rel + "  (" + Grouped(copied) + " bytes)");
  } else {
    problems.push_back(rel + ": wrote " + Grouped(copied) + " of " + Grouped(entry.size) +
                       " bytes (truncated)");
    progress.Log("  TRUNCATED  " + rel + "  (" + Grouped(copied) + " of " + Grouped(entry.size) +
                 " bytes)");
  }
}

}  // namespace morvex::launcher
