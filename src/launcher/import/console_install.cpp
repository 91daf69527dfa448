/*
 * Presents the data blocks of a package, spread over numbered part files beside its header file,
 * as one continuous range of bytes, and checks those files by size or by SHA-1. OpenGodDisc comes
 * first: it reads the root hash and block count and builds the part paths that everything else
 * relies on, without opening a part. CheckGodParts then compares sizes only, while GodDisc::Verify
 * follows the hashes from the root down to each data block through file handles of its own.
 * GodDisc::ReadAt turns an offset into a part and a place in it, opening parts on first use and
 * keeping them open.
 */
#include "launcher/import/console_install.h"

#include <cstring>
#include <system_error>

#include "launcher/import/import_text.h"

namespace morvex::launcher {
namespace fs = std::filesystem;

namespace {

// Stream buffer for part files: sequential 4096-byte reads come from memory.
constexpr size_t kStreamBufferBytes = 1 << 20;
// Data blocks hashed together during verification.
constexpr uint64_t kBatchBlocks = 8;

// Part 3 is "Data0003".
std::string PartName(uint64_t part) {
  char name[32];
  std::snprintf(name, sizeof(name), "Data%04llu", static_cast<unsigned long long>(part));
  return name;
}

}  // namespace

uint64_t GodPartBlocks(uint64_t block_count, uint64_t part) {
  const uint64_t first = part * kGodBlocksPerPart;
  // Past the last part the unsigned subtraction below would wrap to a huge count.
  if (first >= block_count) return 0;
  return std::min(block_count - first, kGodBlocksPerPart);
}

// Size of a part file holding `blocks` data blocks: one level-0 table for each started group, plus
// one level-1 table. A single data block thus takes 1 + 1 + 1 = 3 blocks, or 12288 bytes.
uint64_t GodPartFileBytes(uint64_t blocks) {
  const uint64_t groups = (blocks + kGodBlocksPerGroup - 1) / kGodBlocksPerGroup;
  return (blocks + groups + 1) * kGodBlockBytes;
}

bool File::Open(const fs::path& path) {
  // Closes the previous file before its buffer is handed to the next stream.
  stream.reset();
  stream.reset(std::fopen(path.c_str(), "rb"));
  // -1 means the place in the stream is unknown, which forces a seek before the next read.
  position = -1;
  if (!stream) return false;
  if (!buffer) buffer = std::make_unique<char[]>(kStreamBufferBytes);
  // Must precede any other operation on the stream. The stream uses this memory until it is
  // closed, so the buffer has to outlive it.
  std::setvbuf(stream.get(), buffer.get(), _IOFBF, kStreamBufferBytes);
  return true;
}

// Returns fewer bytes than asked for at the end of the file or on an error, and 0 without a
// stream.
size_t File::ReadAt(uint64_t offset, void* buffer, size_t length) {
  if (!stream || offset > static_cast<uint64_t>(INT64_MAX)) return 0;
  // Sequential reads skip the seek, which could throw away the buffered data.
  if (position != static_cast<int64_t>(offset)) {
    if (fseeko(stream.get(), static_cast<off_t>(offset), SEEK_SET) != 0) {
      position = -1;
      return 0;
    }
  }
  const size_t got = std::fread(buffer, 1, length, stream.get());
  // After a short read the place is not relied on; the next call seeks, which also clears the
  // end-of-file mark.
  position = got == length ? static_cast<int64_t>(offset + got) : -1;
  return got;
}

// Closes the parts from last to first; a vector's own destruction promises no order.
GodDisc::~GodDisc() {
  while (!part_files.empty()) part_files.pop_back();
}

GodOpenResult OpenGodDisc(const fs::path& header_path, Progress& progress) {
  GodOpenResult result;
  auto disc = std::make_unique<GodDisc>();
  disc->header_path = header_path;
  uint8_t header[kGodHeaderReadBytes];
  size_t got = 0;
  if (FILE* file = std::fopen(header_path.c_str(), "rb")) {
    if (fseeko(file, 0, SEEK_SET) == 0) got = std::fread(header, 1, sizeof(header), file);
    std::fclose(file);
  }
  // The length is tested first, because only the first `got` bytes of the array have been filled.
  // A header that cannot be opened leaves `got` at 0 and ends here too.
  if (got < kGodMinHeaderBytes ||
      (std::memcmp(header, "LIVE", 4) != 0 && std::memcmp(header, "CON ", 4) != 0 &&
       std::memcmp(header, "PIRS", 4) != 0)) {
    result.failure = NameText(header_path) + ": not an XContent package";
    return result;
  }
  std::memcpy(disc->root_hash.data(), header + kGodRootHashOffset, disc->root_hash.size());
  disc->data_block_count = ReadBe24(header + kGodBlockCountOffset);
  const unsigned flags = header[kGodFlagsOffset];
  const unsigned block_offset = ReadBe24(header + kGodBlockOffsetOffset);
  if (flags != 0 || block_offset != 0) {
    char line[160];
    std::snprintf(line, sizeof(line),
                  "  NOTE: unusual container layout (flags=0x%x, dataBlockOffset=0x%x) - "
                  "untested, attempting anyway",
                  flags, block_offset);
    progress.Log(line);
  }
  disc->data_folder = header_path.parent_path();
  // Appended to the whole name, not put in place of an extension: "a.b" becomes "a.b.data".
  disc->data_folder /= header_path.filename().native() + ".data";
  if (!IsDirectory(disc->data_folder)) {
    result.failure = NameText(disc->data_folder) + ": data folder is missing beside " +
                     NameText(header_path);
    return result;
  }
  // Rounded up, so a last, partly filled part counts; zero blocks give zero parts.
  const uint64_t parts = (disc->data_block_count + kGodBlocksPerPart - 1) / kGodBlocksPerPart;
  for (uint64_t i = 0; i < parts; ++i) disc->part_paths.push_back(disc->data_folder / PartName(i));
  disc->part_files.resize(parts);
  disc->data_bytes = disc->data_block_count * kGodBlockBytes;
  result.disc = std::move(disc);
  return result;
}

// Collects every problem instead of stopping at the first. It reads no content, so a file of the
// right size passes even with damaged data.
std::vector<std::string> CheckGodParts(const GodDisc& disc) {
  std::vector<std::string> problems;
  const uint64_t parts = disc.part_paths.size();
  for (uint64_t i = 0; i < parts; ++i) {
    const fs::path& path = disc.part_paths[i];
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec || status.type() == fs::file_type::not_found) {
      problems.push_back(NameText(path) + " is missing (the install has " + std::to_string(parts) +
                         " data files)");
      continue;
    }
    const uint64_t expected = GodPartFileBytes(GodPartBlocks(disc.data_block_count, i));
    const uintmax_t size = fs::file_size(path, ec);
    if (ec || size != expected) {
      // A size that cannot be read (a folder, say) is no match either.
      problems.push_back(NameText(path) + " is " + Grouped(ec ? 0 : size) + " bytes, expected " +
                         Grouped(expected) + " - the copy is incomplete");
    }
  }
  return problems;
}

std::vector<std::string> GodDisc::Verify(Progress& progress) {
  std::vector<std::string> problems;
  // The header vouches for the first part's level-1 table; each table then vouches for the next
  // part's.
  Sha1Digest expected = root_hash;
  // Fixed buffers serve every part. The level-1 buffer keeps what the last
  // read left in it: its entry 203 is the next part's expected digest.
  std::vector<uint8_t> level1(kGodBlockBytes, 0);
  std::vector<uint8_t> level0(kGodBlockBytes, 0);
  std::vector<uint8_t> block(kBatchBlocks * kGodBlockBytes, 0);
  std::vector<Sha1Digest> digests(kBatchBlocks);
  const uint64_t parts = part_paths.size();
  const auto digest_is = [](const std::vector<uint8_t>& data, const uint8_t* want) {
    const Sha1Digest got = Sha1::Hash(data.data(), data.size());
    return std::memcmp(got.data(), want, got.size()) == 0;
  };
  for (uint64_t i = 0; i < parts; ++i) {
    // Looked at once per part. A cancelled run returns what it found so far, so an empty list is a
    // pass only if `progress.cancel` is not set.
    if (progress.cancel.load()) break;
    const uint64_t b = GodPartBlocks(data_block_count, i);
    const std::string name = NameText(part_paths[i]);
    progress.Log("  verifying " + name + " ...");
    progress.SetFraction(static_cast<float>(i) / static_cast<float>(parts));

    std::string problem;
    File file;
    if (!file.Open(part_paths[i]) ||
        file.ReadAt(0, level1.data(), kGodBlockBytes) < kGodBlockBytes) {
      problem = name + ": cannot read its level-1 hash table";
    } else if (!digest_is(level1, expected.data())) {
      problem = name + ": level-1 hash table does not match";
    } else {
      uint64_t p = kGodBlockBytes;
      // `s` is the group's first block within the part, `g` the group's number and `n` its block
      // count, smaller for a last, partial group.
      for (uint64_t s = 0, g = 0, n = 0; s < b && problem.empty(); s += n, ++g) {
        n = std::min(b - s, kGodBlocksPerGroup);
        if (file.ReadAt(p, level0.data(), kGodBlockBytes) < kGodBlockBytes) {
          problem = name + ": short read at its hash table for blocks " + std::to_string(s);
          break;
        }
        p += kGodBlockBytes;
        // Digests lie packed at 20 bytes each: group 2 is checked against bytes 40 to 59 of the
        // level-1 table.
        if (!digest_is(level0, level1.data() + 20 * g)) {
          problem = name + ": hash table for blocks " + std::to_string(s) + "-" +
                    std::to_string(s + n - 1) + " does not match";
          break;
        }
        // Data blocks go through the hash eight at a time (still read
        // one 4096-byte block each); the first failure in block order is
        // the one reported, as if they had been checked one by one.
        for (uint64_t j = 0; j < n && problem.empty(); j += kBatchBlocks) {
          // The last batch may be smaller: 12 blocks go as 8 and then 4.
          const uint64_t want = std::min<uint64_t>(kBatchBlocks, n - j);
          uint64_t read = 0;
          while (read < want && file.ReadAt(p, block.data() + read * kGodBlockBytes,
                                            kGodBlockBytes) == kGodBlockBytes) {
            p += kGodBlockBytes;
            ++read;
          }
          Sha1::Hash4096(block.data(), read, digests.data());
          for (uint64_t k = 0; k < want; ++k) {
            // Only the first `read` digests are filled. Testing this first stops before the unread
            // ones, yet a bad hash earlier in the batch is still reported ahead of the short read.
            if (k == read) {
              problem = name + ": short read at data block " + std::to_string(s + j + k);
              break;
            }
            if (std::memcmp(digests[k].data(), level0.data() + 20 * (j + k), 20) != 0) {
              problem = name + ": data block " + std::to_string(s + j + k) + " fails its hash";
              break;
            }
          }
        }
      }
    }
    if (problem.empty()) {
      progress.Log("    ok");
    } else {
      progress.Log("    CORRUPT");
      problems.push_back(problem + " - the copy is corrupt");
    }
    // Done even after a bad data block, so one damaged part does not keep the later ones from
    // being checked.
    std::memcpy(expected.data(), level1.data() + 20 * kGodNextPartEntry, expected.size());
  }
  return problems;
}

// Returns the bytes delivered, fewer than `length` at the end of the data or when a part cannot be
// opened or read. It checks no hashes; that is left to Verify.
size_t GodDisc::ReadAt(uint64_t offset, void* buffer, size_t length) {
  if (length == 0) return 0;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  size_t total = 0;
  constexpr uint64_t kPartDataBytes = kGodBlocksPerPart * kGodBlockBytes;
  while (offset < data_bytes) {
    const uint64_t part = offset / kPartDataBytes;
    if (part >= part_files.size()) break;
    File& file = part_files[part];
    // A failed open leaves the slot empty; a later call tries again.
    if (!file && !file.Open(part_paths[part])) break;
    const uint64_t b = (offset / kGodBlockBytes) % kGodBlocksPerPart;
    const uint64_t in_block = offset % kGodBlockBytes;
    // Skips the level-1 table and the first level-0 table, then one more table for each full group
    // before `b`. Offset 5000 is byte 904 of block 1, so it lies at 8192 + 4096 + 904 = 13192.
    const uint64_t file_offset =
        2 * kGodBlockBytes + (b + b / kGodBlocksPerGroup) * kGodBlockBytes + in_block;
    // A piece stops at the block's end, since a hash table may follow there. 10000 bytes from
    // offset 5000 are read as 3192, 4096 and 2712.
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(kGodBlockBytes - in_block, length - total));
    const size_t got = file.ReadAt(file_offset, out + total, want);
    if (got == 0) break;
    total += got;
    offset += got;
    if (total == length) break;
  }
  return total;
}

}  // namespace morvex::launcher
