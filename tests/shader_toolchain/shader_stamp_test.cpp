// Package check and build stamp beside vulkan_spirv.bin.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "launcher/shader_stamp.h"
#include "shader_package/spirv_package.h"

namespace {

namespace fs = std::filesystem;
using namespace morvex::launcher;

// Checks the launcher's verdict on a package file and on the text stamp that ties the package to a
// build. Package lays out headers and entry tables with chosen values, and the fixture writes them
// to a folder of its own for each test and process, where the launcher functions read them from
// disk. A stamp is accepted only if its build line equals ShaderBuildId and its package_bytes line
// equals the package's size. The package therefore has to exist before WritePackageStamp runs, and
// changing its size afterwards invalidates the stamp.
class StampFolder : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::path(testing::TempDir()) /
              ("stamp_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
             std::to_string(getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Replaces the file's whole content. Binary mode keeps line breaks as given, which the carriage
  // return cases depend on.
  void Write(const fs::path& name, const std::string& bytes) {
    std::ofstream(folder_ / name, std::ios::binary) << bytes;
  }
  std::string Read(const fs::path& name) {
    std::ifstream in(folder_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path folder_;
};

// A package built field by field: header values and entries as given.
struct FakeEntry {
  // Hashes must rise strictly from entry to entry; equal neighbours are refused.
  uint64_t hash;
  // The offset counts from the start of the blob area, not of the file. Models 0 and 4 are used as
  // known stages and 5 as an unknown one.
  uint32_t offset, stored, model;
};
std::string Package(uint32_t count, uint32_t table, uint32_t blob, const std::vector<FakeEntry>& entries,
                    size_t total, const char* magic = "QVKS", uint32_t version = 1) {
  // Bytes not set below stay zero. The total must cover the header fields and every entry passed
  // in, because the copies are not bounds-checked.
  std::string b(total, '\0');
  // Copies in the host's byte order, which gives the package's little-endian numbers only on a
  // little-endian machine.
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); };
  std::memcpy(&b[0], magic, 4);
  put32(4, version);
  put32(8, count);
  put32(16, table);
  put32(20, blob);
  for (size_t i = 0; i < entries.size(); ++i) {
    // Entries are 56 bytes apart, so with the table at 32 the second one starts at 88. The count
    // in the header is a separate argument and may claim more entries than are written.
    size_t at = table + 56 * i;
    std::memcpy(&b[at], &entries[i].hash, 8);
    put32(at + 8, entries[i].offset);
    put32(at + 12, entries[i].stored);
    put32(at + 20, entries[i].model);
  }
  return b;
}

// The bounds are tested on both sides. With blobs at 88 in a 104-byte file, 16 bytes at offset 0
// end exactly at 104 and pass, while offset 1 ends at 105 and fails. One entry at 32 needs 88
// bytes, so an 80-byte file has a truncated table. Hash 0 is valid for the first entry. Accepted
// entries here have a SPIR-V size of 0 and blobs of zeros, so the check does not unpack them.
TEST_F(StampFolder, CheckPackageVerdicts) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    uint32_t count;
    std::string error;
  } cases[] = {
      {"header only", Package(0, 32, 32, {}, 32), true, 0, ""},
      {"offsets below 32", Package(0, 0, 0, {}, 32), true, 0, ""},
      {"too short", std::string("QVKS\1\0\0\0", 8), false, 0, "too short"},
      {"magic", Package(0, 32, 32, {}, 32, "QVKT"), false, 0, "not a SPIR-V package"},
      {"version", Package(0, 32, 32, {}, 32, "QVKS", 2), false, 0, "not a SPIR-V package"},
      {"table past the end", Package(1, 32, 88, {}, 80), false, 0, "truncated table"},
      {"blob past the end", Package(0, 32, 33, {}, 32), false, 0, "truncated table"},
      {"table where the header says", Package(2, 40, 152, {{1, 0, 8, 0}, {2, 8, 8, 4}}, 168), true, 2, ""},
      {"blob ends at the end of the file", Package(1, 32, 88, {{7, 0, 16, 4}}, 104), true, 1, ""},
      {"blob one past the end", Package(1, 32, 88, {{7, 1, 16, 4}}, 104), false, 0,
       "entry 0 is out of order, out of bounds or of an unknown stage"},
      {"unknown stage", Package(1, 32, 88, {{7, 0, 8, 5}}, 104), false, 0,
       "entry 0 is out of order, out of bounds or of an unknown stage"},
      {"equal hashes", Package(2, 32, 144, {{5, 0, 0, 0}, {5, 0, 0, 0}}, 144), false, 0,
       "entry 1 is out of order, out of bounds or of an unknown stage"},
      {"descending hashes", Package(3, 32, 200, {{0, 0, 0, 0}, {9, 0, 0, 0}, {8, 0, 0, 0}}, 200), false, 0,
       "entry 2 is out of order, out of bounds or of an unknown stage"},
      {"hash 0 first", Package(1, 32, 88, {{0, 0, 0, 4}}, 88), true, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write("p.bin", c.bytes);
    // A value no case expects, which shows that CheckPackage sets the count even when it fails.
    uint32_t count = 77;
    std::string error;
    EXPECT_EQ(c.ok, CheckPackage(folder_ / "p.bin", count, error));
    EXPECT_EQ(c.count, count);
    EXPECT_EQ(c.error, error);
  }
  uint32_t count = 5;
  std::string error;
  EXPECT_FALSE(CheckPackage(folder_ / "none.bin", count, error));
  EXPECT_EQ("missing", error);
  EXPECT_EQ(0u, count);
}

TEST_F(StampFolder, BuiltPackagePasses) {
  std::string lines;
  uint32_t written = 0;
  // An empty map gives just the 32-byte header, which is a valid package with no shaders.
  auto file = morvex::shader_package::BuildSpirvPackage({}, lines, written);
  Write(kPackageFileName, std::string(file.begin(), file.end()));
  uint32_t count = 1;
  uint64_t size = 0;
  EXPECT_TRUE(PackageStatus(folder_, count, size));
  EXPECT_EQ(0u, count);
  EXPECT_EQ(32u, size);
}

TEST_F(StampFolder, WriteThenCheck) {
  // The stamp records the size on disk, 48 here, although the header and its empty table need only
  // 32.
  Write(kPackageFileName, Package(0, 32, 32, {}, 48));
  std::string error, message;
  ASSERT_TRUE(WritePackageStamp(folder_, error)) << error;
  EXPECT_EQ("# morvex_recomp: the build that made vulkan_spirv.bin beside this file. The launcher redoes the shaders\n"
            "# when this differs from the running build (or the package's size does not match).\n"
            "build=morvex 1.5.8; rirerod 0.9.3.1; pellacor " + std::string(kPellacorRevision) + "\n"
            "package_bytes=48\n",
            Read(kStampFileName));
  EXPECT_EQ(StampStatus::ThisBuild, CheckPackageStamp(folder_, message));
  EXPECT_EQ("vulkan_spirv.bin was made by this build", message);

  Write(kPackageFileName, Package(0, 32, 32, {}, 56));  // the package changed under the stamp
  // The build line still matches; 48 against 56 bytes alone causes the mismatch.
  EXPECT_EQ(StampStatus::StampMismatch, CheckPackageStamp(folder_, message));
  EXPECT_EQ("vulkan_spirv.stamp does not describe this vulkan_spirv.bin (56 bytes)", message);
}

TEST_F(StampFolder, StampReadings) {
  // Not a valid package, yet it can get ThisBuild: the stamp check compares the size and does not
  // judge the contents.
  Write(kPackageFileName, std::string(123, 'x'));
  const std::string ours = ShaderBuildId();
  // Keys must start the line in exact case, and the last line with a key counts. The size is read
  // as leading digits after optional blanks, so 123abc gives 123, while x gives no size. A
  // carriage return at the line's end is dropped, but a trailing blank stays part of the build and
  // makes it a different one. A missing or wrong size gives StampMismatch even when the build
  // differs too.
  struct Case {
    const char* name;
    std::string stamp;
    StampStatus status;
  } cases[] = {
      {"only the two lines", "build=" + ours + "\npackage_bytes=123\n", StampStatus::ThisBuild},
      {"carriage returns", "# c\r\nbuild=" + ours + "\r\npackage_bytes=123\r\n", StampStatus::ThisBuild},
      {"reversed and no final break", "package_bytes=123\nbuild=" + ours, StampStatus::ThisBuild},
      {"digits then letters", "build=" + ours + "\npackage_bytes=123abc\n", StampStatus::ThisBuild},
      {"blanks before the digits", "build=" + ours + "\npackage_bytes=  123\n", StampStatus::ThisBuild},
      {"later line wins", "build=old\npackage_bytes=9\nbuild=" + ours + "\npackage_bytes=123\n", StampStatus::ThisBuild},
      {"empty build", "build=\npackage_bytes=123\n", StampStatus::StampMismatch},
      {"no size", "build=" + ours + "\n", StampStatus::StampMismatch},
      {"space before the key", " build=" + ours + "\npackage_bytes=123\n", StampStatus::StampMismatch},
      {"key in another case", "Build=" + ours + "\npackage_bytes=123\n", StampStatus::StampMismatch},
      {"no digits", "build=" + ours + "\npackage_bytes=x\n", StampStatus::StampMismatch},
      {"trailing blank in the build", "build=" + ours + " \npackage_bytes=123\n", StampStatus::OtherBuild},
      {"other build, wrong size", "build=morvex 0.1\npackage_bytes=124\n", StampStatus::StampMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(kStampFileName, c.stamp);
    std::string message;
    EXPECT_EQ(c.status, CheckPackageStamp(folder_, message)) << message;
  }
  // With the size right, a different build is reported as OtherBuild, and the message quotes both
  // ids.
  Write(kStampFileName, "build=morvex 0.1\npackage_bytes=123\n");
  std::string message;
  EXPECT_EQ(StampStatus::OtherBuild, CheckPackageStamp(folder_, message));
  EXPECT_EQ("vulkan_spirv.bin was made by \"morvex 0.1\", this is \"" + ours + "\"", message);
}

TEST_F(StampFolder, MissingPieces) {
  std::string message, error;
  EXPECT_EQ(StampStatus::NoPackage, CheckPackageStamp(folder_, message));
  EXPECT_EQ("no vulkan_spirv.bin", message);
  Write(kStampFileName, "keep me");
  // The package has to be looked for before the stamp is opened for writing, or the old stamp
  // would be emptied on this failure.
  EXPECT_FALSE(WritePackageStamp(folder_, error));
  EXPECT_EQ("no vulkan_spirv.bin to stamp", error);
  EXPECT_EQ("keep me", Read(kStampFileName)) << "an existing stamp stays as it was";

  fs::remove(folder_ / kStampFileName);
  Write(kPackageFileName, Package(0, 32, 32, {}, 32));
  // A missing stamp has no status of its own; only the message tells it from a stamp that does not
  // match.
  EXPECT_EQ(StampStatus::StampMismatch, CheckPackageStamp(folder_, message));
  EXPECT_EQ("vulkan_spirv.bin has no vulkan_spirv.stamp beside it", message);

  // A folder in the package's place.
  fs::remove(folder_ / kPackageFileName);
  fs::create_directory(folder_ / kPackageFileName);
  // A folder of that name exists but is no package, so a bare existence test would not be enough.
  EXPECT_EQ(StampStatus::NoPackage, CheckPackageStamp(folder_, message));
  uint32_t count = 3;
  uint64_t size = 9;
  EXPECT_FALSE(PackageStatus(folder_, count, size));
  EXPECT_EQ(0u, size);
  EXPECT_FALSE(CheckPackage(folder_ / kPackageFileName, count, error));
  EXPECT_EQ("missing", error);
}

TEST_F(StampFolder, UnwritableStampIsReported) {
  // One byte is enough to get past the missing-package error, so the failure comes from the stamp.
  Write(kPackageFileName, "x");
  fs::create_directory(folder_ / kStampFileName);  // cannot be opened for writing
  std::string error;
  EXPECT_FALSE(WritePackageStamp(folder_, error));
  EXPECT_EQ("cannot write " + (folder_ / kStampFileName).string(), error);
}

TEST(ShaderBuildId, NamesEveryVersion) {
  std::string id = ShaderBuildId();
  EXPECT_EQ("morvex 1.5.8; rirerod 0.9.3.1; pellacor " + std::string(kPellacorRevision), id);
  ASSERT_EQ(12u, std::strlen(kPellacorRevision));
  // The cast matters because isxdigit is undefined for negative char values.
  for (const char* p = kPellacorRevision; *p; ++p) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(*p)));
}

}  // namespace
