// Stand-in for the recompilation kit's path configuration.
#pragma once

#include <filesystem>

namespace rex {

// The folders the runtime works with. Filled from the data-root keys before
// the application's path hook runs, adopted after it.
struct PathConfig {
  std::filesystem::path game_data_root;
  std::filesystem::path user_data_root;
  std::filesystem::path update_data_root;
  std::filesystem::path cache_root;
  std::filesystem::path metadata_root;
  std::filesystem::path config_file;
};

// From the keys `game_data_root`, `user_data_root`, `update_data_root`,
// `cache_root` and `metadata_root` (empty keys give empty paths).
PathConfig PathConfigFromFlags();

}  // namespace rex
