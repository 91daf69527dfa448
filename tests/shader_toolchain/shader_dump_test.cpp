// The shader dump's scan of mapped images, its files and manifest.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>

#include "norvi_shim/shader_dump.h"
#include "xenos_asm/corpus.h"

namespace {

namespace fs = std::filesystem;
using morvex::norvi_tool::Dump;
using morvex::norvi_tool::DumpResult;

// Builds shader containers and memory images byte by byte, runs the dump over them and compares
// its counters, notes and files with exact expectations. MakeContainer gives a valid container
// that a test may spoil in one word, and Image places containers at chosen offsets, with or
// without a PE header. Most tests drive Dump directly: Scan once per image, then Finish, whose
// result tells whether the shader files and manifest were written. The others call DumpShaders,
// which pulls its images from a FakeSource. Container words are big-endian, which is what Be32
// stores, while the PE fields in Image are little-endian.
void Be32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// A container that passes every check: tables at 0, shader header at 36.
std::vector<uint8_t> MakeContainer(bool vertex, uint32_t vsize, uint32_t psize, uint8_t seed) {
  std::vector<uint8_t> c(vsize + psize);
  // Filler stays within 0x40 to 0x7E, so it can never form the 10 2A 11 magic and add a candidate.
  // The seed shifts the pattern, giving containers of equal size different contents and so
  // different keys: seed 1 starts at 0x41, seed 2 at 0x42.
  for (size_t i = 0; i < c.size(); ++i) c[i] = static_cast<uint8_t>(0x40 + (seed + i) % 0x3F);
  c[0] = 0x10, c[1] = 0x2A, c[2] = 0x11, c[3] = vertex ? 1 : 0;
  Be32(c, 4, vsize);
  Be32(c, 8, psize);
  // Words 16 and 20 are the two table offsets, 24 the shader header's offset, and 28 and 32 must
  // be zero. The shader header at 36 holds a physical offset and a size whose sum must equal the
  // physical size. The last write ends at byte 44, so the container must be at least that long.
  Be32(c, 16, 0);
  Be32(c, 20, 0);
  Be32(c, 24, 36);
  Be32(c, 28, 0);
  Be32(c, 32, 0);
  Be32(c, 36, 0);
  Be32(c, 40, psize);
  return c;
}

std::string Key(const std::vector<uint8_t>& c) {
  char buf[17];
  // Sixteen zero-padded hex digits plus the terminator fill the 17 bytes. The hash covers the
  // whole container, and the result is the part of the file name after vs_ or ps_.
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(XXH3_64bits(c.data(), c.size())));
  return buf;
}

// An image: a PE header naming `pe_base` (0 = none), then zero bytes, with
// containers placed at the given offsets.
std::vector<uint8_t> Image(size_t size, uint32_t pe_base, const std::vector<std::pair<size_t, std::vector<uint8_t>>>& parts) {
  std::vector<uint8_t> img(size, 0);
  if (pe_base != 0) {
    img[0] = 'M', img[1] = 'Z';
    img[60] = 0x80;  // e_lfanew
    img[0x80] = 'P', img[0x81] = 'E';
    // The optional header begins 24 bytes after the PE signature, and 0x10B marks it as PE32. Its
    // image base lies 28 bytes further on, hence 52 below. With a base given, the image needs at
    // least 0xB8 bytes.
    img[0x80 + 24] = 0x0B, img[0x80 + 25] = 0x01;
    for (int i = 0; i < 4; ++i) img[0x80 + 52 + i] = static_cast<uint8_t>(pe_base >> (8 * i));
  }
  // Parts may run past the end: they are cut there.
  for (const auto& [at, bytes] : parts) {
    // The offset must not exceed the image size, or the unsigned subtraction wraps and the copy
    // overruns. Parts are copied in list order, so a later one overwrites an earlier one where
    // they overlap.
    std::copy(bytes.begin(), bytes.begin() + std::min(bytes.size(), size - at), img.begin() + at);
  }
  return img;
}

// Gives each test its own folder, named after the test and the process id so that parallel runs do
// not share files. SetUp clears it first, since the stale file test counts what it finds there.
class DumpFolder : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::path(testing::TempDir()) /
              ("dump_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
             std::to_string(getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  // Matches a whole note, not a part of one, so spacing and numbers in the expected text have to
  // be exact.
  bool HasNote(const DumpResult& r, const std::string& text) {
    return std::find(r.notes.begin(), r.notes.end(), text) != r.notes.end();
  }
  fs::path folder_;
  std::vector<std::string> logged_;
};

TEST_F(DumpFolder, AcceptsWritesAndIndexes) {
  auto vs = MakeContainer(true, 64, 32, 1);
  auto ps = MakeContainer(false, 80, 16, 2);
  auto img = Image(0x400, 0x82000000, {{0x100, vs}, {0x200, ps}, {0x300, vs}});
  DumpResult result;
  Dump dump(folder_, result, [this](const std::string& s) { logged_.push_back(s); });
  // Scan returns accepted occurrences, not distinct shaders: vs is placed twice and counts twice
  // here, while unique_shaders below is 2.
  EXPECT_EQ(3u, dump.Scan("default", img.data(), img.size(), 0x82000000, 0x82000000));
  std::string error;
  ASSERT_TRUE(dump.Finish(error)) << error;
  EXPECT_EQ(3u, result.occurrences);
  EXPECT_EQ(2u, result.unique_shaders);
  EXPECT_EQ(0u, result.rejected);

  std::ifstream in(folder_ / ("vs_" + Key(vs) + ".bin"), std::ios::binary);
  std::vector<uint8_t> written((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(vs, written);
  EXPECT_TRUE(fs::is_regular_file(folder_ / ("ps_" + Key(ps) + ".bin")));

  std::ifstream m(folder_ / "manifest.csv", std::ios::binary);
  std::string manifest((std::istreambuf_iterator<char>(m)), {});
  // Rows end in CRLF and are not in scan order: the ps container at 0x200 comes before the vs ones
  // at 0x100 and 0x300. A repeated shader has a row per occurrence, and the asset is the image
  // base plus the offset, as in 0x82000000 + 0x200.
  std::string expected = "name,type,virtual_size,physical_size,source,asset\r\n";
  expected += "ps_" + Key(ps) + ",ps,80,16,default_image.bin,0x82000200\r\n";
  expected += "vs_" + Key(vs) + ",vs,64,32,default_image.bin,0x82000100\r\n";
  expected += "vs_" + Key(vs) + ",vs,64,32,default_image.bin,0x82000300\r\n";
  EXPECT_EQ(expected, manifest);
  EXPECT_TRUE(HasNote(result, "default          base 0x82000000   2 vs +  1 ps containers,  2 new, 0 rejected candidate(s)"));
  EXPECT_EQ("shader dump: " + result.notes.back(), logged_.back());
}

TEST_F(DumpFolder, RejectionsInOrder) {
  auto good = MakeContainer(true, 64, 32, 3);
  auto small_v = MakeContainer(true, 64, 32, 4);
  Be32(small_v, 4, 35);
  auto zero_p = MakeContainer(false, 64, 32, 5);
  Be32(zero_p, 8, 0);
  auto tables = MakeContainer(false, 64, 32, 6);
  // Offset 64 equals the virtual size, so it names the first byte after the virtual part and is
  // already outside.
  Be32(tables, 20, 64);
  auto shader_at = MakeContainer(false, 64, 32, 7);
  // Eight bytes remain after offset 56, just enough for the two words MakeContainer puts in the
  // shader header, yet this is expected to be refused.
  Be32(shader_at, 24, 56);  // vsize - 8
  auto phys = MakeContainer(false, 64, 32, 8);
  Be32(phys, 40, 31);
  auto fields = MakeContainer(false, 64, 32, 9);
  Be32(fields, 32, 7);
  auto overlapping = MakeContainer(false, 64, 64, 10);  // runs 0x40 bytes into the next
  auto next = MakeContainer(true, 64, 32, 11);
  // Eleven candidates, of which only those at 0x100 and 0x940 are accepted. The container at 0x900
  // is 0x80 bytes long and ends at 0x980, 0x40 bytes into the one at 0x940; the earlier one is
  // rejected and the later one kept. At 0xFC0 the 96-byte container is cut to 64 bytes, so its
  // virtual part fits and its physical part is missing.
  auto img = Image(0x1000, 0, {{0x100, good}, {0x201, {0x10, 0x2A, 0x11}}, {0x300, small_v}, {0x400, zero_p},
                               {0x500, tables}, {0x600, shader_at}, {0x700, phys}, {0x800, fields},
                               {0x900, overlapping}, {0x940, next}, {0xFC0, good}});
  DumpResult result;
  Dump dump(folder_, result, nullptr);
  EXPECT_EQ(2u, dump.Scan("vesk_normal", img.data(), img.size(), 0x88000000, 0x88000000));
  EXPECT_EQ(9u, result.rejected);
  std::vector<std::string> rejected;
  // Other notes, such as the one on the missing PE header, share this list, so only those starting
  // with "rejected " are compared.
  for (const auto& n : result.notes) {
    if (n.rfind("rejected ", 0) == 0) rejected.push_back(n);
  }
  std::vector<std::string> expected = {
      "rejected vesk_normal+0x000201: unaligned",
      "rejected vesk_normal+0x000300: virtual size 0x23 out of range",
      "rejected vesk_normal+0x000400: physical size 0x0 out of range",
      "rejected vesk_normal+0x000500: constant/definition table offset 0x0/0x40 not inside the virtual part 0x40",
      "rejected vesk_normal+0x000600: shader offset 0x38 not inside the virtual part 0x40",
      "rejected vesk_normal+0x000700: shader's physical offset 0x0 + size 0x1f != physical size 0x20",
      "rejected vesk_normal+0x000800: fields +0x1C/+0x20 = 0x0/0x7 (Pellacor only takes zero)",
      "rejected vesk_normal+0x000900: extends 0x40 bytes into the next container at +0x940",
      "rejected vesk_normal+0x000fc0: physical part past the end of the image",
  };
  EXPECT_EQ(expected, rejected);
  EXPECT_TRUE(HasNote(result, "vesk_normal: no PE header; assuming image base 0x88000000"));
}

TEST_F(DumpFolder, PeBaseAndEdges) {
  auto c = MakeContainer(false, 64, 32, 12);
  auto img = Image(0x200, 0x90000000, {{0x100, c}});
  DumpResult result;
  Dump dump(folder_, result, nullptr);
  EXPECT_EQ(1u, dump.Scan("mirt_normal", img.data(), img.size(), 0x88000000, 0x88000000));
  // The base in the PE header wins over the one passed in, and the asset address follows it:
  // 0x90000000 + 0x100.
  EXPECT_TRUE(HasNote(result, "mirt_normal: PE image base 0x90000000, expected 0x88000000 (using the PE's)"));
  EXPECT_EQ("0x90000100", dump.rows().at(0).asset);
  // The magic in the last bytes: the header would run past the end.
  std::vector<uint8_t> tail = {0, 0, 0, 0, 0x10, 0x2A, 0x11};
  // The magic sits at offset 4 of 7 bytes, so the search has to reach the last three bytes and
  // still not read a header there. The same Dump takes several images in turn.
  EXPECT_EQ(0u, dump.Scan("tail", tail.data(), tail.size(), 0, 0));
  EXPECT_EQ("rejected tail+0x000004: header past the end of the image", result.notes.back());
}

TEST_F(DumpFolder, StaleFilesAreNoted) {
  auto c = MakeContainer(false, 64, 32, 13);
  std::ofstream(folder_ / "ps_0123456789abcdef.bin") << "old";
  std::ofstream(folder_ / "xx_0123456789abcdef.bin") << "other";
  std::ofstream(folder_ / "notes.txt") << "other";
  auto img = Image(0x200, 0, {{0x100, c}});
  DumpResult result;
  Dump dump(folder_, result, nullptr);
  dump.Scan("default", img.data(), img.size(), 0x82000000, 0x82000000);
  std::string error;
  ASSERT_TRUE(dump.Finish(error));
  // Runs after Finish, when this dump's own file is in the folder too. Neither that file nor the
  // xx_ and .txt ones may be reported, which the count of one below checks.
  dump.NoteStaleFiles();
  EXPECT_TRUE(HasNote(result, "ps_0123456789abcdef.bin is not from this dump (Pellacor would compile it too)"));
  size_t stale = std::count_if(result.notes.begin(), result.notes.end(),
                               [](const std::string& n) { return n.find("is not from this dump") != std::string::npos; });
  EXPECT_EQ(1u, stale);
}

TEST_F(DumpFolder, WriteFailureWithholdsTheManifest) {
  auto a = MakeContainer(false, 64, 32, 14);
  auto b = MakeContainer(true, 64, 32, 15);
  // A folder where the first shader file would go makes its write fail.
  fs::create_directory(folder_ / ("ps_" + Key(a) + ".bin"));
  auto img = Image(0x300, 0, {{0x100, a}, {0x200, b}});
  DumpResult result;
  Dump dump(folder_, result, nullptr);
  // The blocked file does not lower the count; the failure shows up in the result of Finish.
  EXPECT_EQ(2u, dump.Scan("default", img.data(), img.size(), 0x82000000, 0x82000000));
  std::string error;
  EXPECT_FALSE(dump.Finish(error));
  EXPECT_EQ("cannot write " + (folder_ / ("ps_" + Key(a) + ".bin")).string(), error);
  EXPECT_FALSE(fs::exists(folder_ / "manifest.csv"));
  EXPECT_FALSE(fs::exists(folder_ / ("vs_" + Key(b) + ".bin"))) << "later writes stop";
}

// A runtime stand-in: the default image and modules given by name.
class FakeSource : public morvex::norvi_tool::DumpImageSource {
 public:
  bool kernel = true;
  bool executable = true;
  std::vector<uint8_t> default_image;
  std::map<std::string, std::vector<uint8_t>> modules;  // by guest path
  std::vector<std::string> loads;
  int unloads = 0;

  bool HasKernelStateAndMemory() override { return kernel; }
  bool ExecutableImage(morvex::norvi_tool::MappedImage& image) override {
    if (!executable) return false;
    // An empty vector yields a null pointer and size 0, which stands for an image that is not
    // mapped. Otherwise the pointer leads into the vector, so the source must outlive the run with
    // its images unchanged.
    image = {default_image.empty() ? nullptr : default_image.data(), 0x82000000,
             static_cast<uint32_t>(default_image.size())};
    return true;
  }
  bool LoadModule(const std::string& path, morvex::norvi_tool::MappedImage& image) override {
    // Recorded before the lookup, so failed loads are in the list as well.
    loads.push_back(path);
    auto it = modules.find(path);
    if (it == modules.end()) return false;
    image = {it->second.empty() ? nullptr : it->second.data(), 0x88000000, static_cast<uint32_t>(it->second.size())};
    return true;
  }
  void UnloadModule() override { ++unloads; }
};

TEST_F(DumpFolder, WholeRunOverTheImages) {
  auto a = MakeContainer(false, 64, 32, 20);
  auto b = MakeContainer(true, 64, 32, 21);
  FakeSource source;
  source.default_image = Image(0x200, 0x82000000, {{0x100, a}});
  source.modules["game:\\media\\Module\\mirt_normal.xex"] = Image(0x300, 0x88000000, {{0x100, b}, {0x200, a}});
  source.modules["game:\\media\\Module\\dulan_normal.xex"] = {};  // loaded, not mapped
  DumpResult result;
  std::string error;
  std::vector<std::string> log;
  ASSERT_TRUE(morvex::norvi_tool::DumpShaders(source, folder_ / "out", result, error,
                                              [&](const std::string& s) { log.push_back(s); }))
      << error;
  EXPECT_EQ(8u, source.loads.size());
  EXPECT_EQ("game:\\media\\Module\\vesk_normal.xex", source.loads[0]);
  EXPECT_EQ("game:\\media\\Module\\dulan_normal.xex", source.loads[4]);
  // Of eight modules requested, only the two present in the map load. Both must be unloaded,
  // including dulan_normal, which loaded without a mapped image; the six failed loads need no
  // unload.
  EXPECT_EQ(2, source.unloads);
  EXPECT_EQ(3u, result.occurrences);
  EXPECT_EQ(2u, result.unique_shaders);
  EXPECT_TRUE(HasNote(result, "vesk_normal: could not load game:\\media\\Module\\vesk_normal.xex"));
  EXPECT_TRUE(HasNote(result, "dulan_normal: loaded but its image is not mapped"));
  EXPECT_TRUE(fs::is_regular_file(folder_ / "out" / "manifest.csv"));
  EXPECT_EQ("shader dump: 2 unique shaders from 3 occurrences, 0 rejected candidate(s) -> " + (folder_ / "out").string(),
            log.back());
}

TEST_F(DumpFolder, EarlyFailures) {
  struct Case {
    const char* name;
    bool kernel, executable;
    std::vector<uint8_t> image;
    std::string error;
  } cases[] = {
      {"no kernel", false, true, {1}, "the runtime has no kernel state / memory"},
      {"no module", true, false, {1}, "no executable module is loaded"},
      {"unmapped", true, true, {}, "the entrypoint image is not mapped"},
      {"no containers", true, true, std::vector<uint8_t>(64, 0), "the entrypoint image contains no shader containers"},
  };
  // The first two cases carry a one-byte image, so their error cannot come from an empty one. An
  // empty image and one with 64 zero bytes give different errors.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSource source;
    source.kernel = c.kernel;
    source.executable = c.executable;
    source.default_image = c.image;
    DumpResult result;
    std::string error;
    EXPECT_FALSE(morvex::norvi_tool::DumpShaders(source, folder_ / "out", result, error, nullptr));
    EXPECT_EQ(c.error, error);
  }
  // An empty default image still writes its (empty) manifest before failing.
  EXPECT_TRUE(fs::is_regular_file(folder_ / "out" / "manifest.csv"));
  std::ofstream(folder_ / "file") << "x";
  FakeSource source;
  DumpResult result;
  std::string error;
  // A plain file as the parent makes creating the folder fail. This source has an empty image, so
  // the folder error must come before the one for an unmapped image. Only the start of the message
  // is compared, because the rest varies by system.
  EXPECT_FALSE(morvex::norvi_tool::DumpShaders(source, folder_ / "file" / "out", result, error, nullptr));
  EXPECT_EQ(0u, error.find("cannot create " + (folder_ / "file" / "out").string() + ": ")) << error;
}

// Every corpus shader as the assembler writes it, the ones with literal
// values among them, is one accepted container with no rejection.
TEST_F(DumpFolder, TakesEveryCorpusContainer) {
  std::vector<std::pair<size_t, std::vector<uint8_t>>> parts;
  size_t at = 0x100;
  for (const auto& shader : xenos_asm::Corpus()) {
    parts.emplace_back(at, xenos_asm::Assemble(shader.desc).bytes);
    // Rounds the next offset up to a multiple of 16, as unaligned containers are rejected: 100
    // bytes at 0x100 end at 0x164, and the next one goes to 0x170. The last value also becomes the
    // image size, so no container is cut.
    at = (at + parts.back().second.size() + 15) & ~size_t{15};
  }
  auto img = Image(at, 0, parts);
  DumpResult result;
  Dump dump(folder_, result, nullptr);
  EXPECT_EQ(parts.size(), dump.Scan("default", img.data(), img.size(), 0x82000000, 0x82000000));
  EXPECT_EQ(0u, result.rejected);
  std::string error;
  ASSERT_TRUE(dump.Finish(error)) << error;
  // Holds only while no two corpus shaders assemble to the same bytes.
  EXPECT_EQ(parts.size(), result.unique_shaders);
  for (const auto& [offset, bytes] : parts) {
    const std::string name = ((bytes[3] & 1) ? "vs_" : "ps_") + Key(bytes);
    EXPECT_TRUE(fs::is_regular_file(folder_ / (name + ".bin"))) << name;
  }
}

}  // namespace
