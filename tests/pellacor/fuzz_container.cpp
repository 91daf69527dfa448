// libFuzzer target: arbitrary bytes as a shader container. Half the inputs
// are taken as they are; the other half patch bytes of a corpus shader, so
// that an empty starting corpus still reaches deep into well-formed
// containers. The translator must answer every input with either HLSL or
// a clear error, and never read outside the bytes it was given
// (AddressSanitizer watches).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pellacor/shader_recompiler.h"
#include "xenos_asm/corpus.h"

namespace {

const std::vector<std::vector<uint8_t>>& Seeds() {
  static const std::vector<std::vector<uint8_t>> seeds = [] {
    std::vector<std::vector<uint8_t>> s;
    for (const auto& shader : xenos_asm::Corpus()) s.push_back(xenos_asm::Assemble(shader.desc).bytes);
    return s;
  }();
  return seeds;
}

void Check(const std::vector<uint8_t>& bytes) {
  pellacor::ShaderRecompiler t;
  // Copy into an exactly sized heap block so that any read past the end
  // is caught.
  uint8_t* data = bytes.empty() ? nullptr : static_cast<uint8_t*>(std::malloc(bytes.size()));
  if (data != nullptr) std::copy(bytes.begin(), bytes.end(), data);
  const bool ok = t.recompile(data, bytes.size(), "// header");
  if (ok == t.error().empty() && ok != t.out.empty()) {
    // consistent
  } else {
    std::abort();
  }
  std::free(data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if ((data[0] & 1) == 0) {
    Check(std::vector<uint8_t>(data + 1, data + size));
    return 0;
  }
  // Patch mode: byte 1 picks a seed; then (offset u16, value u8) triples.
  const auto& seeds = Seeds();
  std::vector<uint8_t> bytes = seeds[(size > 1 ? data[1] : 0) % seeds.size()];
  for (size_t i = 2; i + 2 < size; i += 3) {
    const size_t at = (size_t(data[i]) << 8 | data[i + 1]) % (bytes.size() + 1);
    if (at == bytes.size())
      bytes.resize(data[i + 2] % (bytes.size() + 1));  // truncation
    else
      bytes[at] = data[i + 2];
  }
  Check(bytes);
  return 0;
}
