/*
 * Runs WriteRendererLine on a settings file in the fixture's folder and compares the whole result.
 * The switch either puts the norvi line first or leaves no top-level renderer line; the failure
 * test blocks the read and then the temporary file, and expects the target untouched.
 */
#include "launcher/renderer_line.h"

#include <gtest/gtest.h>

#include "settings_fixture.h"

namespace morvex::test {
namespace {

using RendererLine = SettingsFolder;

struct LineCase {
  const char* name;
  // Read gives "" for a missing file too, so an empty after text does not tell an absent file from
  // an empty one.
  const char* before;  // nullptr: no file
  bool norvi;
  const char* after;
};

TEST_F(RendererLine, Cases) {
  const LineCase cases[] = {
      {"replaces the first line", "morvex_renderer = default\n[Display]\n", true,
       "morvex_renderer = norvi\n[Display]\n"},
      {"missing file", nullptr, true, "morvex_renderer = norvi\n"},
      {"missing file, other renderer", nullptr, false, ""},
      {"drops every top-level line, keeps the one in a section",
       "# c\n morvex_renderer=x\n# --- block\nmorvex_renderer = \"norvi\"\n[S]\nmorvex_renderer = 1\n", false,
       "# c\n# --- block\n[S]\nmorvex_renderer = 1\n"},
      {"keeps CR LF", "a = 1\r\nmorvex_renderer = default\r\n[D]\r\nb\n", true,
       "morvex_renderer = norvi\r\na = 1\r\n[D]\r\nb\r\n"},
      {"longer names are other keys", "morvex_renderer_x = 1\n", true,
       "morvex_renderer = norvi\nmorvex_renderer_x = 1\n"},
  };
  for (const LineCase& c : cases) {
    // The cases share one path, so the last case's file must go before a missing file can be
    // tested.
    std::filesystem::remove(Ini());
    if (c.before) Write(Ini(), c.before);
    std::string error;
    ASSERT_TRUE(launcher::WriteRendererLine(Ini(), c.norvi, error)) << c.name << ": " << error;
    // In the CR LF case the added line gets CR LF, and so does "b", which came in with a plain LF.
    EXPECT_EQ(c.after, Read(Ini())) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "morvex.ini.tmp")) << c.name;
  }
}

TEST_F(RendererLine, FailuresLeaveTheFile) {
  std::string error;
  // A folder under the file's name exists but can't be read as a file, which forces the read
  // error.
  std::filesystem::create_directory(Ini());
  EXPECT_FALSE(launcher::WriteRendererLine(Ini(), true, error));
  EXPECT_EQ(0u, error.find("cannot read "));
  EXPECT_TRUE(std::filesystem::is_directory(Ini()));
  std::filesystem::remove(Ini());

  Write(Ini(), "a = 1\n");
  // A folder under the temporary name keeps the write from starting, so the old text must survive.
  std::filesystem::create_directory(dir_ / "morvex.ini.tmp");
  EXPECT_FALSE(launcher::WriteRendererLine(Ini(), true, error));
  EXPECT_EQ("cannot write " + (dir_ / "morvex.ini.tmp").string(), error);
  EXPECT_EQ("a = 1\n", Read(Ini()));
}

}  // namespace
}  // namespace morvex::test
