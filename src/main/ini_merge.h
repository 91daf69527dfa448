// Merges the current setting values into the player's settings text,
// keeping every line of theirs that is not a value being saved.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ini_merge {

struct SectionUpdate {
  std::string section;  // as written in a new header, e.g. "Display"
  std::string key;
  std::string value;
};

inline constexpr std::string_view kBlockBegin =
    "# --- overlay settings (saved in-game by F4; managed block, hand edits here are lost) ---";
inline constexpr std::string_view kBlockEnd = "# --- end overlay settings ---";

// Pure text operation: updates matching lines in place, appends missing
// keys and sections, and replaces the managed block (placed where the kit's
// loader reads its lines as top-level keys). The result uses line feeds.
std::string Merge(std::string_view existing, const std::vector<SectionUpdate>& updates,
                  std::string_view block_text);

namespace detail {
std::vector<std::string> SplitLines(std::string_view text);
std::string LowerTrim(std::string_view text);
std::string SectionOf(std::string_view line);
// True for a line the kit's loader would stop at: a trimmed line that
// begins with "[" (whatever follows on it).
bool StopsTopLevel(std::string_view line);
}  // namespace detail

}  // namespace ini_merge
