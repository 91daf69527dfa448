// Fuzzes the disc image reader: descriptor search, directory tables and
// extraction, over an in-memory image.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "launcher/import/disc_image.h"

using namespace morvex::launcher;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::Scratch scratch;
  if (size == 0) return 0;
  scratch.Reset();
  const uint8_t mode = data[0];
  ++data;
  --size;
  // Mode bit 0: the bytes are the whole image (the scan path); otherwise a
  // volume is built around them so the tables are reached at once.
  const testing::ImageLayout layout =
      (mode & 1) ? [&] {
        testing::ImageLayout raw;
        raw.Put(0, std::string(reinterpret_cast<const char*>(data), size));
        return raw;
      }()
                 : fuzz::StructuredImage(data, size);
  testing::LayoutDisc disc(layout);
  Progress progress;
  std::vector<std::string> problems;
  uint64_t base = 0;
  uint32_t root_sector = 0;
  uint32_t root_size = 0;
  if (FindVolumeDescriptor(disc, base, root_sector, root_size, progress)) {
    Extractor extractor(disc, base, progress, problems);
    extractor.total_bytes = extractor.Measure(root_sector, root_size);
    extractor.Tree(root_sector, root_size, scratch.out(), "");
    if (extractor.done_bytes > extractor.total_bytes) __builtin_trap();
  }
  scratch.CheckContained();
  return 0;
}
