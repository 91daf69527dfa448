// Stand-in for the recompilation kit's file-system helpers.
#pragma once

#include <filesystem>

namespace rex::filesystem {

// The running program's own file, resolved through /proc/self/exe.
std::filesystem::path GetExecutablePath();
// The folder holding it. Tests may redirect it (SetExecutableFolderForTesting).
std::filesystem::path GetExecutableFolder();
void SetExecutableFolderForTesting(const std::filesystem::path& folder);

}  // namespace rex::filesystem
