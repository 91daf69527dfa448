/*
 * Runs ExtractGame end to end on sources built in a scratch folder: disc images, console installs,
 * extracted game folders and DLC packages. Fixture holds the scratch folder, both destinations and
 * the Progress record; its Run hands them to the import and its Lines reads the log back. The
 * tests then compare the result's status, message and problems, the log, and the files on disk.
 * The statuses they expect are 0 for success, 1 for failure, 2 for DLC installed without a game,
 * and 3 for a cancelled run. Texts are mostly compared whole, so a change of wording or of log
 * order in the import has to be made here as well.
 */
#include "launcher/import/game_import.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "fixtures/builders.h"
#include "launcher/import/source_classify.h"

namespace morvex::launcher {
namespace {
using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;
using testing::XNode;
namespace fs = std::filesystem;

// Expected when a file opens as an ISO but neither the known offsets nor the scan finds a volume.
const char kNotAnImage[] =
    "This is not an Xbox 360 disc image (no XDVDFS volume descriptor): the wrong file, or an ISO "
    "that is encrypted, split, or in an unsupported format. If it is the right game, extract it "
    "first with extract-xiso (https://github.com/XboxDev/extract-xiso) and pick the extracted "
    "folder.";
// The summary for an install that fails its checks before extraction; the separate findings are in
// the result's problems.
const char kRejected[] =
    "Re-copy the install from your console's storage and try again; do not play from a copy that "
    "fails these checks.";
// The summary for problems met while writing. It covers a truncated game file and also a DLC
// package that could not be copied.
const char kBroken[] =
    "The dump is most likely truncated, split across files, or corrupt. Verify it against the "
    "checksums in docs/DUMPING.md and re-dump it; do not play from what was extracted here.";

// Maps each path under root to its content, or to "<dir>" for a folder, so that one comparison
// catches missing, extra and altered entries, empty folders included. A root that can't be opened
// gives an empty map, because the walk reports through ec and stops at the first error.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    out[it->path().lexically_relative(root).string()] =
        it->is_directory() ? "<dir>" : ReadBytes(it->path());
  }
  return out;
}

// The header takes 4096 bytes, so the default package is 4096 + 7 = 4,103 bytes and one with a
// single-letter tail is 4,097. The log lines expected below depend on these sizes.
std::string Dlc(const std::string& tail = "payload") {
  return testing::XContentHeader("LIVE", kContentTypeDlc, kTitleId) + tail;
}

// A scratch "executable folder" with assets/ and dlc/ beside the sources.
struct Fixture {
  // Must stay ahead of assets and dlc: members are initialised in order of declaration, and both
  // paths are built from it.
  TempDir dir;
  // Neither destination is created here, so a test can prove that a refused source wrote nothing
  // by checking that the folder doesn't exist.
  fs::path assets = dir / "exe/assets";
  fs::path dlc = dir / "exe/dlc";
  // Shared by every Run of one fixture. A test that wants the log of a second run alone passes a
  // Progress of its own, as DlcOnly does.
  Progress progress;

  ExtractResult Run(const fs::path& source) { return ExtractGame(source, assets, dlc, progress); }
  // Snapshot also fills in the fraction, which these tests don't look at.
  std::vector<std::string> Lines() {
    float fraction = 0;
    return progress.Snapshot(fraction);
  }
};

// Two files of 9 and 4 bytes. The file counts and the "extracted" lines expected from both the
// disc image and the console install follow from this tree.
const std::vector<XNode> kGame = {
    XNode::File("default.xex", "XEX2 game"),
    XNode::Dir("media", {XNode::File("a.bin", "aaaa")}),
};

// The plain success path. The folder media is created but not counted, so the three entries on
// disk are reported as 2 files.
TEST(ExtractGame, DiscImage) {
  Fixture f;
  const auto image = testing::BuildXdvdfs(kGame, 0x2080000);
  image.layout.WriteFile(f.dir / "game.iso");
  const ExtractResult r = f.Run(f.dir / "game.iso");
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("Game data in place: 2 files in " + f.assets.string() + "/", r.message);
  EXPECT_TRUE(r.problems.empty());
  EXPECT_EQ(2u, r.files);
  // The order matters too: the volume is located before the destination is named, each file gets
  // its line, and the final place of default.xex comes last.
  EXPECT_EQ((std::vector<std::string>{
                "Opening ISO: " + (f.dir / "game.iso").string(),
                "  Found XDVDFS volume descriptor at offset 0x02080000",
                "  Root dir: sector 33, size 2048 bytes",
                "Extracting to " + f.assets.string() + "/",
                "  extracted  default.xex  (9 bytes)",
                "  extracted  media/a.bin  (4 bytes)",
                "default.xex -> " + (f.assets / "default.xex").string(),
            }),
            f.Lines());
  EXPECT_EQ((std::map<std::string, std::string>{
                {"default.xex", "XEX2 game"}, {"media", "<dir>"}, {"media/a.bin", "aaaa"}}),
            Tree(f.assets));
}

// A file of 9 bytes has no volume at the known offsets, so the import falls back to the scan and
// fails only after it.
TEST(ExtractGame, FileThatIsNoDiscImage) {
  Fixture f;
  WriteBytes(f.dir / "notes.txt", "just text");
  const ExtractResult r = f.Run(f.dir / "notes.txt");
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(kNotAnImage, r.message);
  EXPECT_EQ((std::vector<std::string>{
                "Opening ISO: " + (f.dir / "notes.txt").string(),
                "  Known offsets failed - scanning for the XDVDFS magic (may take a moment)...",
            }),
            f.Lines());
  // The destination must not appear before a volume has been found.
  EXPECT_FALSE(fs::exists(f.assets));
}

// The same file gives status 1 when left to finish. With the flag raised beforehand the result
// must be the cancel, not the complaint about the format.
TEST(ExtractGame, CancelDuringTheScan) {
  Fixture f;
  WriteBytes(f.dir / "notes.txt", "just text");
  f.progress.cancel.store(true);
  const ExtractResult r = f.Run(f.dir / "notes.txt");
  EXPECT_EQ(3, r.status);
  EXPECT_EQ("Cancelled.", r.message);
}

// A file that comes out short must fail the import even though default.xex was extracted whole.
TEST(ExtractGame, ProblemsAfterExtractionFailTheImport) {
  Fixture f;
  auto image = testing::BuildXdvdfs({XNode::File("default.xex", "x"), XNode::Big("big", 9000, 3)});
  image.layout.WriteFile(f.dir / "game.iso");
  // The 9000 bytes of "big" fill five sectors of 2048, which is 10240 bytes at the end of the
  // image. Cutting 4000 takes the 1240 bytes of padding and 2760 of data, leaving 10240 - 4000 =
  // 6240.
  fs::resize_file(f.dir / "game.iso", image.layout.size() - 4000);  // cut the last file
  const ExtractResult r = f.Run(f.dir / "game.iso");
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(kBroken, r.message);
  EXPECT_EQ(std::vector<std::string>{"big: wrote 6,240 of 9,000 bytes (truncated)"}, r.problems);
  const std::vector<std::string> lines = f.Lines();
  // Stops the test here if the log is too short, since size() - 2 would wrap around below.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ("EXTRACTION FAILED - 1 problem(s):", lines[lines.size() - 2]);
  EXPECT_EQ("  big: wrote 6,240 of 9,000 bytes (truncated)", lines.back());
  // What was written stays.
  EXPECT_EQ("x", ReadBytes(f.assets / "default.xex"));
  EXPECT_EQ(6240u, fs::file_size(f.assets / "big"));
}

// Each case has its own fixture, so the default.xex lifted by the first can't satisfy the second.
TEST(ExtractGame, DefaultXexIsLiftedToTheTopOrReportedMissing) {
  {
    Fixture f;
    // The file lies two folders down and must also end up at the top of assets for the import to
    // succeed.
    const auto image = testing::BuildXdvdfs(
        {XNode::Dir("sub", {XNode::Dir("deeper", {XNode::File("default.xex", "found")})})});
    image.layout.WriteFile(f.dir / "game.iso");
    const ExtractResult r = f.Run(f.dir / "game.iso");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("found", ReadBytes(f.assets / "default.xex"));
  }
  {
    Fixture f;
    // A folder named default.xex doesn't count as the game's program. Extraction itself goes well,
    // so the status is 1 while the problem list stays empty.
    const auto image = testing::BuildXdvdfs(
        {XNode::Dir("default.xex", {XNode::File("inside", "1")}), XNode::File("other", "2")});
    image.layout.WriteFile(f.dir / "game.iso");
    const ExtractResult r = f.Run(f.dir / "game.iso");
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("default.xex was not found in the extracted files.", r.message);
    EXPECT_TRUE(r.problems.empty());
  }
}

// The console's Content layout: 00007000/<header> with its data folder and
// 00000002/<package>.
struct ConsoleLayout {
  // Paths of what BuildGod wrote; tests use them to damage a part or to pick the header directly.
  testing::GodInstall install;
  // The folder a user would pick, holding both the install and the package.
  fs::path root;
};
// Wraps the same kGame image as the disc test, at the same volume offset, so both sources should
// yield identical game files.
ConsoleLayout MakeConsoleLayout(const fs::path& root) {
  const auto image = testing::BuildXdvdfs(kGame, 0x2080000);
  ConsoleLayout layout;
  layout.root = root;
  layout.install = testing::BuildGod(image.layout, root / "00007000", "ABCDEF0123");
  WriteBytes(root / "00000002/pack1", Dlc());
  return layout;
}

// Picks the Content folder rather than a file, so the import has to find the install and the
// package by itself.
TEST(ExtractGame, ConsoleInstallWithDlc) {
  Fixture f;
  const ConsoleLayout console = MakeConsoleLayout(f.dir / "Content");
  const ExtractResult r = f.Run(console.root);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("Game data in place: 2 files in " + f.assets.string() + "/, 1 DLC package(s) in " +
                f.dlc.string() + "/",
            r.message);
  EXPECT_EQ(1u, r.dlc_packages);
  // The hash check of the install finishes before the volume is opened, and the DLC follows the
  // game. The line for default.xex is still last.
  EXPECT_EQ((std::vector<std::string>{
                "Opening console disc install: " + console.install.header.string(),
                "Verifying the install against its hash tree (1 data files)...",
                "  verifying Data0000 ...",
                "    ok",
                "  Found XDVDFS volume descriptor at offset 0x02080000",
                "  Root dir: sector 33, size 2048 bytes",
                "Extracting to " + f.assets.string() + "/",
                "  extracted  default.xex  (9 bytes)",
                "  extracted  media/a.bin  (4 bytes)",
                "Installing 1 DLC package(s) to " + f.dlc.string() + "/",
                "  installed  pack1  (4,103 bytes)",
                "default.xex -> " + (f.assets / "default.xex").string(),
            }),
            f.Lines());
  EXPECT_EQ("XEX2 game", ReadBytes(f.assets / "default.xex"));
  EXPECT_EQ(Dlc(), ReadBytes(f.dlc / "pack1"));
}

// One missing byte is enough for rejection. The log has no "Verifying" line, so the length of the
// parts is checked before any hashing starts.
TEST(ExtractGame, ConsoleInstallRejectedBeforeAnythingIsWritten) {
  Fixture f;
  const ConsoleLayout console = MakeConsoleLayout(f.dir / "Content");
  fs::resize_file(console.install.parts[0], fs::file_size(console.install.parts[0]) - 1);
  const ExtractResult r = f.Run(console.root);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(kRejected, r.message);
  // The problem text is indexed from here on, so an empty list has to end the test.
  ASSERT_EQ(1u, r.problems.size());
  // Only the end of the text is fixed here; the log check below then requires the same problem,
  // indented by two spaces.
  EXPECT_NE(std::string::npos, r.problems[0].find(" - the copy is incomplete")) << r.problems[0];
  EXPECT_EQ((std::vector<std::string>{
                "Opening console disc install: " + console.install.header.string(),
                "DISC INSTALL REJECTED - 1 problem(s):",
                "  " + r.problems[0],
            }),
            f.Lines());
  EXPECT_FALSE(fs::exists(f.assets));
  // The package beside the install is intact, yet it must not be installed either once the game is
  // rejected.
  EXPECT_FALSE(fs::exists(f.dlc));
}

TEST(ExtractGame, CorruptConsoleInstallAndCancelDuringItsCheck) {
  Fixture f;
  const ConsoleLayout console = MakeConsoleLayout(f.dir / "Content");
  {
    std::string part = ReadBytes(console.install.parts[0]);
    // Offset 3 * 4096 is the fourth block of the part; two blocks precede data block 0. Flipping
    // one bit keeps the file size, so only the hash check can notice the change.
    part[3 * 4096] ^= 1;  // data block 1
    WriteBytes(console.install.parts[0], part);
  }
  // Here the header file itself is picked, which must work as well as picking the Content folder.
  const ExtractResult r = f.Run(console.install.header);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(kRejected, r.message);
  EXPECT_EQ(std::vector<std::string>{"Data0000: data block 1 fails its hash - the copy is corrupt"},
            r.problems);
  const std::vector<std::string> lines = f.Lines();
  EXPECT_EQ("DISC INSTALL REJECTED - 1 problem(s):", lines[lines.size() - 2]);

  // A cancel raised by then wins over the rejection.
  Fixture g;
  // The second fixture brings a fresh log and flag but reads the damaged install in the first
  // one's folder. Without the cancel this run would end in status 1 again.
  g.progress.cancel.store(true);
  const ExtractResult cancelled = g.Run(console.install.header);
  EXPECT_EQ(3, cancelled.status);
  EXPECT_EQ("Cancelled.", cancelled.message);
}

// The header alone marks the file as a console install, so it is opened as one. The data is then
// looked for in a folder named after the header plus ".data".
TEST(ExtractGame, ConsoleInstallHeaderWithoutDataFolder) {
  Fixture f;
  WriteBytes(f.dir / "HEAD", testing::XContentHeader("CON ", kContentTypeDiscInstall, kTitleId));
  const ExtractResult r = f.Run(f.dir / "HEAD");
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("HEAD.data: data folder is missing beside HEAD", r.message);
  EXPECT_EQ(std::vector<std::string>{"Opening console disc install: " + (f.dir / "HEAD").string()},
            f.Lines());
}

// A package nested in the game folder is routed to the dlc folder under its bare file name,
// whatever folders it lay in.
TEST(ExtractGame, GameFolderWithDlcInside) {
  Fixture f;
  const fs::path game = f.dir / "game";
  WriteBytes(game / "default.xex", "xex");
  WriteBytes(game / "media/m", "m");
  WriteBytes(game / "dlcs/only/pack", Dlc());
  const ExtractResult r = f.Run(game);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(2u, r.files);
  EXPECT_EQ(1u, r.dlc_packages);
  // Only the top dlcs folder shows up in assets. Neither "only" nor the package is copied there,
  // and the package isn't counted in files.
  EXPECT_EQ((std::map<std::string, std::string>{{"default.xex", "xex"},
                                                {"media", "<dir>"},
                                                {"media/m", "m"},
                                                {"dlcs", "<dir>"}}),
            Tree(f.assets));
  EXPECT_EQ(Dlc(), ReadBytes(f.dlc / "pack"));
  EXPECT_EQ("Copying your extracted game folder to " + f.assets.string() + "/", f.Lines()[0]);
}

// Covers three ways source and destination can overlap: the same folder, the destination directly
// inside the source, and the destination inside a subfolder that is itself copied. In each the
// copy must end without feeding on its own output.
TEST(ExtractGame, GameFolderThatIsOrHoldsTheAssetsFolder) {
  {
    Fixture f;
    WriteBytes(f.assets / "default.xex", "xex");
    fs::create_directories(f.assets / "media");
    const ExtractResult r = f.Run(f.assets);
    EXPECT_EQ(0, r.status);
    // The count is of files copied in this run, so it is 0 although default.xex is in place.
    EXPECT_EQ("Game data in place: 0 files in " + f.assets.string() + "/", r.message);
    EXPECT_EQ(f.assets.string() + " is already the assets folder; nothing to copy.", f.Lines()[0]);
  }
  {
    // The executable's folder itself is picked: only the game's top items
    // are copied, and assets/ is not copied into itself.
    Fixture f;
    const fs::path exe = f.dir / "exe";
    WriteBytes(exe / "default.xex", "xex");
    WriteBytes(exe / "media/m", "m");
    WriteBytes(exe / "nxeart/n", "n");
    // Not one of the game's top items, so it must be missing from the tree expected below.
    WriteBytes(exe / "morvex_recomp", "program");
    // Already in the destination before the run; it must survive, since the import adds to the
    // folder without clearing it.
    WriteBytes(exe / "assets/old", "old");
    const ExtractResult r = f.Run(exe);
    EXPECT_EQ(0, r.status);
    // Counts default.xex, media/m and nxeart/n; the file that was already in assets adds nothing.
    EXPECT_EQ(3u, r.files);
    EXPECT_EQ(exe.string() + " contains the assets folder; copying only the game files "
                             "(default.xex, media, ...)",
              f.Lines()[0]);
    EXPECT_EQ((std::map<std::string, std::string>{{"default.xex", "xex"},
                                                  {"media", "<dir>"},
                                                  {"media/m", "m"},
                                                  {"nxeart", "<dir>"},
                                                  {"nxeart/n", "n"},
                                                  {"old", "old"}}),
              Tree(f.assets));
  }
  {
    // The game-data folder lies in the picked folder's media: it is
    // neither copied into itself nor counted.
    Fixture f;
    const fs::path game = f.dir / "game";
    // Moves the destination inside the source; Run reads the member at the time of the call.
    f.assets = game / "media" / "assets";
    WriteBytes(game / "default.xex", "xex");
    WriteBytes(game / "media/m", "m");
    // Has a counterpart in the source, so it is overwritten with "xex". The file media/old has
    // none and stays as it is.
    WriteBytes(f.assets / "default.xex", "earlier import");
    WriteBytes(f.assets / "media/old", "old");
    const ExtractResult r = f.Run(game);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(2u, r.files);
    // A key starting with "media/assets" would mean that the destination had been copied into
    // itself.
    EXPECT_EQ((std::map<std::string, std::string>{{"default.xex", "xex"},
                                                  {"media", "<dir>"},
                                                  {"media/m", "m"},
                                                  {"media/old", "old"}}),
              Tree(f.assets));
  }
}

// The same packages are imported twice. The first run installs them but finds no game in place and
// returns 2; the second finds default.xex in the assets folder and returns 0.
TEST(ExtractGame, DlcOnly) {
  Fixture f;
  WriteBytes(f.dir / "packs/a", Dlc("A"));
  WriteBytes(f.dir / "packs/b", Dlc("B"));
  const ExtractResult none = f.Run(f.dir / "packs");
  EXPECT_EQ(2, none.status);
  EXPECT_EQ("Your DLC is installed, but that path holds no game: pick your disc .iso or your game "
            "folder next.",
            none.message);
  EXPECT_EQ(2u, none.dlc_packages);

  // Same size, other content: taken as present. With the game in place: 0.
  WriteBytes(f.dlc / "a", Dlc("Z"));
  WriteBytes(f.assets / "default.xex", "xex");
  Progress again;
  const ExtractResult present = ExtractGame(f.dir / "packs", f.assets, f.dlc, again);
  EXPECT_EQ(0, present.status);
  EXPECT_EQ("DLC installed (the game data was already in place).", present.message);
  // The content differs from the source but the size is the same 4,097 bytes, so the file must be
  // left untouched.
  EXPECT_EQ(Dlc("Z"), ReadBytes(f.dlc / "a"));
  float fraction = 0;
  std::vector<std::string> lines = again.Snapshot(fraction);
  // Sorting starts after the heading, which has to remain the first line.
  std::sort(lines.begin() + 1, lines.end());  // packages come in listing order
  EXPECT_EQ((std::vector<std::string>{"Installing 2 DLC package(s) to " + f.dlc.string() + "/",
                                      "  already present  a  (4,097 bytes)",
                                      "  already present  b  (4,097 bytes)"}),
            lines);
}

// The game is already in place, so the failed package alone must turn the result into status 1.
TEST(ExtractGame, DlcThatCannotBeCopiedFailsTheImport) {
  Fixture f;
  WriteBytes(f.dir / "packs/a", Dlc("A"));
  WriteBytes(f.dir / "packs/b", Dlc("B"));
  // A folder with something in it occupies the path where package b has to be written, so that
  // copy can't succeed.
  fs::create_directories(f.dlc / "b/in_the_way");
  WriteBytes(f.assets / "default.xex", "xex");
  const ExtractResult r = f.Run(f.dir / "packs");
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(kBroken, r.message);
  // One failure doesn't undo or block the other package: a is installed and counted.
  EXPECT_EQ(1u, r.dlc_packages);
  EXPECT_EQ(std::vector<std::string>{"dlc/b: copy came out short"}, r.problems);
  const std::vector<std::string> lines = f.Lines();
  // Searched for rather than indexed, because the position depends on the order in which the
  // folder is listed.
  EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "  FAILED     b"));
}

// The flag is up before the run starts, so not even the dlc folder may be created.
TEST(ExtractGame, CancelBeforeTheDlcStep) {
  Fixture f;
  WriteBytes(f.dir / "packs/a", Dlc("A"));
  f.progress.cancel.store(true);
  const ExtractResult r = f.Run(f.dir / "packs");
  EXPECT_EQ(3, r.status);
  EXPECT_EQ("Cancelled.", r.message);
  EXPECT_FALSE(fs::exists(f.dlc));
}

TEST(ExtractGame, SourcesWithoutAGame) {
  Fixture f;
  // A well-formed DLC package whose title id differs from this game's. It must be refused by that
  // id, printed as eight hex digits.
  WriteBytes(f.dir / "other", testing::XContentHeader("CON ", kContentTypeDlc, 0x11111111));
  const ExtractResult other = f.Run(f.dir / "other");
  EXPECT_EQ(1, other.status);
  EXPECT_EQ("other is an Xbox 360 package, but for title 11111111, not this game (51D20E3A).",
            other.message);
  EXPECT_EQ(std::vector<std::string>{other.message}, f.Lines());

  // Only the result is checked for this second source, as the shared log already holds the line of
  // the first.
  const ExtractResult missing = f.Run(f.dir / "missing");
  EXPECT_EQ(1, missing.status);
  EXPECT_EQ("Not found: " + (f.dir / "missing").string(), missing.message);
}

}  // namespace
}  // namespace morvex::launcher
