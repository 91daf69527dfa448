// Whole-file reads and replace-by-rename writes for the settings file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace morvex::util {

enum class ReadStatus { kOk, kMissing, kUnreadable };

// Reads the whole file as bytes. A missing file is kMissing with an empty
// text; any other failure (a folder, no permission, a read error) is
// kUnreadable, so callers never mistake it for an empty file.
ReadStatus ReadWholeFile(const std::filesystem::path& path, std::string& bytes,
                         std::string* error = nullptr);

enum class ReplaceStatus { kOk, kOpenFailed, kWriteFailed, kRenameFailed };

// Writes `bytes` to `path` + ".tmp", checks every write and the close, then
// renames it over `path`. The target is untouched on any failure; a
// temporary file that could not be fully written is removed. `error` gets
// the system's message.
ReplaceStatus ReplaceFileContents(const std::filesystem::path& path, std::string_view bytes,
                                  std::string* error = nullptr);

std::filesystem::path TempPathFor(const std::filesystem::path& path);

}  // namespace morvex::util
