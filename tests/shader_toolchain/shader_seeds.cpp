// Writes the seed inputs of the shader fuzz targets from what the build
// made: the title's SPIR-V package as it stands and cut to one entry, its
// modules as SMOL-V streams and as instruction words, the corpus shaders'
// containers, and the HLSL the translator makes of them.
//   shader_fuzz_seeds <seeds folder> <vulkan_spirv.bin>
// makes one folder per fuzz target below <seeds folder>.
#include <zstd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pellacor/shader_recompiler.h"
#include "smolv/smolv.h"
#include "xenos_asm/corpus.h"

namespace fs = std::filesystem;

namespace {

void Write(const fs::path& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) {
    std::fprintf(stderr, "shader_fuzz_seeds: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}
void Write(const fs::path& path, const std::vector<uint8_t>& bytes) { Write(path, bytes.data(), bytes.size()); }

// Package numbers are little-endian.
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}
void SetU32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

fs::path Fresh(const fs::path& folder) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: shader_fuzz_seeds <seeds folder> <vulkan_spirv.bin>\n");
    return 2;
  }
  const fs::path root = argv[1];
  std::ifstream in(argv[2], std::ios::binary);
  const std::vector<uint8_t> package((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Header: magic, version, count at 8, table at 16, blob area at 20;
  // entries of 56 bytes: blob offset at 8, stored size at 12, SPIR-V size at 16.
  if (package.size() < 32 || std::memcmp(package.data(), "QVKS", 4) != 0 || U32(package, 8) == 0) {
    std::fprintf(stderr, "shader_fuzz_seeds: %s is not a package with shaders\n", argv[2]);
    return 1;
  }
  const uint32_t count = U32(package, 8), table = U32(package, 16), blobs = U32(package, 20);

  const fs::path check = Fresh(root / "package_check_fuzz");
  Write(check / "package.bin", package);
  {
    // The first entry alone, its frame right behind the table.
    const size_t frame = blobs + U32(package, table + 8), stored = U32(package, table + 12);
    std::vector<uint8_t> one(package.begin(), package.begin() + 32);
    one.insert(one.end(), package.begin() + table, package.begin() + table + 56);
    SetU32(one, 8, 1);
    SetU32(one, 16, 32);
    SetU32(one, 20, 32 + 56);
    SetU32(one, 32 + 8, 0);
    one.insert(one.end(), package.begin() + frame, package.begin() + frame + stored);
    Write(check / "first_entry.bin", one);
  }

  const fs::path smolv_dir = Fresh(root / "smolv_fuzz");
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = table + 56 * size_t{i};
    const size_t frame = blobs + U32(package, at + 8), stored = U32(package, at + 12);
    std::vector<uint8_t> spirv(U32(package, at + 16));
    if (frame + stored > package.size() ||
        ZSTD_decompress(spirv.data(), spirv.size(), package.data() + frame, stored) != spirv.size()) {
      std::fprintf(stderr, "shader_fuzz_seeds: entry %u does not decompress\n", i);
      return 1;
    }
    std::vector<uint8_t> encoded;
    if (!smolv::Encode(spirv.data(), spirv.size(), encoded)) {
      std::fprintf(stderr, "shader_fuzz_seeds: entry %u does not encode\n", i);
      return 1;
    }
    Write(smolv_dir / (std::to_string(i) + ".smolv"), encoded);
    // The target's second half reads instruction words behind its own header.
    Write(smolv_dir / (std::to_string(i) + ".words"), spirv.data() + 20, spirv.size() - 20);
  }

  const fs::path containers = Fresh(root / "pellacor_fuzz_container");
  const fs::path hlsl = Fresh(root / "input_locations_fuzz");
  const auto corpus = xenos_asm::Corpus();
  for (size_t i = 0; i < corpus.size(); ++i) {
    const std::vector<uint8_t> bytes = xenos_asm::Assemble(corpus[i].desc).bytes;
    // Mode byte 0: the container as it is; 1: the i-th corpus shader, unpatched.
    std::vector<uint8_t> whole = {0};
    whole.insert(whole.end(), bytes.begin(), bytes.end());
    Write(containers / (corpus[i].name + ".bin"), whole);
    Write(containers / (corpus[i].name + ".pick"), std::vector<uint8_t>{1, static_cast<uint8_t>(i)});
    pellacor::ShaderRecompiler t;
    if (!t.recompile(bytes.data(), bytes.size(), "// header")) {
      std::fprintf(stderr, "shader_fuzz_seeds: %s does not translate: %s\n", corpus[i].name.c_str(), t.error().c_str());
      return 1;
    }
    Write(hlsl / (corpus[i].name + ".hlsl"), t.out.data(), t.out.size());
  }
  return 0;
}
