/*
 * Checks how a picked path is sorted into a kind of source: disc image, extracted game folder,
 * console install, DLC alone, package for another title, unsupported package, or nothing. The
 * tests lay small made-up files in a temporary folder, and the magic, content type and title id of
 * their package headers decide the answer. ClassifySource results are compared by kind, path and
 * message, since a message can accompany a success as well as a failure. The header reader and the
 * folder walk are also called directly, to pin down their limits.
 */
#include "launcher/import/source_classify.h"

#include <gtest/gtest.h>

#include "fixtures/builders.h"

namespace morvex::launcher {
namespace {
using testing::TempDir;
using testing::WriteBytes;
using testing::XContentHeader;
namespace fs = std::filesystem;

// The default id makes a package the classifier accepts; SeveralInstallsAndDlc passes another id
// to get one that must be left out.
std::string Dlc(uint32_t title = kTitleId) {
  return XContentHeader("LIVE", kContentTypeDlc, title);
}
std::string InstallHeader() { return XContentHeader("CON ", kContentTypeDiscInstall, kTitleId); }

// An install header with its data folder, at `folder`/`name`.
fs::path MakeInstall(const fs::path& folder, const std::string& name) {
  WriteBytes(folder / name, InstallHeader());
  // The folder's name is the header's full name plus ".data", so "head" pairs with "head.data". A
  // folder search does not count a header without it.
  fs::create_directories(folder / (name + ".data"));
  return folder / name;
}

TEST(ReadXContentHeader, ReadsMagicsAndNeeds868Bytes) {
  TempDir dir;
  // 868 bytes is the shortest header accepted and 867 is one short. "CONX" shows that the space in
  // "CON " counts, and "live" that the magic is case-sensitive.
  struct Case {
    std::string magic;
    size_t bytes;
    bool ok;
  } cases[] = {{"CON ", 868, true}, {"LIVE", 0x1000, true}, {"PIRS", 900, true},
               {"CON ", 867, false}, {"CONX", 0x1000, false}, {"live", 0x1000, false}};
  for (const Case& c : cases) {
    const fs::path file = dir / "pkg";
    WriteBytes(file, XContentHeader(c.magic, 0x1234, 0xABCDEF01, c.bytes));
    // 7 and 9 are marks: a refused header must leave both outputs as they were, so they have to
    // come back unchanged.
    uint32_t type = 7;
    uint32_t title = 9;
    EXPECT_EQ(c.ok, ReadXContentHeader(file, type, title)) << c.magic << " " << c.bytes;
    EXPECT_EQ(c.ok ? 0x1234u : 7u, type);
    EXPECT_EQ(c.ok ? 0xABCDEF01u : 9u, title);
  }
  uint32_t type = 0;
  uint32_t title = 0;
  // A folder and a missing path are plain refusals, not exceptions.
  EXPECT_FALSE(ReadXContentHeader(dir.path(), type, title));
  EXPECT_FALSE(ReadXContentHeader(dir / "missing", type, title));
}

TEST(ClassifySource, PickedFiles) {
  TempDir dir;
  WriteBytes(dir / "game.iso", std::string(5000, 'x'));
  WriteBytes(dir / "short.txt", "hello");
  WriteBytes(dir / "other.bin", XContentHeader("CON ", kContentTypeDlc, 0xABCD));
  WriteBytes(dir / "odd.bin", XContentHeader("PIRS", 1, kTitleId));
  WriteBytes(dir / "dlc.bin", Dlc());
  WriteBytes(dir / "lone_header", InstallHeader());  // no data folder beside it

  SourceInfo iso = ClassifySource(dir / "game.iso");
  EXPECT_EQ(SourceKind::DiscImage, iso.kind);
  EXPECT_EQ(dir / "game.iso", iso.disc_image);
  EXPECT_EQ("", iso.message);
  // A file that is no package is taken for a disc image whatever its name or size; these five
  // bytes are too short even for a header.
  EXPECT_EQ(SourceKind::DiscImage, ClassifySource(dir / "short.txt").kind);

  SourceInfo other = ClassifySource(dir / "other.bin");
  EXPECT_EQ(SourceKind::OtherTitle, other.kind);
  // The title id is padded to eight hex digits, so 0xABCD reads 0000ABCD; the package type in the
  // next message is not padded.
  EXPECT_EQ("other.bin is an Xbox 360 package, but for title 0000ABCD, not this game (51D20E3A).",
            other.message);

  SourceInfo odd = ClassifySource(dir / "odd.bin");
  EXPECT_EQ(SourceKind::UnsupportedPackage, odd.kind);
  EXPECT_EQ("odd.bin: unsupported package type 0x1 (expected a disc install or DLC).", odd.message);

  SourceInfo dlc = ClassifySource(dir / "dlc.bin");
  EXPECT_EQ(SourceKind::DlcOnly, dlc.kind);
  EXPECT_EQ(std::vector<fs::path>{dir / "dlc.bin"}, dlc.dlc);

  // A header picked directly counts as an install even without its data folder. The folder search
  // is stricter, see HeaderWithoutDataFolderIsNoInstall.
  SourceInfo install = ClassifySource(dir / "lone_header");
  EXPECT_EQ(SourceKind::ConsoleInstall, install.kind);
  EXPECT_EQ(dir / "lone_header", install.console_install);
}

TEST(ClassifySource, MissingPathAndEmptyFolder) {
  TempDir dir;
  SourceInfo missing = ClassifySource(dir / "nope");
  EXPECT_EQ(SourceKind::None, missing.kind);
  EXPECT_EQ("Not found: " + (dir / "nope").string(), missing.message);

  SourceInfo empty = ClassifySource(dir.path());
  EXPECT_EQ(SourceKind::None, empty.kind);
  EXPECT_EQ("No game or DLC for this game found under " + dir.path().string() +
                ". Expected a disc .iso, the console's Content layout (a 00007000 folder, the "
                "installed disc, and/or a 00000002 folder, the DLC packages), or an "
                "already-extracted game folder with default.xex and media at its top.",
            empty.message);
}

TEST(ClassifySource, GameFolderWinsOverInstallsBelowIt) {
  TempDir dir;
  WriteBytes(dir / "game/default.xex", "xex");
  fs::create_directories(dir / "game/media");
  MakeInstall(dir / "game/extra", "inst");
  WriteBytes(dir / "game/dlc/pack", Dlc());
  SourceInfo info = ClassifySource(dir / "game");
  // default.xex and media at the top settle the kind, so the install below is ignored, yet the DLC
  // below is still collected.
  EXPECT_EQ(SourceKind::GameFolder, info.kind);
  EXPECT_EQ(dir / "game", info.game_folder);
  EXPECT_EQ(std::vector<fs::path>{dir / "game/dlc/pack"}, info.dlc);

  // default.xex without media: searched instead.
  fs::remove(dir / "game/media");
  SourceInfo searched = ClassifySource(dir / "game");
  EXPECT_EQ(SourceKind::ConsoleInstall, searched.kind);
  EXPECT_EQ(dir / "game/extra/inst", searched.console_install);
}

TEST(ClassifySource, InstallSearchDepthLimit) {
  TempDir dir;
  // Counting the picked folder as 0, this 00007000 lies at depth 3, the last one searched; the
  // extra "c" further down puts it at 4, out of reach.
  const fs::path found = MakeInstall(dir / "a/b/00007000", "head");
  SourceInfo info = ClassifySource(dir.path());
  EXPECT_EQ(SourceKind::ConsoleInstall, info.kind);
  EXPECT_EQ(found, info.console_install);
  EXPECT_EQ("", info.message);

  TempDir deeper;
  MakeInstall(deeper / "a/b/c/00007000", "head");
  EXPECT_EQ(SourceKind::None, ClassifySource(deeper.path()).kind);
}

TEST(ClassifySource, HeaderWithoutDataFolderIsNoInstall) {
  TempDir dir;
  WriteBytes(dir / "00007000/head", InstallHeader());
  SourceInfo info = ClassifySource(dir.path());
  EXPECT_EQ(SourceKind::None, info.kind);
  EXPECT_NE(std::string::npos, info.message.find("No game or DLC for this game found under "));
}

TEST(ClassifySource, SeveralInstallsAndDlc) {
  TempDir dir;
  MakeInstall(dir / "00007000", "one");
  MakeInstall(dir / "00007000", "two");
  WriteBytes(dir / "00000002/pack", Dlc());
  // The foreign package is dropped without a word: neither the list nor the message below mentions
  // it.
  WriteBytes(dir / "00000002/foreign", Dlc(0x12345678));
  SourceInfo info = ClassifySource(dir.path());
  EXPECT_EQ(SourceKind::ConsoleInstall, info.kind);
  EXPECT_EQ(std::vector<fs::path>{dir / "00000002/pack"}, info.dlc);
  // The first in listing order, whichever that is here.
  std::vector<fs::path> installs = FindGodInstalls(dir.path());
  ASSERT_EQ(2u, installs.size());
  EXPECT_EQ(installs.front(), info.console_install);
  // Here the message is a notice beside a usable result, so a non-empty message does not mean
  // failure.
  EXPECT_EQ("2 disc installs found; using " + installs.front().string(), info.message);

  fs::remove_all(dir / "00007000");
  SourceInfo dlc_only = ClassifySource(dir.path());
  EXPECT_EQ(SourceKind::DlcOnly, dlc_only.kind);
  EXPECT_EQ("", dlc_only.message);
}

TEST(Walk, VisitsFilesBeforeSubfoldersAndStopsBelowDepthThree) {
  TempDir dir;
  WriteBytes(dir / "f0", "");
  WriteBytes(dir / "s/f1", "");
  WriteBytes(dir / "s/t/u/f3", "");
  WriteBytes(dir / "s/t/u/v/f4", "");
  std::vector<std::string> seen;
  Walk(dir.path(), 0, [&](const fs::path& file, const std::vector<fs::path>&) {
    seen.push_back(file.lexically_relative(dir.path()).string());
  });
  // Folder u is at depth 3 and is still listed, v at depth 4 is not. With one file in each folder,
  // the expected order does not depend on the directory listing.
  EXPECT_EQ((std::vector<std::string>{"f0", "s/f1", "s/t/u/f3"}), seen);
}

}  // namespace
}  // namespace morvex::launcher
