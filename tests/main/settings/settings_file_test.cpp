/*
 * Follows settings text from the file to the registry keys and the path config.
 * ConfigureMorvexPaths is the startup route: it writes a default file when none exists, takes in a
 * legacy key file and applies the settings. LoadMorvexIni applies one given file, and the parsers
 * at the end turn single values from text. The keys are global, so the tests rely on the fixture's
 * reset and set their own starting values where a default would hide the effect. Keys are compared
 * as text, which is why 60 shows up as 60.000000.
 */
#include "main/settings_file.h"

#include <gtest/gtest.h>

#include "rex/cvar.h"
#include "rex/path_config.h"
#include "settings_fixture.h"

namespace morvex::test {
namespace {

// The file a first start writes, spelled out line by line.
const char* const kExpectedDefault[40] = {
    "# Quellanthorix Morvex (recompiled) PC settings",
    "# Edit this file, then restart the game. Values shown are the defaults.",
    "# The in-game settings overlay (F4 -> \"Save to config\") saves into this",
    "# same file: it updates the settings lines in place and keeps your",
    "# comments. Overlay settings with no line here go into a marked block",
    "# at the top of the file.",
    "",
    "[Display]",
    "# Window size as WxH. The game opens windowed at this size; the guest",
    "# still renders at its native resolution and is scaled to fit.",
    "resolution = 1920x1080",
    "fullscreen = false",
    "# vsync paces the game at refresh_rate (its own 60 Hz clock). Leave it on:",
    "# off, the game runs as fast as the machine goes.",
    "vsync = true",
    "# Norvi (the Vulkan renderer, morvex_renderer = norvi) has its own switch:",
    "# off shows each frame at once (lowest latency, tearing possible); on",
    "# waits for the display's refresh, which can hitch on a panel that is",
    "# not exactly 60 Hz. The F2 VSync box sets this one while Norvi runs.",
    "norvi_vsync = false",
    "refresh_rate = 60",
    "letterbox = true",
    "",
    "[Graphics]",
    "# Output effect: bilinear (cas, fsr, fsr2, fsr3 require a",
    "# FidelityFX-enabled build, which this one is not)",
    "upscaler = bilinear",
    "cas_sharpness = 0.0",
    "dither = false",
    "",
    "[Storage]",
    "# Where saves and shader cache go. Empty = platform folder",
    "# (Documents\\morvex). A relative path resolves next to the .exe",
    "# (e.g. \"saves\" / \"cache\") for a portable build.",
    "user_data_path =",
    "cache_path =",
    "",
    "[Diagnostics]",
    "# trace, debug, info, warn, error, critical, off",
    "log_level = info",
};

// The last line gets its LF too, so the text has 40 line breaks for 40 entries.
std::string ExpectedDefault() {
  std::string s;
  for (const char* l : kExpectedDefault) s += std::string(l) + "\n";
  return s;
}

using PathHook = SettingsFolder;

TEST_F(PathHook, FirstStartWritesTheDefaultFileAndTakesItsValues) {
  // Values the file must overwrite, so the test sees the file at work.
  rex::cvar::SetFlagByName("window_width", "800");
  // The default file has no present_vsync line. It must still end up true, together with vsync.
  rex::cvar::SetFlagByName("present_vsync", "false");
  rex::cvar::SetFlagByName("norvi_vsync", "true");
  rex::cvar::SetFlagByName("log_level", "debug");
  rex::PathConfig paths;
  // The file's user_data_path is empty, so this folder has to come through unchanged.
  paths.user_data_root = "/kit/user";
  ConfigureMorvexPaths(paths);

  EXPECT_EQ(ExpectedDefault(), Read(Ini()));
  EXPECT_EQ("1920", Key("window_width"));
  EXPECT_EQ("1080", Key("window_height"));
  EXPECT_EQ("false", Key("fullscreen"));
  EXPECT_EQ("true", Key("vsync"));
  EXPECT_EQ("true", Key("present_vsync"));
  EXPECT_EQ("false", Key("norvi_vsync"));
  // A floating-point key reads back with six decimals, although the file says 60.
  EXPECT_EQ("60.000000", Key("video_mode_refresh_rate"));
  EXPECT_EQ("true", Key("present_letterbox"));
  EXPECT_EQ("bilinear", Key("present_effect"));
  EXPECT_EQ("0.000000", Key("present_cas_additional_sharpness"));
  EXPECT_EQ("false", Key("present_dither"));
  EXPECT_EQ("info", Key("log_level"));
  EXPECT_EQ(std::filesystem::path("/kit/user"), paths.user_data_root);
  // An empty cache_path sets nothing, so the root stays empty as it was in the new config.
  EXPECT_TRUE(paths.cache_root.empty());
  EXPECT_EQ(dir_ / "morvex.ini", paths.config_file);
  // No game folder was given, so the one beside the executable is filled in.
  EXPECT_EQ(dir_ / "assets", paths.game_data_root);
}

TEST_F(PathHook, ExistingFileIsNotOverwrittenAndGameRootIsKept) {
  Write(Ini(), "[Display]\nfullscreen = yes\n");
  rex::PathConfig paths;
  // A game folder that is already set wins over the assets folder.
  paths.game_data_root = "/games/qm";
  ConfigureMorvexPaths(paths);
  EXPECT_EQ("[Display]\nfullscreen = yes\n", Read(Ini()));
  EXPECT_EQ("true", Key("fullscreen"));
  EXPECT_EQ(std::filesystem::path("/games/qm"), paths.game_data_root);
}

TEST_F(PathHook, UnreadableFileAppliesOnlyPresentVsync) {
  std::filesystem::create_directory(Ini());  // exists, so no default; can't be read as a file
  rex::cvar::SetFlagByName("present_vsync", "false");
  // Differs from the default false, so a reset to defaults after the failed read would show.
  rex::cvar::SetFlagByName("fullscreen", "true");
  rex::PathConfig paths;
  ConfigureMorvexPaths(paths);
  // It started false and no line could be read, so loading turns this key on without help from the
  // file.
  EXPECT_EQ("true", Key("present_vsync"));
  EXPECT_EQ("true", Key("fullscreen"));
  EXPECT_EQ(dir_ / "assets", paths.game_data_root);
}

TEST_F(PathHook, LegacyKeyFileIsAppliedOnceAndRenamed) {
  Write(dir_ / "morvex_cvars.ini", "present_dither = true\n");
  // An older backup is in the way on purpose: the rename has to replace it.
  Write(dir_ / "morvex_cvars.ini.bak", "old backup\n");
  // An existing file, even an empty one, stops the default from being written. Its "dither =
  // false" line could otherwise hide the legacy value.
  Write(Ini(), "");
  rex::PathConfig paths;
  ConfigureMorvexPaths(paths);
  EXPECT_EQ("true", Key("present_dither"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "morvex_cvars.ini"));
  // The backup now holds the legacy text, so "old backup" is gone. With no legacy file left under
  // its first name, a later start has nothing to apply again.
  EXPECT_EQ("present_dither = true\n", Read(dir_ / "morvex_cvars.ini.bak"));
}

// One settings line (or a few) and the keys it must leave behind.
struct ApplyCase {
  // The complete settings file for the case, headers included.
  const char* text;
  // Keys missing from this list are not checked. A case that shows a line being ignored therefore
  // names the key with its starting value, such as 1111 for window_width.
  std::vector<std::pair<const char*, const char*>> expect;
};

class ApplySettings : public SettingsFolder,
                      public ::testing::WithParamInterface<ApplyCase> {};

TEST_P(ApplySettings, SetsExactlyTheseKeys) {
  // Sentinels: a key the case must not touch keeps them.
  rex::cvar::SetFlagByName("window_width", "1111");
  rex::cvar::SetFlagByName("window_height", "2222");
  rex::cvar::SetFlagByName("vsync", "true");
  // Starts false so that "vsync = maybe" can show the load turning it on: the bad value sets
  // neither key, yet present_vsync ends up true.
  rex::cvar::SetFlagByName("present_vsync", "false");
  // 50 is neither the default 60 nor the upper limit 240, so a rejected rate can be told from a
  // reset or clamped one.
  rex::cvar::SetFlagByName("video_mode_refresh_rate", "50");
  rex::cvar::SetFlagByName("present_effect", "none");
  Write(Ini(), GetParam().text);
  rex::PathConfig paths;
  // Called directly, which leaves out the default file and the legacy keys.
  LoadMorvexIni(Ini(), paths);
  for (const auto& [key, value] : GetParam().expect) {
    // Key returns a std::string, so this compares characters and not pointers.
    EXPECT_EQ(value, Key(key)) << "key " << key << " for:\n" << GetParam().text;
  }
}

// Numbers out of range are clamped, 100x100 to 640x480 and 300 to 240, while bad ones leave the
// key alone. A bad half spoils the whole size: 0x600 keeps 2222 as the height. A # starts a
// comment only after a blank, so "fsr#2" stays whole and "fsr #2" gives "fsr". The last duplicate
// wins, and lines above the first header or under [] are ignored. Unlike in Merge, blanks inside
// the brackets don't matter here. Where fullscreen is expected false, that is its default, so the
// line had no effect.
INSTANTIATE_TEST_SUITE_P(
    Lines, ApplySettings,
    ::testing::Values(
        ApplyCase{"[Display]\nresolution = 100x100\n", {{"window_width", "640"}, {"window_height", "480"}}},
        ApplyCase{"[Display]\nresolution = 10000 x 9000\n", {{"window_width", "8192"}, {"window_height", "8192"}}},
        ApplyCase{"[Display]\nresolution = 1920X1200\n", {{"window_width", "1920"}, {"window_height", "1200"}}},
        ApplyCase{"[Display]\nresolution = 0x600\n", {{"window_width", "1111"}, {"window_height", "2222"}}},
        ApplyCase{"[Display]\nresolution = 1920x\n", {{"window_width", "1111"}, {"window_height", "2222"}}},
        ApplyCase{"[Display]\nresolution = wide\n", {{"window_width", "1111"}, {"window_height", "2222"}}},
        ApplyCase{"[Display]\nresolution = +800x600\n", {{"window_width", "1111"}}},
        ApplyCase{"[Display]\nvsync = off\n", {{"vsync", "false"}, {"present_vsync", "false"}}},
        ApplyCase{"[Display]\nvsync = off\npresent_vsync = yes\n", {{"vsync", "false"}, {"present_vsync", "true"}}},
        ApplyCase{"[Display]\nvsync = maybe\n", {{"vsync", "true"}, {"present_vsync", "true"}}},
        ApplyCase{"[Display]\nrefresh_rate = 300\n", {{"video_mode_refresh_rate", "240.000000"}}},
        ApplyCase{"[Display]\nrefresh_rate = 59.94\n", {{"video_mode_refresh_rate", "59.940000"}}},
        ApplyCase{"[Display]\nrefresh_rate = 60Hz\n", {{"video_mode_refresh_rate", "50.000000"}}},
        ApplyCase{"[Display]\nrefresh_rate = nan\n", {{"video_mode_refresh_rate", "50.000000"}}},
        ApplyCase{"[Display]\nrefresh_rate = inf\n", {{"video_mode_refresh_rate", "50.000000"}}},
        ApplyCase{"[Display]\nrefresh_rate = 1e400\n", {{"video_mode_refresh_rate", "50.000000"}}},
        ApplyCase{"[Graphics]\ncas_sharpness = 2\n", {{"present_cas_additional_sharpness", "1.000000"}}},
        ApplyCase{"[Graphics]\ncas_sharpness = -1\n", {{"present_cas_additional_sharpness", "0.000000"}}},
        ApplyCase{"[Display]\nfullscreen = TRUE ; comment\n", {{"fullscreen", "true"}}},
        ApplyCase{"[DISPLAY]\nFullscreen = yes\n", {{"fullscreen", "true"}}},
        ApplyCase{"[ display ]\r\nfullscreen = on\r\n", {{"fullscreen", "true"}}},
        ApplyCase{"[Graphics]\nupscaler = fsr#2\n", {{"present_effect", "fsr#2"}}},
        ApplyCase{"[Graphics]\nupscaler = fsr #2\n", {{"present_effect", "fsr"}}},
        ApplyCase{"[Graphics]\nupscaler = CAS\n", {{"present_effect", "cas"}}},
        ApplyCase{"[Diagnostics]\nlog_level = WARN\n", {{"log_level", "warn"}}},
        ApplyCase{"[Display]\nfullscreen = yes\nfullscreen = no\n", {{"fullscreen", "false"}}},
        ApplyCase{"fullscreen = yes\n[Display]\n", {{"fullscreen", "false"}}},
        ApplyCase{"[]\nfullscreen = yes\n", {{"fullscreen", "false"}}},
        ApplyCase{"[Display]\n  ; fullscreen = yes\n", {{"fullscreen", "false"}}}));

TEST_F(PathHook, StoragePathsResolveBesideTheExecutable) {
  struct Case { const char* value; std::filesystem::path want; };
  // One pair of quotes is taken off and a relative path is joined to the executable's folder. An
  // empty value, quoted or not, keeps the folder already set. "~" is not expanded and becomes an
  // ordinary folder name.
  const Case cases[] = {
      {"'saves'", dir_ / "saves"},
      {"\"saves\"", dir_ / "saves"},
      {"saves/slot", dir_ / "saves/slot"},
      {"/abs/saves", "/abs/saves"},
      {"", "/kit/user"},
      {"''", "/kit/user"},
      {"~/saves", dir_ / "~/saves"},
  };
  for (const Case& c : cases) {
    Write(Ini(), std::string("[Storage]\nuser_data_path = ") + c.value + "\n");
    // A new config for each case, so that an empty value can't pass on the path the case before it
    // left.
    rex::PathConfig paths;
    paths.user_data_root = "/kit/user";
    LoadMorvexIni(Ini(), paths);
    EXPECT_EQ(c.want, paths.user_data_root) << c.value;
  }
}

TEST(SettingsParsers, TextToValues) {
  EXPECT_EQ(std::optional<bool>(true), ParseBool(" On "));
  EXPECT_EQ(std::optional<bool>(false), ParseBool("NO"));
  // A number other than a known word gives no value instead of counting as true.
  EXPECT_EQ(std::nullopt, ParseBool("2"));
  EXPECT_EQ(std::optional<int32_t>(-12), ParseInt(" -12 "));
  // A leading plus is refused though a minus is taken, in line with the ignored "+800x600" above.
  EXPECT_EQ(std::nullopt, ParseInt("+12"));
  EXPECT_EQ(std::nullopt, ParseInt("1 2"));
  EXPECT_EQ(std::nullopt, ParseInt("12px"));
  // Above the 32-bit maximum of 2147483647, so there is no value instead of a wrapped one.
  EXPECT_EQ(std::nullopt, ParseInt("99999999999"));
  EXPECT_EQ(std::optional<double>(59.94), ParseDouble("59.94"));
  EXPECT_EQ(std::nullopt, ParseDouble("nan"));
  // The whole text has to be a number; 1.5 is not taken from the front.
  EXPECT_EQ(std::nullopt, ParseDouble("1.5.2"));
  // Only the ends are trimmed, and the inner blank stays.
  EXPECT_EQ("a b", Trim("\t a b \r\n"));
}

}  // namespace
}  // namespace morvex::test
