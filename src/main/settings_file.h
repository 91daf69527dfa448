// The player's settings file, morvex.ini beside the executable: the default
// text, the sectioned reader, and the path hook that applies it at start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "rex/path_config.h"

namespace morvex {

inline constexpr std::string_view kSettingsFileName = "morvex.ini";
inline constexpr std::string_view kLegacyKeyFileName = "morvex_cvars.ini";
inline constexpr std::string_view kLegacyKeyFileBackupName = "morvex_cvars.ini.bak";
inline constexpr std::string_view kGameDataFolderName = "assets";

// The 40 lines a new settings file holds, each ended by a line feed.
std::string_view DefaultIniText();

// Writes the default file at `path` when nothing exists there (any kind of
// entry counts). A file that can't be created is left alone.
void WriteDefaultIni(const std::filesystem::path& path);

// "section.key" (or the bare key above the first header) to value text;
// a later line replaces an earlier one.
using IniValues = std::map<std::string, std::string>;
IniValues ParseIniText(std::string_view text);

// Reads the file and applies its settings to keys and `paths`. A missing or
// unreadable file applies nothing but `present_vsync` (set to true).
void LoadMorvexIni(const std::filesystem::path& ini_path, rex::PathConfig& paths);
// The settings part of LoadMorvexIni, for already parsed values.
void ApplyIniValues(const IniValues& values, const std::filesystem::path& exe_dir,
                    rex::PathConfig& paths);

// The whole path hook: default file, settings, key-file name, legacy key
// file migration, default game data folder. Runs before logging starts, so
// it reports nothing.
void ConfigureMorvexPaths(rex::PathConfig& paths);

std::string Trim(std::string_view text);
std::optional<bool> ParseBool(std::string_view text);
std::optional<int32_t> ParseInt(std::string_view text);
// Whole text, locale-independent; NaN, infinities and out-of-range values
// are no value, so they can't slip past the clamps.
std::optional<double> ParseDouble(std::string_view text);
// Quoted texts lose their quotes; relative paths join `base`; "" stays "".
std::filesystem::path ResolveIniPath(const std::filesystem::path& base, std::string_view text);

}  // namespace morvex
