// Writes the seed inputs of the import fuzz targets, in the forms the
// targets read (a mode byte, then the bytes): a small disc image, whole and
// as the volume's tables, and console installs of it.
//   import_fuzz_seeds <seeds folder>
// makes <seeds folder>/morvex_fuzz_disc_image and .../morvex_fuzz_console_install.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/builders.h"

namespace fs = std::filesystem;
using namespace morvex::launcher::testing;

namespace {

std::string Bytes(const ImageLayout& layout, uint64_t from = 0) {
  std::string out(layout.size() - from, '\0');
  layout.ReadAt(from, out.data(), out.size());
  return out;
}

std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// The structured form: root sector and size, then everything from sector 33.
std::string Tables(const XdvdfsImage& image) {
  return Le32(image.root_sector) + Le32(image.root_size) + Bytes(image.layout, 33 * 2048);
}

std::vector<XNode> Tree(int variant) {
  std::vector<XNode> root = {
      XNode::File("default.xex", "XEX2 title bytes"),
      XNode::Dir("media", {XNode::File("a.txt", "hello"), XNode::Big("b.bin", 5000, 7),
                           XNode::Dir("sub", {XNode::File("c", "c")})}),
      XNode::Dir("empty", {}),
  };
  if (variant == 1) {
    for (int i = 0; i < 12; ++i) root.push_back(XNode::File("f" + std::to_string(i), std::string(i * 3, 'x')));
  }
  return root;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: import_fuzz_seeds <seeds folder>\n");
    return 2;
  }
  const fs::path root = argv[1];
  const fs::path disc = root / "morvex_fuzz_disc_image";
  const fs::path god = root / "morvex_fuzz_console_install";
  fs::remove_all(disc);
  fs::remove_all(god);
  fs::create_directories(disc);
  fs::create_directories(god);

  for (int variant = 0; variant < 2; ++variant) {
    const std::string v = std::to_string(variant);
    const EmptyDirStyle style = variant ? EmptyDirStyle::SharedTable : EmptyDirStyle::ZeroTable;
    const XdvdfsImage image = BuildXdvdfs(Tree(variant), 0x10000, style);
    // Mode 1: the whole image; mode 0: the volume's tables.
    WriteBytes(disc / ("image" + v), "\x01" + Bytes(image.layout));
    WriteBytes(disc / ("tables" + v), std::string(1, '\0') + Tables(image));

    // Sound installs (mode bit 0, a 1024-byte header, bit 7 the flags byte)
    // around the same tables.
    const std::string header = XContentHeader("CON ", 0x7000, 0x51D20E3A, 1024);
    WriteBytes(god / ("sound" + v), "\x03" + header + Tables(image));
    WriteBytes(god / ("sound_flags" + v), "\x83" + header + Tables(image));

    // Raw part files (mode bit 2: two of them) of an install the builder made.
    TempDir scratch;
    const GodInstall install = BuildGod(image.layout, scratch.path(), "HEADER");
    const std::string made = ReadBytes(install.header).substr(0, 1024);
    std::string parts;
    for (const fs::path& p : install.parts) parts += ReadBytes(p);
    WriteBytes(god / ("raw" + v), "\x06" + made + parts);
  }
  return 0;
}
