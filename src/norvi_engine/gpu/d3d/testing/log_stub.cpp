// Test stand-in of the kit's logger lookup while the kit runtime is not
// linked: categories exist, no logger is ever started.
#include <rex/logging.h>

namespace rex {
LogCategoryId RegisterLogCategory(std::string_view) { return 0; }
spdlog::logger* GetLoggerRaw(LogCategoryId) { return nullptr; }
LogCategoryId LogCore() { return 0; }
LogCategoryId LogCpu() { return 0; }
LogCategoryId LogGpu() { return 0; }
}  // namespace rex
