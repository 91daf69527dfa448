// Copies an extracted game folder's tree into the game-data folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/import/progress.h"

namespace morvex::launcher {

// Copies every regular file below `source` to the same place below
// `target`, except the files in `skip` (paths as the walk forms them:
// `source` joined with the names below it). Folders reached through links
// are made but not entered. A target folder that lies inside the source is
// never entered, so the tree is never copied into itself.
//
// Appends one line to `problems` per file or folder that failed, writes a
// "  copied     " line per ten files and for "default.xex", stops at
// `progress.cancel` before the next entry, and removes the now-empty folder
// of each skipped file under the target. Returns the files copied.
uint64_t CopyTree(const std::filesystem::path& source, const std::filesystem::path& target,
                  const std::vector<std::filesystem::path>& skip, Progress& progress,
                  std::vector<std::string>& problems);
// The same, never entering `keep_out` either (the whole game-data folder,
// when only a part of it is the target).
uint64_t CopyTree(const std::filesystem::path& source, const std::filesystem::path& target,
                  const std::vector<std::filesystem::path>& skip, Progress& progress,
                  std::vector<std::string>& problems, const std::filesystem::path& keep_out);

}  // namespace morvex::launcher
