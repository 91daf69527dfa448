// Fuzzes the console disc install reader: header, part files, hash tree
// verification and reading the install as a disc image, end to end
// through the import into a scratch folder.
#include <openssl/sha.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "launcher/import/console_install.h"
#include "launcher/import/game_import.h"

using namespace morvex::launcher;
namespace fs = std::filesystem;

namespace {

void Write(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// One part holding `image` with a correct hash tree; returns the root hash.
std::string SoundPart(const testing::ImageLayout& image, uint64_t blocks, uint8_t root[20]) {
  std::string part(kGodBlockBytes, '\0');
  std::string level1(kGodBlockBytes, '\0');
  std::vector<uint8_t> block(kGodBlockBytes);
  for (uint64_t s = 0, g = 0; s < blocks; s += kGodBlocksPerGroup, ++g) {
    const uint64_t n = std::min(blocks - s, kGodBlocksPerGroup);
    std::string level0(kGodBlockBytes, '\0');
    std::string data;
    for (uint64_t j = 0; j < n; ++j) {
      std::fill(block.begin(), block.end(), 0);
      image.ReadAt((s + j) * kGodBlockBytes, block.data(), block.size());
      SHA1(block.data(), block.size(), reinterpret_cast<uint8_t*>(level0.data()) + 20 * j);
      data.append(reinterpret_cast<const char*>(block.data()), block.size());
    }
    SHA1(reinterpret_cast<const uint8_t*>(level0.data()), level0.size(),
         reinterpret_cast<uint8_t*>(level1.data()) + 20 * g);
    part += level0 + data;
  }
  part.replace(0, level1.size(), level1);
  SHA1(reinterpret_cast<const uint8_t*>(level1.data()), level1.size(), root);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::Scratch scratch;
  if (size < 2) return 0;
  scratch.Reset();
  const uint8_t mode = data[0];
  ++data;
  --size;
  const fs::path header_path = scratch.root() / "HEADER";
  const fs::path data_folder = scratch.root() / "HEADER.data";
  fs::create_directories(data_folder);

  // Header: up to 1024 fuzz bytes; in sound mode with the identifying
  // fields, block count and root hash of a correct install.
  const size_t header_bytes = std::min<size_t>(size, mode & 2 ? 1024 : (data[0] | 0x300));
  std::string header(reinterpret_cast<const char*>(data), std::min(size, header_bytes));
  const uint8_t* rest = data + header.size();
  const size_t rest_size = size - header.size();
  if (mode & 1) {
    header.resize(1024, '\0');
    std::memcpy(header.data(), "CON ", 4);
    const uint32_t fields[2][2] = {{0x344, 0x7000}, {0x360, 0x51D20E3A}};
    for (const auto& f : fields) {
      for (int i = 0; i < 4; ++i) header[f[0] + i] = static_cast<char>(f[1] >> (24 - 8 * i));
    }
    const testing::ImageLayout image = fuzz::StructuredImage(rest, rest_size);
    const uint64_t blocks = (image.size() + kGodBlockBytes - 1) / kGodBlockBytes;
    uint8_t root[20];
    Write(data_folder / "Data0000", SoundPart(image, blocks, root));
    std::memcpy(header.data() + kGodRootHashOffset, root, 20);
    header[kGodFlagsOffset] = static_cast<char>(mode & 0x80 ? 1 : 0);
    for (int i = 0; i < 3; ++i) {
      header[kGodBlockCountOffset + i] = static_cast<char>(blocks >> (16 - 8 * i));
      header[kGodBlockOffsetOffset + i] = 0;
    }
  } else {
    // Raw part files: the rest, split in two at a fuzzed point.
    const size_t cut = rest_size == 0 ? 0 : rest[0] * 64 % (rest_size + 1);
    Write(data_folder / "Data0000", std::string(reinterpret_cast<const char*>(rest), cut));
    if (mode & 4) {
      Write(data_folder / "Data0001",
            std::string(reinterpret_cast<const char*>(rest) + cut, rest_size - cut));
    }
  }
  Write(header_path, header);

  // The reader's pieces on their own, with reads at fuzzed offsets...
  Progress progress;
  GodOpenResult opened = OpenGodDisc(header_path, progress);
  if (opened.disc) {
    CheckGodParts(*opened.disc);
    opened.disc->Verify(progress);
    std::vector<uint8_t> buffer(9000);
    for (size_t i = 0; i + 8 <= std::min<size_t>(rest_size, 64); i += 8) {
      const uint64_t offset = fuzz::Le32(rest + i) * (static_cast<uint64_t>(rest[i + 4]) + 1);
      opened.disc->ReadAt(offset, buffer.data(), (rest[i + 5] * 37) % buffer.size());
    }
  }
  // ...and the whole import, which extracts only a sound install.
  Progress import_progress;
  ExtractGame(header_path, scratch.out() / "assets", scratch.out() / "dlc", import_progress);
  scratch.CheckContained({"HEADER", "HEADER.data"});
  return 0;
}
