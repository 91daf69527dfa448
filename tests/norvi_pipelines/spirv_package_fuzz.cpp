// Any file handed to the package reader: the checks either refuse it or
// every entry's blob lies inside the file, and decompression stays inside
// the blob and the entry's size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "spirv_package_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly `size` bytes, so that the address sanitizer sees any
  // read past the file's end.
  std::vector<uint8_t> file(data, data + size);
  const norvi::gpu::SpirvPackageView v = norvi::gpu::ParseSpirvPackage(file);
  if (!v.attached()) return 0;
  std::vector<uint8_t> spirv;
  for (const auto& e : v.entries) {
    if (v.Find(e.hash) != &e) std::abort();
    // Bound the work per input; sizes are the file's to choose.
    if (e.spirv_size > (1u << 20)) continue;
    if (norvi::gpu::DecompressPackagedSpirv(v, e, spirv) && spirv.size() != e.spirv_size) std::abort();
  }
  return 0;
}
