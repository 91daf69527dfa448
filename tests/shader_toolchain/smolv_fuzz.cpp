// Fuzzes the compactor: any stream decodes safely, any well-formed module round-trips.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "smolv/smolv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // As an encoded stream: must fail or succeed without reading or writing out of bounds.
  size_t decoded = smolv::GetDecodedBufferSize(data, size);
  if (decoded != 0 && decoded <= (1u << 20)) {
    std::vector<uint8_t> out(decoded);
    smolv::Decode(data, size, out.data(), out.size());
  }
  // As instruction words after a valid header: what encodes must decode to itself.
  std::vector<uint32_t> words = {0x07230203, 0x00010000, 0, 100, 0};
  std::vector<uint32_t> body(size / 4);
  if (!body.empty()) std::memcpy(body.data(), data, body.size() * 4);
  words.insert(words.end(), body.begin(), body.end());
  std::vector<uint8_t> encoded;
  if (smolv::Encode(words.data(), words.size() * 4, encoded)) {
    std::vector<uint8_t> back(smolv::GetDecodedBufferSize(encoded.data(), encoded.size()));
    if (back.size() != words.size() * 4 || !smolv::Decode(encoded.data(), encoded.size(), back.data(), back.size()) ||
        std::memcmp(back.data(), words.data(), back.size()) != 0) {
      __builtin_trap();
    }
  }
  return 0;
}
