// Program entry (until the windowed application lands): keys from the
// environment and command line, the settings file, then logging.
#include <filesystem>

#include "main/settings_file.h"
#include "rex/cvar.h"
#include "rex/logging.h"
#include "rex/path_config.h"

int main(int argc, char** argv) {
  rex::cvar::ApplyEnvironment();
  rex::cvar::ParseCommandLine(argc, argv);
  rex::PathConfig paths = rex::PathConfigFromFlags();
  morvex::ConfigureMorvexPaths(paths);
  std::error_code ec;
  if (std::filesystem::exists(paths.config_file, ec)) rex::cvar::LoadConfig(paths.config_file);
  rex::cvar::ReapplyOverrides();
  rex::StartLogging();
  REX_INFO(rex::LogCore(), "Settings read from {}; game data in {}", paths.config_file.string(),
           paths.game_data_root.string());
  rex::FlushLogs();
  return 0;
}
