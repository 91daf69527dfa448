// Writes the current setting values back into morvex.ini, keeping the
// player's own lines (see ini_merge.h).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "main/ini_merge.h"

namespace morvex {

// The section lines a save updates, from the registry's current values.
std::vector<ini_merge::SectionUpdate> CollectSettingsUpdates();
// The managed block: every saved key the sections don't hold.
std::string CollectManagedBlock();
// "60.000000" -> "60", "0.500000" -> "0.5"; texts without "." unchanged.
std::string CutTrailingZeros(std::string text);

// Saves into `folder`/morvex.ini and logs the outcome ("core"). A file
// that exists but can't be read is left alone: the save stops. False with
// the reason in `error` when the file was not written.
bool SaveMorvexIni(const std::filesystem::path& folder, std::string* error = nullptr);

}  // namespace morvex
