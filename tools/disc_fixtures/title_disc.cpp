// Build tool: writes the test title's game data as an Xbox 360 disc image
// and as a console disc install of that image, for trying the import by
// hand and for the program tests.
//   morvex_title_disc <assets folder> <out.iso> <install folder>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/builders.h"

namespace fs = std::filesystem;
using morvex::launcher::testing::XNode;

namespace {

std::vector<XNode> Tree(const fs::path& folder) {
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(folder)) entries.push_back(e.path());
  std::sort(entries.begin(), entries.end());
  std::vector<XNode> nodes;
  for (const fs::path& p : entries) {
    if (fs::is_directory(p)) {
      nodes.push_back(XNode::Dir(p.filename().string(), Tree(p)));
    } else if (fs::is_regular_file(p)) {
      nodes.push_back(XNode::File(p.filename().string(), morvex::launcher::testing::ReadBytes(p)));
    }
  }
  return nodes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: morvex_title_disc <assets> <out.iso> <install folder>\n");
    return 2;
  }
  try {
    const auto image = morvex::launcher::testing::BuildXdvdfs(Tree(argv[1]));
    image.layout.WriteFile(argv[2]);
    const fs::path install = fs::path(argv[3]);
    fs::remove_all(install);
    morvex::launcher::testing::BuildGod(image.layout, install / "51D20E3A" / "00007000", "TESTTITLE");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "morvex_title_disc: %s\n", e.what());
    return 1;
  }
  return 0;
}
