/*
 * Turns the text of the settings file into named registry keys and folder paths at start-up.
 * ConfigureMorvexPaths drives the run: it makes sure a file exists, has LoadMorvexIni read it,
 * then deals with the legacy key file and the game data folder. Between reading and applying, the
 * settings are a flat map of lower-case "section.key" names to trimmed text, so the apply step
 * never sees the file's layout. Each setting has its own small helper, and nearly all of them
 * leave the key or path as it was when the line is missing or its text can't be parsed.
 */
#include "main/settings_file.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <system_error>

#include "rex/cvar.h"
#include "rex/filesystem.h"
#include "util/file_io.h"

namespace morvex {
namespace {

// The cast matters: std::isspace is undefined for negative values, which a plain char can hold for
// bytes above 127.
bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Cuts the comment: a ';' or '#' at or after the first non-blank character
// that begins the line or follows a blank.
std::string_view StripComment(std::string_view line) {
  size_t first = 0;
  while (first < line.size() && IsBlank(line[first])) ++first;
  for (size_t i = first; i < line.size(); ++i) {
    // The blank before the mark is what lets a value contain one: "a = b#c ; note" is cut only at
    // the ';' and keeps "b#c".
    if ((line[i] == ';' || line[i] == '#') && (i == 0 || IsBlank(line[i - 1]))) {
      return line.substr(0, i);
    }
  }
  return line;
}

void SetKey(std::string_view name, std::string_view value) {
  rex::cvar::SetFlagByName(name, value);
}

// "on" or "YES" in the file reaches the registry as "true"; text ParseBool doesn't know leaves the
// key untouched.
void SetBoolKey(const IniValues& v, const char* lookup, const char* key) {
  auto it = v.find(lookup);
  if (it == v.end()) return;
  if (auto b = ParseBool(it->second)) SetKey(key, *b ? "true" : "false");
}

// Out-of-range numbers are pulled to the nearer limit and not rejected: with limits 24 and 240,
// "500" is stored as 240.
void SetClampedDouble(const IniValues& v, const char* lookup, const char* key, double lo,
                      double hi) {
  auto it = v.find(lookup);
  if (it == v.end()) return;
  if (auto d = ParseDouble(it->second)) {
    SetKey(key, rex::cvar::FormatDouble(std::clamp(*d, lo, hi)));
  }
}

// The word itself is not checked here. An empty value is passed on as empty text, unlike a missing
// line, which sets nothing.
void SetLowerText(const IniValues& v, const char* lookup, const char* key) {
  auto it = v.find(lookup);
  if (it == v.end()) return;
  SetKey(key, Lower(Trim(it->second)));
}

// Sets both window keys or neither. Lower-casing first lets "1920X1080" work, and ParseInt trims
// each half, so "1920 x 1080" does too. "1920x1080x2" is dropped because its second half,
// "1080x2", is not a whole number.
void ApplyResolution(const IniValues& v) {
  auto it = v.find("display.resolution");
  if (it == v.end()) return;
  std::string text = Lower(Trim(it->second));
  size_t x = text.find('x');
  if (x == std::string::npos) return;
  auto w = ParseInt(std::string_view(text).substr(0, x));
  auto h = ParseInt(std::string_view(text).substr(x + 1));
  // Zero and negative sizes are refused before the clamp, which would otherwise turn "0x0" into a
  // 640x480 window. A small positive size such as 320x200 does become 640x480.
  if (!w || !h || *w < 1 || *h < 1) return;
  SetKey("window_width", std::to_string(std::clamp(*w, 640, 8192)));
  SetKey("window_height", std::to_string(std::clamp(*h, 480, 8192)));
}

// Takes the first readable value of present_vsync, then vsync, then true. Unlike the other helpers
// it sets its key on every call, even for an empty map. The default text has no present_vsync
// line, so there the vsync line decides both keys.
void ApplyPresentVsync(const IniValues& v) {
  std::optional<bool> value;
  if (auto it = v.find("display.present_vsync"); it != v.end()) value = ParseBool(it->second);
  if (!value) {
    if (auto it = v.find("display.vsync"); it != v.end()) value = ParseBool(it->second);
  }
  SetKey("present_vsync", value.value_or(true) ? "true" : "false");
}

// `root` holds the caller's folder on entry and keeps it when the line is missing or empty, as
// both storage lines are in the default text.
void ApplyPath(const IniValues& v, const char* lookup, const std::filesystem::path& base,
               std::filesystem::path& root) {
  auto it = v.find(lookup);
  if (it == v.end()) return;
  std::filesystem::path p = ResolveIniPath(base, it->second);
  if (!p.empty()) root = p;
}

// Section and key names here must match, once lower-cased, the lookups in ApplyIniValues:
// "resolution" under "[Display]" is found as "display.resolution". A fresh file is read back right
// after it is written, so these values are applied on the first start too.
constexpr std::string_view kDefaultIni =
    "# Quellanthorix Morvex (recompiled) PC settings\n"
    "# Edit this file, then restart the game. Values shown are the defaults.\n"
    "# The in-game settings overlay (F4 -> \"Save to config\") saves into this\n"
    "# same file: it updates the settings lines in place and keeps your\n"
    "# comments. Overlay settings with no line here go into a marked block\n"
    "# at the top of the file.\n"
    "\n"
    "[Display]\n"
    "# Window size as WxH. The game opens windowed at this size; the guest\n"
    "# still renders at its native resolution and is scaled to fit.\n"
    "resolution = 1920x1080\n"
    "fullscreen = false\n"
    "# vsync paces the game at refresh_rate (its own 60 Hz clock). Leave it on:\n"
    "# off, the game runs as fast as the machine goes.\n"
    "vsync = true\n"
    "# Norvi (the Vulkan renderer, morvex_renderer = norvi) has its own switch:\n"
    "# off shows each frame at once (lowest latency, tearing possible); on\n"
    "# waits for the display's refresh, which can hitch on a panel that is\n"
    "# not exactly 60 Hz. The F2 VSync box sets this one while Norvi runs.\n"
    "norvi_vsync = false\n"
    "refresh_rate = 60\n"
    "letterbox = true\n"
    "\n"
    "[Graphics]\n"
    "# Output effect: bilinear (cas, fsr, fsr2, fsr3 require a\n"
    "# FidelityFX-enabled build, which this one is not)\n"
    "upscaler = bilinear\n"
    "cas_sharpness = 0.0\n"
    "dither = false\n"
    "\n"
    "[Storage]\n"
    "# Where saves and shader cache go. Empty = platform folder\n"
    "# (Documents\\morvex). A relative path resolves next to the .exe\n"
    "# (e.g. \"saves\" / \"cache\") for a portable build.\n"
    "user_data_path =\n"
    "cache_path =\n"
    "\n"
    "[Diagnostics]\n"
    "# trace, debug, info, warn, error, critical, off\n"
    "log_level = info\n";

}  // namespace

std::string_view DefaultIniText() { return kDefaultIni; }

std::string Trim(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && IsBlank(text[b])) ++b;
  while (e > b && IsBlank(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

std::optional<bool> ParseBool(std::string_view text) {
  std::string t = Lower(Trim(text));
  if (t == "1" || t == "on" || t == "yes" || t == "true") return true;
  if (t == "0" || t == "no" || t == "off" || t == "false") return false;
  return std::nullopt;
}

// The number must fill the whole trimmed text, so "12px" gives no value. Neither does a number too
// large for 32 bits, nor one with a leading '+', which from_chars doesn't accept.
std::optional<int32_t> ParseInt(std::string_view text) {
  std::string t = Trim(text);
  if (t.empty()) return std::nullopt;
  int32_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<double> ParseDouble(std::string_view text) {
  return rex::cvar::ParseDoubleText(Trim(text));
}

std::filesystem::path ResolveIniPath(const std::filesystem::path& base, std::string_view text) {
  std::string t = Trim(text);
  // Needs two characters so that a lone quote is not taken for a pair. Blanks inside the quotes
  // survive, since the text is not trimmed again.
  if (t.size() >= 2 && (t.front() == '\'' || t.front() == '"') && t.back() == t.front()) {
    t = t.substr(1, t.size() - 2);
  }
  if (t.empty()) return {};
  std::filesystem::path p(t);
  // Tests for a root directory, not for an absolute path: on Windows "\saves" has no drive and so
  // isn't absolute, yet it is used as written and not joined to `base`.
  if (p.has_root_directory()) return p;
  return base / p;
}

void WriteDefaultIni(const std::filesystem::path& path) {
  std::error_code ec;
  // symlink_status doesn't follow links, so a dangling link also counts as an existing entry. If
  // the check itself fails, the type is not `not_found` either, and nothing is written.
  if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found) {
    return;
  }
  // Binary mode keeps the line feeds as they are; text mode on Windows would write "\r\n".
  std::ofstream out(path, std::ios::binary);
  if (!out) return;
  out << kDefaultIni;
}

// Walks the text line by line and remembers the last header. "[Display]" followed by "VSync = on ;
// note" gives "display.vsync" with the value "on". A '\r' before the line feed is trimmed away as
// a blank, and a last line without a line feed is still read.
IniValues ParseIniText(std::string_view text) {
  IniValues values;
  std::string section;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view raw = text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string line = Trim(StripComment(raw));
    if (line.empty()) continue;
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      // An empty header "[]" clears the section, so the keys after it are stored bare again.
      section = Lower(Trim(std::string_view(line).substr(1, line.size() - 2)));
      continue;
    }
    // Only the first '=' splits, so a value may contain more of them: "a = b=c" gives "b=c".
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = Lower(Trim(std::string_view(line).substr(0, eq)));
    std::string value = Trim(std::string_view(line).substr(eq + 1));
    values[section.empty() ? key : section + "." + key] = std::move(value);
  }
  return values;
}

// File names and registry names differ, for example refresh_rate and video_mode_refresh_rate.
// CollectSettingsUpdates in settings_writer.cpp holds the same pairs in the other direction, so a
// renamed or added setting needs a change in both. Names in the file that are not looked up here
// are ignored.
void ApplyIniValues(const IniValues& v, const std::filesystem::path& exe_dir,
                    rex::PathConfig& paths) {
  ApplyResolution(v);
  SetBoolKey(v, "display.fullscreen", "fullscreen");
  SetBoolKey(v, "display.vsync", "vsync");
  ApplyPresentVsync(v);
  SetBoolKey(v, "display.norvi_vsync", "norvi_vsync");
  SetClampedDouble(v, "display.refresh_rate", "video_mode_refresh_rate", 24.0, 240.0);
  SetBoolKey(v, "display.letterbox", "present_letterbox");
  SetLowerText(v, "graphics.upscaler", "present_effect");
  SetClampedDouble(v, "graphics.cas_sharpness", "present_cas_additional_sharpness", 0.0, 1.0);
  SetBoolKey(v, "graphics.dither", "present_dither");
  ApplyPath(v, "storage.user_data_path", exe_dir, paths.user_data_root);
  ApplyPath(v, "storage.cache_path", exe_dir, paths.cache_root);
  SetLowerText(v, "diagnostics.log_level", "log_level");
}

void LoadMorvexIni(const std::filesystem::path& ini_path, rex::PathConfig& paths) {
  IniValues values;
  std::string text;
  if (util::ReadWholeFile(ini_path, text) == util::ReadStatus::kOk) values = ParseIniText(text);
  ApplyIniValues(values, ini_path.parent_path(), paths);
}

void ConfigureMorvexPaths(rex::PathConfig& paths) {
  const std::filesystem::path exe_dir = rex::filesystem::GetExecutableFolder();
  const std::filesystem::path ini = exe_dir / kSettingsFileName;
  WriteDefaultIni(ini);
  LoadMorvexIni(ini, paths);
  paths.config_file = ini;

  std::error_code ec;
  const std::filesystem::path legacy = exe_dir / kLegacyKeyFileName;
  if (std::filesystem::symlink_status(legacy, ec).type() != std::filesystem::file_type::not_found) {
    // The legacy keys are loaded after the sectioned settings. The rename then keeps the next
    // start from loading them again; its error is ignored, so if it fails the file is simply
    // loaded once more.
    rex::cvar::LoadConfig(legacy);
    std::filesystem::rename(legacy, exe_dir / kLegacyKeyFileBackupName, ec);
  }
  // A folder the caller has already chosen wins over the default one.
  if (paths.game_data_root.empty()) paths.game_data_root = exe_dir / kGameDataFolderName;
}

}  // namespace morvex
