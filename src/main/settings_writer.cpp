/*
 * Gathers the current registry values and merges them into the settings file. SaveMorvexIni reads
 * the existing text, takes section lines from CollectSettingsUpdates and the remaining keys from
 * CollectManagedBlock, and hands all three to ini_merge::Merge before replacing the file. The two
 * collectors must not overlap: a key that gets a section line is also listed in kKeptOut,
 * otherwise it would be saved twice and the copies could disagree.
 */
#include "main/settings_writer.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "main/settings_file.h"
#include "rex/cvar.h"
#include "rex/logging.h"
#include "util/file_io.h"

namespace morvex {
namespace {

// Keys the sections hold, keys the application sets itself at every start,
// and keys owned by lines of their own: never in the managed block.
constexpr std::array<std::string_view, 20> kKeptOut = {
    "window_width",     "window_height",     "fullscreen",
    "vsync",            "present_vsync",     "norvi_vsync",
    "video_mode_refresh_rate", "present_letterbox", "present_effect",
    "present_cas_additional_sharpness", "present_dither", "log_level",
    "mnk_mode",         "mnk_mouse_capture", "gpu_plugin",
    "game_data_root",   "user_data_root",    "update_data_root",
    "cache_root",       "metadata_root",
};

// Empty text stands for an unknown key or one that can't be rendered; the collector below skips
// such values.
std::string RenderedValue(std::string_view name) {
  auto& reg = rex::cvar::GetRegistry();
  auto it = reg.find(name);
  if (it == reg.end() || !it->second.render) return {};
  return it->second.render();
}

// A key that is neither listed nor in the registry is not kept out, so its line goes into the
// block.
bool KeptOut(std::string_view name) {
  if (std::find(kKeptOut.begin(), kKeptOut.end(), name) != kKeptOut.end()) return true;
  // One-shot switches are never saved, whatever the serialisation reports.
  auto& reg = rex::cvar::GetRegistry();
  auto it = reg.find(name);
  return it != reg.end() && it->second.lifecycle == 0;
}

}  // namespace

// The test for '.' protects whole numbers: without it "240" would become "24". "0.000000" loses
// its zeros up to the dot, then the dot, and ends as "0".
std::string CutTrailingZeros(std::string text) {
  if (text.find('.') == std::string::npos) return text;
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// Maps registry names back to the names ParseIniText and ApplyIniValues read. The storage paths
// get no update here and their roots are in kKeptOut, so a save passes no new value for them.
std::vector<ini_merge::SectionUpdate> CollectSettingsUpdates() {
  std::vector<ini_merge::SectionUpdate> updates;
  auto add = [&](const char* section, const char* key, std::string value) {
    // A value with a line break can't be a single settings line: the
    // player's line then stays as it is.
    if (value.empty() || value.find_first_of("\r\n") != std::string::npos) return;
    updates.push_back({section, key, std::move(value)});
  };
  std::string w = RenderedValue("window_width");
  std::string h = RenderedValue("window_height");
  // Two keys share one line, so both must have a value: a half such as "1920x" would be refused by
  // ApplyResolution on the next start.
  if (!w.empty() && !h.empty()) add("Display", "resolution", w + "x" + h);
  add("Display", "fullscreen", RenderedValue("fullscreen"));
  add("Display", "vsync", RenderedValue("vsync"));
  add("Display", "present_vsync", RenderedValue("present_vsync"));
  add("Display", "norvi_vsync", RenderedValue("norvi_vsync"));
  add("Display", "refresh_rate", CutTrailingZeros(RenderedValue("video_mode_refresh_rate")));
  add("Display", "letterbox", RenderedValue("present_letterbox"));
  add("Graphics", "upscaler", RenderedValue("present_effect"));
  add("Graphics", "cas_sharpness",
      CutTrailingZeros(RenderedValue("present_cas_additional_sharpness")));
  add("Graphics", "dither", RenderedValue("present_dither"));
  add("Diagnostics", "log_level", RenderedValue("log_level"));
  return updates;
}

// Filters the serialised registry line by line. Lines without '=' are dropped, and the name is
// what stands before the first '=', trimmed, so "a = 1" is looked up as "a". Kept lines are copied
// unchanged.
std::string CollectManagedBlock() {
  std::string block;
  for (const std::string& line : ini_merge::detail::SplitLines(rex::cvar::SerializeToTOML())) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (KeptOut(Trim(std::string_view(line).substr(0, eq)))) continue;
    block += line;
    block += '\n';
  }
  return block;
}

bool SaveMorvexIni(const std::filesystem::path& folder, std::string* error_out) {
  const std::filesystem::path path = folder / kSettingsFileName;
  // Creates the default file first when there is none, so the merge has its sections and comments
  // to work on.
  WriteDefaultIni(path);
  // Returns false every time, so each error path can report and leave in one statement; a null
  // `error_out` just loses the text.
  const auto fail = [&](std::string why) {
    if (error_out != nullptr) *error_out = std::move(why);
    return false;
  };

  std::string existing;
  std::string error;
  // Stops here because merging into text that was never read would replace the player's lines with
  // a file built from nothing.
  if (util::ReadWholeFile(path, existing, &error) == util::ReadStatus::kUnreadable) {
    REX_ERROR(rex::LogCore(), "Settings save: cannot read {}: {}", path.string(), error);
    return fail("cannot read " + path.string() + ": " + error);
  }

  const std::string merged =
      ini_merge::Merge(existing, CollectSettingsUpdates(), CollectManagedBlock());
  // Used only in the messages below, to name the temporary file when opening or writing fails.
  const std::filesystem::path tmp = util::TempPathFor(path);
  switch (util::ReplaceFileContents(path, merged, &error)) {
    case util::ReplaceStatus::kOk:
      REX_INFO(rex::LogCore(), "Settings saved to {}", path.string());
      return true;
    case util::ReplaceStatus::kOpenFailed:
      REX_ERROR(rex::LogCore(), "Settings save: cannot open {}", tmp.string());
      return fail("cannot write " + tmp.string());
    case util::ReplaceStatus::kWriteFailed:
      REX_ERROR(rex::LogCore(), "Settings save: writing {} failed: {}", tmp.string(), error);
      return fail("cannot write " + tmp.string() + ": " + error);
    case util::ReplaceStatus::kRenameFailed:
      REX_ERROR(rex::LogCore(), "Settings save: rename to {} failed: {}", path.string(), error);
      return fail("cannot replace " + path.string() + ": " + error);
  }
  // Every listed status returns inside the switch; this covers any other value.
  return fail("cannot write " + path.string());
}

}  // namespace morvex
