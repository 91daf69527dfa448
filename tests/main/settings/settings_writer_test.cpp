/*
 * Saves the current keys with SaveMorvexIni and checks the file that results: known settings
 * change in their sections, other keys go into the marked block, and the player's own lines stay.
 * Some tests load the file again to show that values survive the trip. The rest make the read, the
 * write or the rename fail and expect the old target to be intact.
 */
#include "main/settings_writer.h"

#include <gtest/gtest.h>

#include "main/app_keys.h"
#include "main/settings_file.h"
#include "rex/cvar.h"
#include "rex/kit_flags.h"
#include "settings_fixture.h"
#include "util/file_io.h"

namespace morvex::test {
namespace {

using SaveSettings = SettingsFolder;

// Returns the text from the begin marker up to the end marker, or nothing if one is missing.
// Callers must rule out the empty result first, since a search for unwanted keys in it would pass
// for nothing.
std::string BlockOf(const std::string& text) {
  size_t b = text.find(ini_merge::kBlockBegin);
  size_t e = text.find(ini_merge::kBlockEnd);
  if (b == std::string::npos || e == std::string::npos) return {};
  return text.substr(b, e - b);
}

TEST(CutTrailingZeros, Cases) {
  EXPECT_EQ("60", CutTrailingZeros("60.000000"));
  EXPECT_EQ("0.5", CutTrailingZeros("0.500000"));
  EXPECT_EQ("59.94", CutTrailingZeros("59.940000"));
  // Without a decimal point the zeros are part of the number and stay; "100.0" below loses its
  // point but keeps 100.
  EXPECT_EQ("120", CutTrailingZeros("120"));
  EXPECT_EQ("100", CutTrailingZeros("100.0"));
}

TEST_F(SaveSettings, AFailedSaveSaysSoAndWhy) {
  std::string error;
  // There is no settings file yet, so this also shows that a save can create one.
  EXPECT_TRUE(SaveMorvexIni(dir_, &error)) << error;
  const std::string saved = Read(Ini());
  // No room for the temporary file: the file stays, the reason is given.
  std::filesystem::create_directory(dir_ / "morvex.ini.tmp");
  EXPECT_FALSE(SaveMorvexIni(dir_, &error));
  EXPECT_EQ("cannot write " + (dir_ / "morvex.ini.tmp").string(), error);
  EXPECT_EQ(saved, Read(Ini()));
  std::filesystem::remove(dir_ / "morvex.ini.tmp");
  // A settings file that cannot be read is left alone.
  std::filesystem::remove(Ini());
  std::filesystem::create_directory(Ini());
  EXPECT_FALSE(SaveMorvexIni(dir_, &error));
  // Only the start is compared, as the system's reason follows the last colon.
  EXPECT_EQ(0u, error.find("cannot read " + Ini().string() + ": ")) << error;
  EXPECT_TRUE(std::filesystem::is_directory(Ini()));
}

TEST_F(SaveSettings, FirstSaveOfTheDefaultFile) {
  rex::PathConfig paths;
  // Writes the default file that the save then works on.
  ConfigureMorvexPaths(paths);
  const std::string before = Read(Ini());
  SaveMorvexIni(dir_);
  // The first check below subtracts two positions of the same header line. A difference of 0 means
  // that the text above the block kept its length.
  const std::string after = Read(Ini());

  // The header comments, then the block, then [Display].
  EXPECT_EQ(0u, after.find("# at the top of the file.\n\n" + std::string(ini_merge::kBlockBegin) + "\n") -
                    before.find("# at the top of the file.\n"));
  EXPECT_NE(std::string::npos, after.find(std::string(ini_merge::kBlockEnd) + "\n\n[Display]\n"));
  // The default file has no line for present_vsync, so the save adds one at the end of [Display],
  // ahead of the blank line.
  EXPECT_NE(std::string::npos, after.find("refresh_rate = 60\nletterbox = true\npresent_vsync = true\n\n[Graphics]"));
  EXPECT_NE(std::string::npos, after.find("cas_sharpness = 0\n"));
  EXPECT_NE(std::string::npos, after.find("resolution = 1920x1080\n"));
  EXPECT_NE(std::string::npos, after.find("user_data_path =\ncache_path =\n"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "morvex.ini.tmp"));

  // A second save must find its own block and replace it, or blocks and blank lines would pile up.
  SaveMorvexIni(dir_);
  EXPECT_EQ(after, Read(Ini()));
}

TEST_F(SaveSettings, BlockHoldsNoOneShotSwitchesNorSectionKeys) {
  // Set away from their defaults, so that their absence from the block can't come from skipping
  // unchanged keys.
  flags::morvex_setup() = true;
  flags::morvex_setup_source() = "/discs/qm.iso";
  flags::morvex_norvi_translate() = "/dump";
  SaveMorvexIni(dir_);
  const std::string block = BlockOf(Read(Ini()));
  ASSERT_FALSE(block.empty());
  for (const char* name : {"morvex_setup", "morvex_norvi_translate", "morvex_renderer",
                           "window_width", "vsync", "log_level", "game_data_root", "mnk_mode"}) {
    // The line break and the blank enclose the whole name: "morvex_setup " does not match a line
    // for morvex_setup_source.
    EXPECT_EQ(std::string::npos, block.find("\n" + std::string(name) + " ")) << name;
  }
  EXPECT_EQ(std::string::npos, block.find("/discs/qm.iso"));
  // One key that does belong in the block, showing that an empty string is written as a quoted
  // one.
  EXPECT_NE(std::string::npos, block.find("\nlog_file = \"\"\n"));
}

TEST_F(SaveSettings, SavedValuesReadBackThroughBothReaders) {
  rex::cvar::SetFlagByName("window_width", "1280");
  rex::cvar::SetFlagByName("window_height", "800");
  rex::cvar::SetFlagByName("video_mode_refresh_rate", "59.94");
  rex::cvar::SetFlagByName("present_effect", "fsr");
  // The part after the line break looks like a setting of its own. Written raw, it would pick the
  // renderer at the next read.
  rex::cvar::SetFlagByName("log_file", "a\nmorvex_renderer = norvi");
  SaveMorvexIni(dir_);

  // Clears the keys, so the values checked below can only come from the file.
  ResetAllKeys();
  rex::PathConfig paths;
  ConfigureMorvexPaths(paths);
  // Reads the same file a second time, after the section reader. The values must hold once both
  // have run.
  ASSERT_TRUE(rex::cvar::LoadConfig(paths.config_file));
  EXPECT_EQ("1280", Key("window_width"));
  EXPECT_EQ("800", Key("window_height"));
  EXPECT_EQ("59.940000", Key("video_mode_refresh_rate"));
  EXPECT_EQ("fsr", Key("present_effect"));
  EXPECT_EQ("a\nmorvex_renderer = norvi", Key("log_file"));
  // The string's line break did not become a line of its own.
  EXPECT_EQ(std::string::npos, Read(Ini()).find("\nmorvex_renderer = norvi"));
}

TEST_F(SaveSettings, ValueWithLineBreakLeavesThePlayersLine) {
  Write(Ini(), "[Graphics]\nupscaler = cas\n");
  // Written as it is, this value would open a second section in the file, so the save has to keep
  // the old upscaler line instead.
  rex::cvar::SetFlagByName("present_effect", "fsr\n[Storage]");
  SaveMorvexIni(dir_);
  const std::string text = Read(Ini());
  EXPECT_NE(std::string::npos, text.find("upscaler = cas\n"));
  EXPECT_EQ(std::string::npos, text.find("[Storage]"));
}

TEST_F(SaveSettings, PlayersLinesSurvive) {
  // CR LF goes in and LF comes out. The changed vsync line loses its comment, while the quoted
  // path keeps its quotes because the key it sets was not changed by this test.
  Write(Ini(), "; mine\r\n[Display]\r\nvsync = true ; keep\r\n# note\r\n[Storage]\r\nuser_data_path = 'x'\r\n");
  rex::cvar::SetFlagByName("vsync", "false");
  SaveMorvexIni(dir_);
  const std::string text = Read(Ini());
  EXPECT_EQ(0u, text.find("; mine\n"));
  EXPECT_NE(std::string::npos, text.find("[Display]\nvsync = false\n# note\n"));
  EXPECT_NE(std::string::npos, text.find("[Storage]\nuser_data_path = 'x'\n"));
  EXPECT_EQ(std::string::npos, text.find('\r'));
}

TEST_F(SaveSettings, UnreadableFileIsLeftAlone) {
  std::filesystem::create_directory(Ini());
  SaveMorvexIni(dir_);
  EXPECT_TRUE(std::filesystem::is_directory(Ini()));
  // The read fails before a temporary file is made, so none is left over.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "morvex.ini.tmp"));
}

TEST_F(SaveSettings, TemporaryFileThatCannotBeOpenedLeavesTheFile) {
  Write(Ini(), "[Display]\nvsync = true\n");
  // Blocks the temporary name, so the changed vsync value can't reach the real file.
  std::filesystem::create_directory(dir_ / "morvex.ini.tmp");
  rex::cvar::SetFlagByName("vsync", "false");
  SaveMorvexIni(dir_);
  EXPECT_EQ("[Display]\nvsync = true\n", Read(Ini()));
}

TEST_F(SaveSettings, FailedWriteNeverReplacesTheFile) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  Write(Ini(), "[Display]\nvsync = true\n");
  // On Linux, writes to /dev/full fail for lack of space. Through this link the temporary file
  // opens normally and only the write fails, a later step than in the test above.
  std::filesystem::create_symlink("/dev/full", dir_ / "morvex.ini.tmp");
  rex::cvar::SetFlagByName("vsync", "false");
  SaveMorvexIni(dir_);
  EXPECT_EQ("[Display]\nvsync = true\n", Read(Ini()));
  // Looks at the link itself without following it to the device: the failed save must have removed
  // it.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir_ / "morvex.ini.tmp")));
}

TEST_F(SaveSettings, FailedRenameKeepsTheTarget) {
  // A file can't be renamed over a folder that has something in it, so the text gets written and
  // only the last step fails.
  std::filesystem::create_directories(dir_ / "target" / "child");
  std::string error;
  EXPECT_EQ(util::ReplaceStatus::kRenameFailed,
            util::ReplaceFileContents(dir_ / "target", "text", &error));
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "target" / "child"));
}

}  // namespace
}  // namespace morvex::test
