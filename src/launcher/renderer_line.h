// The launcher's one line of morvex.ini: "morvex_renderer = norvi", kept at
// the top of the file where the kit's loader reads it.
#pragma once

#include <filesystem>
#include <string>

namespace morvex::launcher {

// Rewrites the top-level morvex_renderer lines for the choice. False with
// `error` filled when the file can't be read, written or replaced; the file
// is then as it was.
bool WriteRendererLine(const std::filesystem::path& settings_path, bool norvi, std::string& error);

}  // namespace morvex::launcher
