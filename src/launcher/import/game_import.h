// The import behind the setup page: fills the game-data folder from a disc
// image, a console disc install or an extracted folder, and the dlc folder
// with the title's downloadable content packages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/import/progress.h"

namespace morvex::launcher {

struct ExtractResult {
  // 0 success; 1 failed; 2 DLC installed but no game in the game-data
  // folder; 3 cancelled.
  int32_t status = 1;
  std::string message;                // one paragraph for the player
  std::vector<std::string> problems;  // one line per problem found
  uint64_t files = 0;                 // game files extracted or copied
  uint64_t dlc_packages = 0;          // installed or already present
};

// Runs on the import worker thread; reports through `progress` and stops at
// its cancel flag at fixed checkpoints. Never throws for a bad source and
// never removes what it or an earlier import wrote.
ExtractResult ExtractGame(const std::filesystem::path& source,
                          const std::filesystem::path& game_data_root,
                          const std::filesystem::path& dlc_dir, Progress& progress);

}  // namespace morvex::launcher
