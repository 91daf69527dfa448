// xenos_asm_corpus FOLDER: writes each corpus shader as FOLDER/<name>.bin.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "xenos_asm/corpus.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: xenos_asm_corpus FOLDER\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::error_code ec;
  // The error code is not examined. A folder that could not be created shows up at the first
  // shader, whose file then fails to open.
  std::filesystem::create_directories(folder, ec);
  for (const auto& shader : xenos_asm::Corpus()) {
    const xenos_asm::Assembled a = xenos_asm::Assemble(shader.desc);
    const std::filesystem::path path = folder / (shader.name + ".bin");
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(a.bytes.data()), std::streamsize(a.bytes.size()));
    // A stream that failed to open also fails this test, so one check covers both opening and
    // writing.
    if (!out) {
      std::fprintf(stderr, "xenos_asm_corpus: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
