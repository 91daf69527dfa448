/*
 * Turns paths and numbers into text for the log and messages, and tests file types without
 * throwing.
 */
#include "launcher/import/import_text.h"

#include <system_error>

namespace morvex::launcher {

std::string PathText(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string NameText(const std::filesystem::path& path) { return PathText(path.filename()); }

std::string Grouped(uint64_t value) {
  std::string digits = std::to_string(value);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (size_t i = 0; i < digits.size(); ++i) {
    // The comma depends on the digits still to come: 1234567 gets one at i = 1 (six left) and one
    // at i = 4 (three left).
    if (i != 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

bool IsRegularFile(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

bool IsDirectory(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

}  // namespace morvex::launcher
