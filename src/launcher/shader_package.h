// Making the Norvi renderer's SPIR-V package on the player's machine: the
// program runs itself twice as a child (shader dump, then translation),
// checks the new package, installs it beside the executable and stamps it.
//
// Everything here runs on the launcher's one worker thread; the UI thread
// meets it only through the Progress record (lines, fraction, cancel).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "launcher/import/progress.h"

namespace morvex::launcher {

// Input of one preparation; the caller owns the paths.
struct ShaderEnv {
  std::filesystem::path exe_path;        // spawned as each child
  std::filesystem::path exe_dir;         // package, stamp, work folder, tools
  std::filesystem::path game_data_root;  // handed to the children
  std::filesystem::path user_data_root;  // handed on only when not empty
};

struct ShaderPackageResult {
  bool ok = false;      // a new package was checked and installed
  std::string message;  // the final line, or the failure text
  int32_t shaders = 0;  // entries of the installed package; 0 unless ok
  uint64_t package_bytes = 0;
};

inline constexpr const char* kDxCompilerFileName = "libdxcompiler.so";
inline constexpr const char* kShaderCommonFileName = "shader_common.h";
inline constexpr int kExpectedShaderCount = 42;
inline constexpr int32_t kDumpLimitSeconds = 180;
inline constexpr int32_t kTranslateLimitSeconds = 300;
// After SIGTERM a child gets this long before SIGKILL.
inline constexpr int32_t kTermGraceSeconds = 5;

// Blocks until the preparation ends: bounded by the two children's limits
// plus the file work. Never throws for a failed step; the old package and
// stamp stay untouched until a new package has passed its check.
ShaderPackageResult MakeShaderPackage(const ShaderEnv& env, Progress& progress);

// Where a tool file is: `dir`/norvi_tools/name, else (the compiler)
// `dir`/../lib/name or (any other) `dir`/../Resources/norvi_tools/name;
// the first answer when neither exists.
std::filesystem::path ToolFile(const std::filesystem::path& dir, const std::string& name);
// Both tool files present; else false with "norvi_tools/<name>".
bool ToolsPresent(const std::filesystem::path& dir, std::string& error);

// Removes `work` and creates `work`/dump. False with the reason when
// either fails, so an old dump never passes as a new one.
bool ResetWorkFolder(const std::filesystem::path& work, std::string& error);

// Starts `program` (argv[0] = its path, then `args`) with this process's
// environment, plus `extra_env` set in the child's copy only, and polls it.
// Answers its exit code 0-255; -1 not started (error set) or ended by a
// signal (no error); -2 over `limit_seconds` and killed (error set); -3
// cancelled through progress.cancel (SIGTERM, SIGKILL after the grace).
int RunChild(const std::filesystem::path& program, const std::vector<std::string>& args,
             int32_t limit_seconds, Progress& progress,
             const std::optional<std::pair<std::string, std::string>>& extra_env, std::string& error);

}  // namespace morvex::launcher
