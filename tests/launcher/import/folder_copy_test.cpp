/*
 * Runs CopyTree on small trees built in a temporary folder and checks what it reports against what
 * is on disk. The return value counts copied files, the problems vector collects one line for a
 * file that failed, and Progress receives the log lines and carries the cancel flag. Tree turns a
 * folder into a map, so a single comparison catches missing, extra and changed entries alike.
 */
#include "launcher/import/folder_copy.h"

#include <gtest/gtest.h>

#include <map>

#include "fixtures/builders.h"

namespace morvex::launcher {
namespace {
using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;
namespace fs = std::filesystem;

// Keys are paths relative to root, and the map sorts them, so listing order cannot affect a
// comparison. Links are followed when an entry is classified or read, but the iterator does not
// descend into linked folders. A missing root throws.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = e.path().lexically_relative(root).string();
    out[rel] = e.is_directory() ? "<dir>" : ReadBytes(e.path());
  }
  return out;
}

std::vector<std::string> Lines(Progress& progress) {
  float fraction = 0;
  return progress.Snapshot(fraction);
}

TEST(CopyTree, LinesEveryTenFilesAndForDefaultXex) {
  TempDir dir;
  for (int i = 0; i < 24; ++i) WriteBytes(dir / ("src/f" + std::to_string(i)), std::to_string(i));
  WriteBytes(dir / "src/default.xex", "xex");
  // The expected lines follow the platform's listing order.
  std::vector<std::string> want;
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir / "src")) {
    ++n;
    // One condition covers both reasons, so a file gets a single line even when default.xex is
    // itself the 10th or 20th entry. With 25 files that gives two or three lines.
    if (n % 10 == 0 || e.path().filename() == "default.xex") {
      want.push_back("  copied     " + e.path().filename().string());
    }
  }
  Progress progress;
  std::vector<std::string> problems;
  EXPECT_EQ(25u, CopyTree(dir / "src", dir / "dst", {}, progress, problems));
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ(want, Lines(progress));
  EXPECT_EQ(Tree(dir / "src"), Tree(dir / "dst"));
  float fraction = 0;
  progress.Snapshot(fraction);
  // The variable starts at 0, so -1 can only have come from Snapshot.
  EXPECT_EQ(-1.0f, fraction);
}

TEST(CopyTree, KeepsEmptyFoldersReplacesFilesAndFollowsFileLinksOnly) {
  TempDir dir;
  WriteBytes(dir / "src/a/b/file", "new");
  fs::create_directories(dir / "src/empty/inner");
  WriteBytes(dir / "elsewhere/linked", "through a link");
  WriteBytes(dir / "elsewhere/folder/not_copied", "x");
  fs::create_symlink(dir / "elsewhere/linked", dir / "src/link_to_file");
  fs::create_directory_symlink(dir / "elsewhere/folder", dir / "src/link_to_folder");
  // The old contents are longer than "new", so overwriting without truncating would leave "new
  // contents" and fail the comparison.
  WriteBytes(dir / "dst/a/b/file", "old contents");
  Progress progress;
  std::vector<std::string> problems;
  // The two are a/b/file and link_to_file; folders and the link to a folder are not counted.
  EXPECT_EQ(2u, CopyTree(dir / "src", dir / "dst", {}, progress, problems));
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ((std::map<std::string, std::string>{{"a", "<dir>"},
                                                {"a/b", "<dir>"},
                                                {"a/b/file", "new"},
                                                {"empty", "<dir>"},
                                                {"empty/inner", "<dir>"},
                                                {"link_to_file", "through a link"},
                                                {"link_to_folder", "<dir>"}}),
            Tree(dir / "dst"));
  // Tree reads through links, so a copied link would look the same there; this shows the target
  // holds a file of its own.
  EXPECT_FALSE(fs::is_symlink(dir / "dst/link_to_file"));
}

TEST(CopyTree, SkippedFilesAndTheirEmptyFolders) {
  TempDir dir;
  const fs::path src = dir / "src";
  WriteBytes(src / "keep", "k");
  WriteBytes(src / "top_pack", "p0");
  WriteBytes(src / "own/pack", "p1");
  WriteBytes(src / "above/own2/pack", "p2");
  WriteBytes(src / "shared/pack", "p3");
  WriteBytes(src / "shared/other", "o");
  Progress progress;
  std::vector<std::string> problems;
  // Entries are full paths below the source, not names relative to it.
  const std::vector<fs::path> skip = {src / "top_pack", src / "own/pack", src / "above/own2/pack",
                                      src / "shared/pack"};
  EXPECT_EQ(2u, CopyTree(src, dir / "dst", skip, progress, problems));
  // A folder whose only file was skipped is dropped, as with own and above/own2. The rule stops at
  // that folder: above stays, though nothing is left in it.
  EXPECT_EQ((std::map<std::string, std::string>{{"keep", "k"},
                                                {"above", "<dir>"},
                                                {"shared", "<dir>"},
                                                {"shared/other", "o"}}),
            Tree(dir / "dst"));
}

TEST(CopyTree, AFailedFileIsOneProblemLineAndTheRestIsCopied) {
  TempDir dir;
  WriteBytes(dir / "src/good1", "1");
  WriteBytes(dir / "src/taken", "t");
  WriteBytes(dir / "src/good2", "2");
  // The inner folder keeps dst/taken from being empty, so a plain remove could not clear the way
  // for the file.
  fs::create_directories(dir / "dst/taken/occupied");  // a folder where the file goes
  Progress progress;
  std::vector<std::string> problems;
  EXPECT_EQ(2u, CopyTree(dir / "src", dir / "dst", {}, progress, problems));
  ASSERT_EQ(1u, problems.size());
  // A result of 0 from rfind with position 0 means "starts with"; the wording after the prefix is
  // left open, only required to exist.
  EXPECT_EQ(0u, problems[0].rfind("taken: ", 0)) << problems[0];
  EXPECT_GT(problems[0].size(), std::string("taken: ").size());
  EXPECT_EQ("1", ReadBytes(dir / "dst/good1"));
  EXPECT_EQ("2", ReadBytes(dir / "dst/good2"));
}

TEST(CopyTree, CancelBeforeTheFirstEntryCopiesNothing) {
  TempDir dir;
  WriteBytes(dir / "src/a", "a");
  Progress progress;
  progress.cancel.store(true);
  std::vector<std::string> problems;
  EXPECT_EQ(0u, CopyTree(dir / "src", dir / "dst", {}, progress, problems));
  // Cancelling early still leaves the target folder created, just empty.
  EXPECT_TRUE(fs::is_directory(dir / "dst"));
  EXPECT_TRUE(fs::is_empty(dir / "dst"));
}

TEST(CopyTree, NeverCopiesATreeIntoItself) {
  TempDir dir;
  const fs::path src = dir / "game";
  WriteBytes(src / "media/x", "x");
  WriteBytes(src / "default.xex", "xex");
  Progress progress;
  std::vector<std::string> problems;
  // The target lies inside the source, also under a spelling with "..".
  EXPECT_EQ(2u, CopyTree(src, src / "media/../assets", {}, progress, problems));
  EXPECT_TRUE(problems.empty());
  // There is no "assets" key: the target is left out of the walk, which would otherwise copy its
  // own output.
  EXPECT_EQ((std::map<std::string, std::string>{{"media", "<dir>"},
                                                {"media/x", "x"},
                                                {"default.xex", "xex"}}),
            Tree(src / "assets"));
  // The same folder on both sides copies nothing.
  EXPECT_EQ(0u, CopyTree(src, dir / "game/.", {}, progress, problems));
  EXPECT_TRUE(problems.empty());
}

// The result matches copying a folder onto itself, 0 files and no problems, so a caller that must
// tell a missing source apart has to check for it beforehand.
TEST(CopyTree, MissingSourceCopiesNothingAndSaysNothing) {
  TempDir dir;
  Progress progress;
  std::vector<std::string> problems;
  EXPECT_EQ(0u, CopyTree(dir / "nope", dir / "dst", {}, progress, problems));
  EXPECT_TRUE(problems.empty());
  EXPECT_TRUE(Lines(progress).empty());
}

}  // namespace
}  // namespace morvex::launcher
