// The kit's logger lookup for the shader tests: every category logs into
// one in-memory list the tests read and clear.
#pragma once

#include <string>
#include <vector>

namespace norvi::gpu::testing {

// Messages logged since the last call, oldest first ("level: text").
std::vector<std::string> TakeLogLines();
// How many taken lines contain `text`.
int CountContaining(const std::vector<std::string>& lines, const std::string& text);

}  // namespace norvi::gpu::testing
