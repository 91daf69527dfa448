/*
 * Checks the disc image import on images assembled from 2048-byte sectors: finding the volume
 * descriptor, reading directory tables and extracting the tree into a temporary folder. Extraction
 * tests go through one helper that measures first and then writes, gathering counters, problem
 * lines and progress in one struct. Those results are compared with the exact text expected and,
 * where files matter, with what is on disk. Two wrappers around a disc inject events at a chosen
 * read: a cancel request, and a system copy that stops being available.
 */
#include "launcher/import/disc_image.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>

#include "fixtures/builders.h"

namespace morvex::launcher {
namespace {
using testing::DescriptorSector;
using testing::EntryBytes;
using testing::ImageLayout;
using testing::LayoutDisc;
using testing::TempDir;
using testing::XNode;
namespace fs = std::filesystem;

// The offset is padded to at least eight upper-case digits, so 0x250000 is reported as 0x00250000.
std::string FoundLine(uint64_t offset) {
  char line[96];
  std::snprintf(line, sizeof(line), "  Found XDVDFS volume descriptor at offset 0x%08llX",
                static_cast<unsigned long long>(offset));
  return line;
}
// Logged when none of the known offsets holds a descriptor, so its presence or absence in the
// lines tells whether the scan was entered.
const char kScanLine[] =
    "  Known offsets failed - scanning for the XDVDFS magic (may take a moment)...";

std::vector<std::string> Lines(Progress& progress) {
  float fraction = 0;
  return progress.Snapshot(fraction);
}

// Every file and folder below `root`: relative path -> content ("<dir>" for
// folders).
std::map<std::string, std::string> Tree(const fs::path& root) {
  // The whole map is compared by the tests, so a file or folder too many fails them just as a
  // missing one does.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = e.path().lexically_relative(root).string();
    out[rel] = e.is_directory() ? "<dir>" : testing::ReadBytes(e.path());
  }
  return out;
}

// A table of raw entries, padded with filler to whole sectors.
std::string Table(const std::vector<std::string>& entries) {
  std::string t;
  for (const std::string& e : entries) t += e;
  // The outer remainder keeps a table that already fills its sectors from gaining another: 100
  // bytes get 1948 of filler, 4096 bytes get none.
  t.append((2048 - t.size() % 2048) % 2048, '\xFF');
  return t;
}

// An image whose root table (sector 33) holds `entries`; more tables or
// data are placed by the caller.
ImageLayout RawImage(const std::vector<std::string>& root_entries) {
  // The descriptor goes to 0x10000, which is sector 32, and the root table follows in sector 33. A
  // root table beyond 2048 bytes would spill into sector 34, which some tests use for their own
  // tables.
  ImageLayout layout;
  const std::string root = Table(root_entries);
  layout.Put(0x10000, DescriptorSector(33, static_cast<uint32_t>(root.size())));
  layout.Put(33 * 2048, root);
  return layout;
}

struct Walked {
  std::vector<std::string> problems;
  Progress progress;
  uint64_t files = 0;
  uint64_t measured = 0;
};

// Measures and extracts the root table at sector 33 into `dest`.
void Extract(Disc& disc, uint64_t base, uint32_t root_sector, uint32_t root_size,
             const fs::path& dest, Walked& out) {
  Extractor extractor(disc, base, out.progress, out.problems);
  // Measuring comes first because the progress fraction is taken against total_bytes, which has to
  // be set before the copying starts.
  out.measured = extractor.Measure(root_sector, root_size);
  extractor.total_bytes = out.measured;
  // The empty last argument is the path prefix of the root; below it, names in the lines grow into
  // forms like "media/deep/leaf".
  extractor.Tree(root_sector, root_size, dest, "");
  out.files = extractor.files;
}

TEST(FindVolumeDescriptor, KnownOffsetsNeedNoScan) {
  // The bare volume, then the three places a descriptor sits in the disc
  // images the import knows; the base is 32 sectors before the descriptor.
  struct Case {
    // 32 sectors are 0x10000 bytes, so a descriptor at 0x2080000 gives the base 0x2070000, and one
    // at 0x10000 gives 0.
    uint64_t offset, base;
  } cases[] = {{0x10000, 0}, {0x2080000, 0x2070000}, {0xFDA0000, 0xFD90000}, {0x1FB20000, 0x1FB10000}};
  for (const Case& c : cases) {
    const uint64_t offset = c.offset;
    const auto image = testing::BuildXdvdfs({XNode::File("default.xex", "xex bytes")}, offset);
    LayoutDisc disc(image.layout);
    Progress progress;
    // Starts at 1 because the first case expects 0; an output that was not written would otherwise
    // pass.
    uint64_t base = 1;
    uint32_t sector = 0;
    uint32_t size = 0;
    ASSERT_TRUE(FindVolumeDescriptor(disc, base, sector, size, progress)) << offset;
    EXPECT_EQ(c.base, base);
    EXPECT_EQ(image.root_sector, sector);
    EXPECT_EQ(image.root_size, size);
    // This single line also proves that the scan was not entered.
    EXPECT_EQ(std::vector<std::string>{FoundLine(offset)}, Lines(progress));

    // Tables and data are read relative to that base.
    TempDir out;
    Walked walked;
    Extract(disc, base, sector, size, out.path(), walked);
    EXPECT_EQ(1u, walked.files);
    EXPECT_EQ("xex bytes", testing::ReadBytes(out / "default.xex"));
  }
}

TEST(FindVolumeDescriptor, ScanFindsAnOtherOffsetAndRejectsHalfDescriptors) {
  // 0x250000 is none of the known offsets, so only the scan can find this volume.
  auto image = testing::BuildXdvdfs({XNode::File("a", "1")}, 0x250000);
  // Decoys: the magic at a sector start without the tail copy, and a magic
  // whose sector would run past the end of the image.
  image.layout.Put(0x8000, DescriptorSector(1, 2, /*tail_magic=*/false));
  const uint64_t end = image.layout.size() + 4096;
  image.layout.Patch(end - 100, "MICROSOFT*XBOX*MEDIA");
  LayoutDisc disc(image.layout);
  Progress progress;
  uint64_t base = 0;
  uint32_t sector = 0;
  uint32_t size = 0;
  ASSERT_TRUE(FindVolumeDescriptor(disc, base, sector, size, progress));
  // 0x250000 less the 32 sectors, 0x10000.
  EXPECT_EQ(0x240000u, base);
  EXPECT_EQ(image.root_sector, sector);
  EXPECT_EQ((std::vector<std::string>{kScanLine, FoundLine(0x250000)}), Lines(progress));
}

TEST(FindVolumeDescriptor, NothingFoundLeavesOutputsAlone) {
  ImageLayout layout;
  layout.Put(0x8000, DescriptorSector(1, 2, /*tail_magic=*/false));
  layout.Patch(3 * 1024 * 1024 - 10, "MICROSOFT*XBOX*MEDIA");  // runs past the end
  LayoutDisc disc(layout);
  Progress progress;
  // Three different values, so that a partial write or a mix-up between the outputs would show.
  uint64_t base = 7;
  uint32_t sector = 8;
  uint32_t size = 9;
  EXPECT_FALSE(FindVolumeDescriptor(disc, base, sector, size, progress));
  EXPECT_EQ(7u, base);
  EXPECT_EQ(8u, sector);
  EXPECT_EQ(9u, size);
  EXPECT_EQ(std::vector<std::string>{kScanLine}, Lines(progress));
}

TEST(FindVolumeDescriptor, ScanStopsAtTwoGibibytes) {
  ImageLayout layout;
  // A complete descriptor that lies 0x4000 bytes beyond the 2 GiB mark (0x80000000). A scan
  // without the limit would come upon it and return true.
  layout.Put(0x80000000ull + 0x4000, DescriptorSector(33, 2048));
  LayoutDisc disc(layout);
  Progress progress;
  uint64_t base = 0;
  uint32_t sector = 0;
  uint32_t size = 0;
  EXPECT_FALSE(FindVolumeDescriptor(disc, base, sector, size, progress));
}

// The image holds a valid descriptor that an uncancelled scan would reach, so the false result
// comes from the flag. The scan line still appears because it is logged before the flag is looked
// at.
TEST(FindVolumeDescriptor, CancelStopsTheScanBeforeItsFirstChunk) {
  const auto image = testing::BuildXdvdfs({XNode::File("a", "1")}, 0x250000);
  LayoutDisc disc(image.layout);
  Progress progress;
  progress.cancel.store(true);
  uint64_t base = 0;
  uint32_t sector = 0;
  uint32_t size = 0;
  EXPECT_FALSE(FindVolumeDescriptor(disc, base, sector, size, progress));
  EXPECT_EQ(std::vector<std::string>{kScanLine}, Lines(progress));
}

TEST(ReadDirectory, FillerAndTableEnds) {
  struct Case {
    const char* what;
    std::string table;
    std::vector<std::string> names;
  };
  const std::string a = EntryBytes("alpha", 40, 5, false);
  const std::string b = EntryBytes("beta", 41, 6, true);
  // An entry begins with two 16-bit links. Four 0xFF bytes there mark filler, which is stepped
  // over, while a single 0xFFFF link is an ordinary value.
  std::string half_filler = EntryBytes("gamma", 42, 7, false);
  half_filler[0] = '\xFF';  // only the left link is 0xFFFF: still an entry
  half_filler[1] = '\xFF';
  std::string no_name = EntryBytes("x", 0, 0, false);
  // Byte 13 holds the name length. Zero ends the table, so the well-formed "beta" placed after
  // this entry must not be listed.
  no_name[13] = 0;
  std::string past_end = EntryBytes("delta", 43, 8, false);
  // The name is 5 bytes long but claims 60, more than the table has left, so the entry is dropped
  // instead of being read with a cut name.
  past_end[13] = 60;
  const Case cases[] = {
      {"filler word between", a + std::string(4, '\xFF') + b, {"alpha", "beta"}},
      {"one half 0xFFFF", half_filler + a, {"gamma", "alpha"}},
      {"name length 0 ends", a + no_name + b, {"alpha"}},
      {"name past the end ends", a + past_end, {"alpha"}},
      {"shorter than an entry", std::string(13, '\0'), {}},
  };
  for (const Case& c : cases) {
    ImageLayout layout;
    layout.Put(33 * 2048, c.table);
    LayoutDisc disc(layout);
    std::vector<std::string> names;
    // The table's exact length is passed, not a whole sector, so the end-of-table cases meet their
    // limit right after the last byte.
    for (const DirEntry& e : ReadDirectory(disc, 0, 33, static_cast<uint32_t>(c.table.size()))) {
      names.push_back(e.name);
    }
    EXPECT_EQ(c.names, names) << c.what;
  }
  ImageLayout layout;
  layout.Put(33 * 2048, b);
  LayoutDisc disc(layout);
  // The table claims a full sector although the image ends after one short entry; a short read is
  // accepted and what arrived is parsed.
  const std::vector<DirEntry> entries = ReadDirectory(disc, 0, 33, 2048);
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ(41u, entries[0].sector);
  EXPECT_EQ(6u, entries[0].size);
  EXPECT_TRUE(entries[0].is_dir);
  // A claimed size far beyond the image reads what is there.
  EXPECT_EQ(1u, ReadDirectory(disc, 0, 33, 0xFFFFFFFFu).size());
}

TEST(Extractor, ExtractsATreeWithItsLinesAndFraction) {
  // The large file is five 64 KiB blocks plus 123 bytes, so its copy cannot end on a block
  // boundary. The tree also covers an empty file, a name with a leading dot and a space, and empty
  // folders at two depths.
  const std::vector<XNode> root = {
      XNode::File("default.xex", "XEX2"),
      XNode::File("empty.bin", ""),
      XNode::Big("big.dat", 5 * 65536 + 123, 7),
      XNode::Dir("media", {XNode::File(".hidden name.txt", "dot"),
                           XNode::Dir("deep", {XNode::File("leaf", "leaf!")}),
                           XNode::Dir("nothing", {})}),
      XNode::Dir("also_empty", {}),
  };
  // Images can express an empty folder in two ways; both have to extract to the same tree,
  // counters and lines.
  for (auto style : {testing::EmptyDirStyle::ZeroTable, testing::EmptyDirStyle::SharedTable}) {
    const auto image = testing::BuildXdvdfs(root, 0x10000, style);
    LayoutDisc disc(image.layout);
    TempDir out;
    Walked walked;
    Extract(disc, 0, image.root_sector, image.root_size, out.path(), walked);
    EXPECT_TRUE(walked.problems.empty());
    // Only files count: three in the root, one in "media" and one in "media/deep".
    EXPECT_EQ(5u, walked.files);
    // 4 + 327,803 + 3 + 5 = 327,815 bytes; the empty file adds nothing.
    EXPECT_EQ(4u + 5 * 65536 + 123 + 3 + 5, walked.measured);
    const std::map<std::string, std::string> want = {
        {"default.xex", "XEX2"},
        {"empty.bin", ""},
        {"big.dat", testing::PatternBytes(7, 5 * 65536 + 123)},
        {"media", "<dir>"},
        {"media/.hidden name.txt", "dot"},
        {"media/deep", "<dir>"},
        {"media/deep/leaf", "leaf!"},
        {"media/nothing", "<dir>"},
        {"also_empty", "<dir>"},
    };
    EXPECT_EQ(want, Tree(out.path()));
    float fraction = 0;
    const std::vector<std::string> lines = walked.progress.Snapshot(fraction);
    // Exact equality holds because the bytes written match the bytes measured, and a number
    // divided by itself is 1.
    EXPECT_EQ(1.0f, fraction);
    // The lines follow the order of the walk, with a folder's files listed where the folder
    // stands. Folders get no line of their own, and sizes carry thousands separators.
    EXPECT_EQ((std::vector<std::string>{
                  "  extracted  default.xex  (4 bytes)",
                  "  extracted  empty.bin  (0 bytes)",
                  "  extracted  big.dat  (327,803 bytes)",
                  "  extracted  media/.hidden name.txt  (3 bytes)",
                  "  extracted  media/deep/leaf  (5 bytes)",
              }),
              lines);
  }
}

TEST(Extractor, RefusesUnsafeNamesIncludingNul) {
  // Every entry points at the same one-byte sector, so the names alone decide the outcome. The
  // explicit length 8 keeps the NUL inside the sixth name; without it the literal would stop at
  // "nul".
  ImageLayout layout = RawImage({
      EntryBytes(".", 60, 1, false),
      EntryBytes("..", 60, 1, true),
      EntryBytes("../escape", 60, 1, false),
      EntryBytes("a\\b", 60, 1, false),
      EntryBytes("c:d", 60, 1, false),
      EntryBytes(std::string("nul\0.txt", 8), 60, 1, false),
      EntryBytes("ok", 60, 1, false),
  });
  layout.Put(60 * 2048, "Z");
  LayoutDisc disc(layout);
  TempDir scratch;
  // The target sits one level inside the temporary folder, so that a file written through
  // "../escape" would land where the tree check below can see it.
  const fs::path out = scratch / "out";
  fs::create_directories(out);
  Walked walked;
  Extract(disc, 0, 33, 2048, out, walked);
  // The NUL is spelled out as a backslash and a zero, so the message does not break off in the
  // middle of the name.
  EXPECT_EQ((std::vector<std::string>{
                ".: unsafe entry name in the directory table, skipped",
                "..: unsafe entry name in the directory table, skipped",
                "../escape: unsafe entry name in the directory table, skipped",
                "a\\b: unsafe entry name in the directory table, skipped",
                "c:d: unsafe entry name in the directory table, skipped",
                "nul\\0.txt: unsafe entry name in the directory table, skipped",
            }),
            walked.problems);
  const std::vector<std::string> lines = Lines(walked.progress);
  // Six skipped entries and one extracted: a refused name does not stop the rest of its folder.
  ASSERT_EQ(7u, lines.size());
  EXPECT_EQ("  SKIPPED    ..  (unsafe name - corrupt directory table?)", lines[1]);
  EXPECT_EQ("  extracted  ok  (1 bytes)", lines[6]);
  EXPECT_EQ(1u, walked.files);
  // Nothing landed beside the target, and "nul" was not made from the cut name.
  EXPECT_EQ((std::map<std::string, std::string>{{"out", "<dir>"}, {"out/ok", "Z"}}),
            Tree(scratch.path()));
  // Measure counted the refused files too (the ".." folder's table is empty).
  EXPECT_EQ(6u, walked.measured);
  float fraction = 0;
  walked.progress.Snapshot(fraction);
  // Skipped bytes are not added to the progress, so it stops at 1 of 6.
  EXPECT_FLOAT_EQ(1.0f / 6.0f, fraction);
}

TEST(Extractor, FileRunningPastTheImageIsTruncated) {
  ImageLayout layout = RawImage({EntryBytes("cut.bin", 40, 100000, false)});
  // This is the last data in the image, so only 70,000 of the 100,000 bytes claimed by the entry
  // can be read.
  layout.Put(40 * 2048, std::string(70000, 'q'));
  LayoutDisc disc(layout);
  TempDir out;
  Walked walked;
  Extract(disc, 0, 33, 2048, out.path(), walked);
  // A truncated file is not counted as extracted, though its partial content stays on disk, as the
  // last check shows.
  EXPECT_EQ(0u, walked.files);
  EXPECT_EQ(std::vector<std::string>{"cut.bin: wrote 70,000 of 100,000 bytes (truncated)"},
            walked.problems);
  EXPECT_EQ(std::vector<std::string>{"  TRUNCATED  cut.bin  (70,000 of 100,000 bytes)"},
            Lines(walked.progress));
  EXPECT_EQ(std::string(70000, 'q'), testing::ReadBytes(out / "cut.bin"));
}

TEST(Extractor, FileThatCannotBeCreated) {
  ImageLayout layout = RawImage({EntryBytes("taken", 40, 3, false)});
  layout.Put(40 * 2048, "abc");
  LayoutDisc disc(layout);
  TempDir out;
  fs::create_directories(out / "taken");  // a folder stands where the file goes
  Walked walked;
  Extract(disc, 0, 33, 2048, out.path(), walked);
  // The failure becomes a problem line rather than an exception, and the folder's own name is all
  // the path it needs at the root.
  EXPECT_EQ(std::vector<std::string>{"taken: cannot create the file"}, walked.problems);
  EXPECT_EQ(std::vector<std::string>{"  FAILED     taken  (cannot create)"},
            Lines(walked.progress));
}

// Sets the cancel flag when the file data at `offset` is first read.
class CancellingDisc final : public Disc {
 public:
  CancellingDisc(Disc& inner, uint64_t offset, Progress& progress)
      : inner_(inner), offset_(offset), progress_(progress) {}
  // The offset has to match exactly, so this relies on the copy's first read starting at the
  // file's first byte. CopyToFile is not overridden here; the flag is set only by a read that
  // comes through this method.
  size_t ReadAt(uint64_t offset, void* buffer, size_t length) override {
    if (offset == offset_) progress_.cancel.store(true);
    return inner_.ReadAt(offset, buffer, length);
  }

 private:
  // Both references are borrowed: the wrapped disc and the progress must outlive this object.
  Disc& inner_;
  uint64_t offset_;
  Progress& progress_;
};

TEST(Extractor, CancelFinishesTheFileBeingCopiedAndWritesNoMore) {
  const auto image = testing::BuildXdvdfs({
      XNode::Dir("d", {XNode::Big("first", 200000, 1), XNode::File("second", "2")}),
      XNode::File("third", "3"),
  });
  LayoutDisc inner(image.layout);
  Walked walked;
  // Find where "first" lies: the first data sector after the tables.
  const std::vector<DirEntry> root = ReadDirectory(inner, 0, image.root_sector, image.root_size);
  // Taking index 0 twice relies on the image builder listing entries in the order given: "d" first
  // in the root, "first" first in "d".
  const std::vector<DirEntry> d = ReadDirectory(inner, 0, root[0].sector, root[0].size);
  // The sector is widened before multiplying, so the byte offset is computed in 64 bits.
  CancellingDisc disc(inner, uint64_t{d[0].sector} * 2048, walked.progress);
  TempDir out;
  Extract(disc, 0, image.root_sector, image.root_size, out.path(), walked);
  // The flag goes up at the start of "first", yet all 200,000 bytes arrive. "second" in the same
  // folder and "third" in the root are then left out, so the flag is heeded between files at both
  // levels.
  EXPECT_EQ(1u, walked.files);
  EXPECT_EQ((std::map<std::string, std::string>{{"d", "<dir>"},
                                                {"d/first", testing::PatternBytes(1, 200000)}}),
            Tree(out.path()));
}

TEST(Extractor, LoopsDepthAndAbsurdSizesEndWithProblemLines) {
  // Root (33) lists: "self" -> the root table again, "sub" (34) whose
  // "back" points at the root, "huge" claiming 4 GiB - 1, two empty
  // folders sharing one filler sector, and "twin"/"twin2" sharing table 36.
  ImageLayout layout = RawImage({
      EntryBytes("self", 33, 2048, true),
      EntryBytes("sub", 34, 2048, true),
      EntryBytes("huge", 35, 0xFFFFFFFFu, true),
      EntryBytes("empty1", 37, 2048, true),
      EntryBytes("empty2", 37, 2048, true),
      EntryBytes("twin", 36, 2048, true),
      EntryBytes("twin2", 36, 2048, true),
      EntryBytes("file", 38, 4, false),
  });
  // "back" leads to a table that is still being walked, which makes it a loop. Table 36 is merely
  // listed twice side by side, so both twins are extracted in full.
  layout.Put(34 * 2048, Table({EntryBytes("back", 33, 2048, true), EntryBytes("f", 38, 4, false)}));
  layout.Put(36 * 2048, Table({EntryBytes("g", 38, 4, false)}));
  // A table of nothing but filler has no entries, which makes an empty folder, and sharing it is
  // no problem.
  layout.Put(37 * 2048, std::string(2048, '\xFF'));
  layout.Put(38 * 2048, "DATA");
  LayoutDisc disc(layout);
  TempDir out;
  Walked walked;
  Extract(disc, 0, 33, 2048, out.path(), walked);
  // Measuring walks these tables before the extraction does, yet each problem is reported once.
  EXPECT_EQ((std::vector<std::string>{
                "self: directory table at sector 33 loops back to a folder above it, skipped",
                "sub/back: directory table at sector 33 loops back to a folder above it, skipped",
                "huge: directory table of 4,294,967,295 bytes is too large, skipped",
            }),
            walked.problems);
  // The refused folders "self", "sub/back" and "huge" are not created, not even empty.
  EXPECT_EQ((std::map<std::string, std::string>{{"sub", "<dir>"},
                                                {"sub/f", "DATA"},
                                                {"empty1", "<dir>"},
                                                {"empty2", "<dir>"},
                                                {"twin", "<dir>"},
                                                {"twin/g", "DATA"},
                                                {"twin2", "<dir>"},
                                                {"twin2/g", "DATA"},
                                                {"file", "DATA"}}),
            Tree(out.path()));
  EXPECT_EQ(4u, walked.files);
  // Four files of 4 bytes.
  EXPECT_EQ(16u, walked.measured);  // sub/f, twin/g, twin2/g, file
  const std::vector<std::string> lines = Lines(walked.progress);
  EXPECT_EQ("  SKIPPED    self  (directory table loops - corrupt directory table?)", lines[0]);
}

TEST(Extractor, FoldersNestedTooDeepAreCut) {
  // Sector 33 + i holds folder level i, each listing the next. Folders are
  // followed 64 levels below the root.
  const int kDepthLimit = 64;
  ImageLayout layout;
  layout.Put(0x10000, DescriptorSector(33, 2048));
  // Five levels more than the limit, so the walk is stopped by the limit and not by running out of
  // folders.
  const int levels = kDepthLimit + 5;
  for (int i = 0; i < levels; ++i) {
    // The tables take up sectors 33 to 101, well clear of the shared file data in sector 200.
    layout.Put((33 + i) * 2048ull,
               Table({EntryBytes("d", 33 + i + 1, 2048, true), EntryBytes("f", 200, 1, false)}));
  }
  layout.Put(200 * 2048, "x");
  LayoutDisc disc(layout);
  TempDir out;
  Walked walked;
  Extract(disc, 0, 33, 2048, out.path(), walked);
  std::string rel;
  // The loop runs 65 times: 64 folders are followed below the root and the 65th is the one named
  // in the problem line.
  for (int i = 0; i <= kDepthLimit; ++i) rel += (i ? "/d" : "d");
  EXPECT_EQ(std::vector<std::string>{rel + ": folders nest deeper than 64 levels, skipped"},
            walked.problems);
  // One "f" from the root and one from each of the 64 folders followed make 65.
  EXPECT_EQ(static_cast<uint64_t>(kDepthLimit + 1), walked.files);
}

TEST(Extractor, TablesSharedOverAndOverStopAtTheByteBudget) {
  // Level i lists level i + 1 twice: 2^40 folders if nothing bounded the
  // walk. Each table claims 1 MiB, so the budget runs out after 64 reads.
  ImageLayout layout;
  layout.Put(0x10000, DescriptorSector(33, 1u << 20));
  const int levels = 40;
  // 1 MiB is 512 sectors, so the tables start at sectors 33, 545, 1057 and so on, and none of them
  // reaches into the next one's claimed range.
  const uint32_t step = (1u << 20) / 2048;
  for (int i = 0; i < levels; ++i) {
    const uint32_t next = 33 + (i + 1) * step;
    layout.Put((33 + i * step) * 2048ull,
               Table({EntryBytes("a", next, 1u << 20, true), EntryBytes("b", next, 1u << 20, true)}));
  }
  LayoutDisc disc(layout);
  TempDir out;
  Walked walked;
  Extract(disc, 0, 33, 2048, out.path(), walked);
  // One line for the whole walk: once the budget is spent the extraction ends, instead of
  // reporting each remaining folder. Only the end of the message is compared, since its start is a
  // long path.
  ASSERT_EQ(1u, walked.problems.size());
  EXPECT_NE(std::string::npos,
            walked.problems[0].find(": directory tables add up to more than 67,108,864 bytes; this folder and the rest "
                                    "are skipped"))
      << walked.problems[0];
}

// Copies the first chunk by the system's copy, then refuses it.
class OnceDirectDisc final : public Disc {
 public:
  explicit OnceDirectDisc(Disc& inner) : inner_(inner) {}
  size_t ReadAt(uint64_t offset, void* buffer, size_t length) override {
    return inner_.ReadAt(offset, buffer, length);
  }
  int64_t CopyToFile(uint64_t offset, size_t length, int out_fd) override {
    // The counter goes up on every call, so only the first is passed on. The -1 after that is the
    // refusal that sends the extractor to ReadAt for the rest.
    return direct_calls_++ == 0 ? inner_.CopyToFile(offset, length, out_fd) : -1;
  }

 private:
  Disc& inner_;
  int direct_calls_ = 0;
};

TEST(IsoDisc, SystemCopyAndBufferedCopyMeetInOneFile) {
  TempDir dir;
  const auto image = testing::BuildXdvdfs({XNode::Big("big", 300000, 9)});
  image.layout.WriteFile(dir / "game.iso");
  IsoDisc iso(dir / "game.iso");
  ASSERT_TRUE(iso.IsOpen());
  OnceDirectDisc disc(iso);
  Walked walked;
  // "out" does not exist yet; the extraction has to create its target folder.
  Extract(disc, 0, image.root_sector, image.root_size, dir / "out", walked);
  EXPECT_TRUE(walked.problems.empty());
  // The content is a pattern, so resuming the buffered copy at a wrong position would show up as a
  // difference where the two parts meet.
  EXPECT_EQ(testing::PatternBytes(9, 300000), testing::ReadBytes(dir / "out/big"));
}

TEST(IsoDisc, ReadsAFileAndReportsAFailedOpen) {
  TempDir dir;
  const auto image = testing::BuildXdvdfs({XNode::File("x", "hello")}, 0xFDA0000);
  image.layout.WriteFile(dir / "game.iso");
  IsoDisc iso(dir / "game.iso");
  ASSERT_TRUE(iso.IsOpen());
  uint8_t sector[2048];
  EXPECT_EQ(2048u, iso.ReadAt(0xFDA0000, sector, sizeof(sector)));
  // The magic is 20 characters long; the literal's closing NUL is not compared.
  EXPECT_EQ(0, std::memcmp(sector, "MICROSOFT*XBOX*MEDIA", 20));
  // Past the end: nothing; across the end: the part that is there.
  EXPECT_EQ(0u, iso.ReadAt(image.layout.size() + 10, sector, sizeof(sector)));
  // Reading across the end is a short read, not an error, which is how the extractor can tell how
  // much of a cut file exists.
  EXPECT_EQ(100u, iso.ReadAt(image.layout.size() - 100, sector, sizeof(sector)));
  // A failed open does not throw from the constructor; IsOpen is the place to ask.
  EXPECT_FALSE(IsoDisc(dir / "missing.iso").IsOpen());
}

}  // namespace
}  // namespace morvex::launcher
