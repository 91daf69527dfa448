// The shader dump tool run as the application shell calls it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace rex {
class Runtime;
}

namespace morvex::norvi_tool {

struct DumpResult {
  uint64_t occurrences = 0;
  uint64_t unique_shaders = 0;
  uint64_t rejected = 0;
  std::vector<std::string> notes;
};

// Scans the title's loaded images for shader containers and writes them
// into `folder`; false with `error` set when it cannot.
bool DumpShaders(rex::Runtime& runtime, const std::filesystem::path& folder, DumpResult& result,
                 std::string& error);

}  // namespace morvex::norvi_tool
