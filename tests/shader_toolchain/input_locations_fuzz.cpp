// Fuzzes the vertex-input location rule: any text is handled without reading
// out of bounds, only gains text, and a second pass changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "input_locations.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string source(reinterpret_cast<const char*>(data), size);
  const std::string once = dxc_standin::AssignMissingInputLocations(source, "main");
  // The source is a subsequence of the result: the rule only inserts.
  size_t at = 0;
  for (char c : once) {
    if (at < source.size() && c == source[at]) ++at;
  }
  if (at != source.size()) __builtin_trap();
  // Every input of the result has a location now.
  if (dxc_standin::AssignMissingInputLocations(once, "main") != once) __builtin_trap();
  return 0;
}
