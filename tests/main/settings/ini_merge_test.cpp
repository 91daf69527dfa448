/*
 * Pins the exact text that Merge returns for a settings file, a list of section, key and value
 * updates, and the text of the marked block. The helper tests cover how text is cut into lines and
 * how a header line is read; the table then compares whole outputs, so a stray blank line or a
 * changed line ending fails a case.
 */
#include "main/ini_merge.h"

#include <gtest/gtest.h>

namespace {

using ini_merge::Merge;
using ini_merge::SectionUpdate;

// Held as std::string so that the cases can join them to literals with +.
const std::string kBegin(ini_merge::kBlockBegin);
const std::string kEnd(ini_merge::kBlockEnd);

TEST(IniMerge, MarkerLinesAreExact) {
  // The lengths catch an accidental edit of a marker. Merge finds an old block by these lines, so
  // a changed marker would leave blocks in existing files unrecognized.
  EXPECT_EQ(89u, ini_merge::kBlockBegin.size());
  EXPECT_EQ(30u, ini_merge::kBlockEnd.size());
}

TEST(IniMerge, SplitLines) {
  using ini_merge::detail::SplitLines;
  EXPECT_TRUE(SplitLines("").empty());
  // A final LF ends the last line and does not start an empty one.
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), SplitLines("a\r\nb\n"));
  // CR is dropped only as part of CR LF. The last line has no LF, so its CR stays as text.
  EXPECT_EQ((std::vector<std::string>{"a", "", "b\r"}), SplitLines("a\n\nb\r"));
  // The name is lowercased and outer blanks are dropped, but blanks inside the brackets stay part
  // of it. That is why "[ Display ]" is not the section "Display" in the cases below.
  EXPECT_EQ(" display ", ini_merge::detail::SectionOf(" [ Display ] "));
  EXPECT_EQ("", ini_merge::detail::SectionOf("[Display] ; c"));
}

// The expected field is the complete output, and name only labels a failure. A blank block text
// means that no block is wanted, so an old one is taken out.
struct MergeCase {
  const char* name;
  std::string existing;
  std::vector<SectionUpdate> updates;
  std::string block;
  std::string expected;
};

class MergeCases : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeCases, GivesExactText) {
  const MergeCase& c = GetParam();
  EXPECT_EQ(c.expected, Merge(c.existing, c.updates, c.block)) << c.name;
}

// Cases that pass {} instead of this update change no key and so show the block handling alone.
const std::vector<SectionUpdate> kVsyncOff = {{"Display", "vsync", "false"}};

// An update keeps the line through its "=" and writes a blank and the new value, so "VSync=TRUE"
// becomes "VSync= false" and a trailing comment goes. A new key goes after the section's last line
// that isn't blank; a new section goes at the end after one blank line. The block sits above the
// first header, followed by one blank line, and replacing it takes the old blank line along so
// that blanks don't pile up with each save.
INSTANTIATE_TEST_SUITE_P(
    Texts, MergeCases,
    ::testing::Values(
        MergeCase{"key case and text up to = kept", "[display]\nVSync=TRUE\n", kVsyncOff, "",
                  "[display]\nVSync= false\n"},
        MergeCase{"comment after the value is lost", "[Display]\nvsync = true ; keep\n", kVsyncOff, "",
                  "[Display]\nvsync = false\n"},
        MergeCase{"commented line kept, key appended before the blank",
                  "[Display]\n# vsync = true\n\n[Graphics]\n", kVsyncOff, "",
                  "[Display]\n# vsync = true\nvsync = false\n\n[Graphics]\n"},
        MergeCase{"blanks inside the brackets don't match", "[ Display ]\nvsync = true\n", kVsyncOff, "",
                  "[ Display ]\nvsync = true\n\n[Display]\nvsync = false\n"},
        MergeCase{"missing section appended", "[Display]\nvsync = true", {{"Diagnostics", "log_level", "warn"}}, "",
                  "[Display]\nvsync = true\n\n[Diagnostics]\nlog_level = warn\n"},
        MergeCase{"CR LF becomes LF", "[Display]\r\nvsync = true\r\n", kVsyncOff, "",
                  "[Display]\nvsync = false\n"},
        MergeCase{"every duplicate line is updated", "[Display]\nvsync = true\nvsync = true\n", kVsyncOff, "",
                  "[Display]\nvsync = false\nvsync = false\n"},
        MergeCase{"empty file gets sections and block", "", {{"Display", "vsync", "true"}, {"Graphics", "dither", "false"}},
                  "a = 1\n", kBegin + "\na = 1\n" + kEnd + "\n\n[Display]\nvsync = true\n\n[Graphics]\ndither = false\n"},
        MergeCase{"old block replaced, its blank line too",
                  "# top\n" + kBegin + "\nold = 1\n" + kEnd + "\n\n[Display]\n", {}, "new = 2\n",
                  "# top\n" + kBegin + "\nnew = 2\n" + kEnd + "\n\n[Display]\n"},
        MergeCase{"begin marker without end stays; a new block is added",
                  kBegin + "\nold = 1\n[Display]\n", {}, "new = 2\n",
                  kBegin + "\nold = 1\n" + kBegin + "\nnew = 2\n" + kEnd + "\n\n[Display]\n"},
        MergeCase{"blank block text removes the block", kBegin + "\nold = 1\n" + kEnd + "\n[Display]\n", {}, " \n\n",
                  "[Display]\n"},
        MergeCase{"block lands above a header that carries a comment",
                  "# top\n[Display] ; screen\nvsync = true\n", {}, "a = 1\n",
                  "# top\n" + kBegin + "\na = 1\n" + kEnd + "\n\n[Display] ; screen\nvsync = true\n"},
        MergeCase{"lines above the first header are never matched", "vsync = true\n[Display]\n", kVsyncOff, "",
                  "vsync = true\n[Display]\nvsync = false\n"}));

}  // namespace
