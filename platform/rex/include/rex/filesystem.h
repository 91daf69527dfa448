// Stand-in for the recompilation kit's file-system helpers.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace rex::filesystem {

// The running program's own file, resolved through /proc/self/exe.
std::filesystem::path GetExecutablePath();
// The folder holding it. Tests may redirect it (SetExecutableFolderForTesting).
std::filesystem::path GetExecutableFolder();
void SetExecutableFolderForTesting(const std::filesystem::path& folder);

}  // namespace rex::filesystem

namespace rex {

// A path's text in UTF-8 (on this platform the native bytes unchanged).
std::string path_to_utf8(const std::filesystem::path& path);
// A path from UTF-8 text, byte for byte.
std::filesystem::path to_path(std::string_view utf8);

}  // namespace rex
