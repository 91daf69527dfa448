// Stand-in for the recompilation kit's file-system helpers.
#include "rex/filesystem.h"

#include <mutex>
#include <system_error>

namespace rex::filesystem {
namespace {
// Finds the folder of the running program through Linux's /proc, unless an override is set, and
// converts paths to and from UTF-8 text; g_mutex guards the override.
std::mutex g_mutex;
std::filesystem::path g_folder_override;
}  // namespace

std::filesystem::path GetExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  // A failed link read gives an empty path instead of an exception.
  return ec ? std::filesystem::path() : p;
}

std::filesystem::path GetExecutableFolder() {
  {
    std::lock_guard lock(g_mutex);
    if (!g_folder_override.empty()) return g_folder_override;
  }
  return GetExecutablePath().parent_path();
}

void SetExecutableFolderForTesting(const std::filesystem::path& folder) {
  std::lock_guard lock(g_mutex);
  // An empty folder turns the override off again.
  g_folder_override = folder;
}

}  // namespace rex::filesystem

namespace rex {

// The native bytes pass through without conversion.
std::string path_to_utf8(const std::filesystem::path& path) { return path.native(); }

std::filesystem::path to_path(std::string_view utf8) { return std::filesystem::path(std::string(utf8)); }

}  // namespace rex
