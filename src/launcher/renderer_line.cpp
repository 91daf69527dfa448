/*
 * Sets or removes the launcher's renderer line in the settings file by rewriting the file whole.
 * The text is read, split into lines, stripped of earlier top-level renderer lines and put back
 * with the new line first. Lines from the first section header on are kept, and the status of the
 * final replacement decides the error text.
 */
#include "launcher/renderer_line.h"

#include <string_view>
#include <vector>

#include "launcher/trim.h"
#include "util/file_io.h"

namespace morvex::launcher {

bool WriteRendererLine(const std::filesystem::path& settings_path, bool norvi, std::string& error) {
  std::string text;
  std::string why;
  // An unreadable file must not be replaced by one line.
  if (util::ReadWholeFile(settings_path, text, &why) == util::ReadStatus::kUnreadable) {
    error = "cannot read " + settings_path.string() + ": " + why;
    return false;
  }
  // One CRLF anywhere makes the whole output CRLF, so mixed endings come out uniform.
  const std::string_view eol = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";

  // These views point into text, which must stay unchanged until out is built.
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }

  std::string out;
  if (norvi) {
    out += "morvex_renderer = norvi";
    out += eol;
  }
  bool in_sections = false;
  for (std::string_view line : lines) {
    const std::string t = Trim(std::string(line));
    if (!t.empty() && t.front() == '[') in_sections = true;
    if (!in_sections) {
      const size_t eq = t.find('=');
      // Skipping each earlier line, whatever its value, prevents duplicates; with norvi false none
      // is left.
      if (eq != std::string::npos && Trim(t.substr(0, eq)) == "morvex_renderer") continue;
    }
    out += line;
    out += eol;
  }

  switch (util::ReplaceFileContents(settings_path, out, &why)) {
    case util::ReplaceStatus::kOk:
      return true;
    case util::ReplaceStatus::kOpenFailed:
    case util::ReplaceStatus::kWriteFailed:
      error = "cannot write " + util::TempPathFor(settings_path).string();
      return false;
    case util::ReplaceStatus::kRenameFailed:
      error = "cannot replace " + settings_path.string() + ": " + why;
      return false;
  }
  return false;
}

}  // namespace morvex::launcher
