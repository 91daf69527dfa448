// Writes the seed inputs of the level-reading fuzz target, in the form it
// reads: the six fetch words as the guest stores them (big-endian), a flag
// byte (bit 0: a texture header's words, bit 1: signed formats) and a byte
// of level (low nibble) and layer (high nibble).
//   read_level_seeds <seeds folder>
// makes <seeds folder>/read_level_fuzz/<name>.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

struct Seed {
  const char* name;
  uint32_t w[6];
  uint8_t flags, level_layer;
};

// Fields: w0 type 2, pitch / 32 at 22, tiled at 31; w1 format, endian at 6,
// stacked at 10, page at 12; w2 sizes; w4 max mip at 6; w5 dimension at 9,
// packed mips at 11, mip page at 12.
constexpr Seed kSeeds[] = {
    {"tiled_rgba8_256_mips", {2 | 8u << 22 | 1u << 31, 6 | 2u << 6 | 16u << 12, 255 | 255u << 13, 0, 8u << 6,
                              1u << 9 | 1u << 11 | 80u << 12}, 0, 3},
    {"linear_565_100x50", {2 | 4u << 22, 4 | 1u << 6 | 200u << 12, 99 | 49u << 13, 0, 0, 1u << 9}, 0, 0},
    {"dxt1_tail_level", {2 | 8u << 22 | 1u << 31, 18 | 2u << 6 | 40u << 12, 255 | 255u << 13, 0, 8u << 6,
                         1u << 9 | 1u << 11 | 120u << 12}, 0, 6},
    {"ctx1_tiled", {2 | 2u << 22 | 1u << 31, 60 | 300u << 12, 63 | 63u << 13, 0, 0, 1u << 9}, 0, 0},
    {"volume_16bit", {2 | 1u << 22 | 1u << 31, 25 | 3u << 6 | 64u << 12, 31 | 31u << 11 | 7u << 22, 0, 2u << 6,
                      2u << 9 | 90u << 12}, 2, 1},
    {"cube_float4_layer5", {2 | 1u << 22 | 1u << 31, 38 | 10u << 12, 31 | 31u << 13 | 5u << 26, 0, 1u << 6,
                            3u << 9 | 30u << 12}, 0, 0x51},
    {"stacked_depth_float", {2 | 2u << 22 | 1u << 31, 23 | 1u << 10 | 250u << 12, 63 | 63u << 13 | 4u << 26, 0, 0,
                             1u << 9}, 0, 0x30},
    {"past_the_end_8bit", {2 | 8u << 22, 2 | 255u << 12, 255 | 63u << 13, 0, 0, 1u << 9}, 0, 0},
    {"header_virtual_words", {2 | 4u << 22 | 1u << 31, 6 | 0xA0010000u, 127 | 127u << 13, 0, 3u << 6,
                              1u << 9 | 0xE0020000u}, 1, 2},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: read_level_seeds <seeds folder>\n");
    return 2;
  }
  const fs::path dir = fs::path(argv[1]) / "read_level_fuzz";
  std::error_code ec;
  fs::create_directories(dir, ec);
  for (const Seed& s : kSeeds) {
    std::string bytes;
    for (uint32_t w : s.w) {
      for (int i = 3; i >= 0; --i) bytes.push_back(static_cast<char>(w >> (8 * i)));
    }
    bytes.push_back(static_cast<char>(s.flags));
    bytes.push_back(static_cast<char>(s.level_layer));
    std::ofstream out(dir / s.name, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::fprintf(stderr, "read_level_seeds: cannot write %s\n", (dir / s.name).c_str());
      return 1;
    }
  }
  return 0;
}
