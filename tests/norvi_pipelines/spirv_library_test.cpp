/*
 * Checks the shader library against package files written to a temporary directory: which shaders
 * it makes, which masks and key it reports and which lines it logs. The shader table, the package
 * flag and the loaded package are shared by the whole process, so the fixture sets them up anew
 * before each test. A test writes its file first and only then asks for a shader, a mask or the
 * key, and the null device counts what was created.
 */
#include "spirv_library.h"

#include <gtest/gtest.h>
#include <rex/cvar.h>
#include <unistd.h>
#include <xxhash.h>

#include <filesystem>
#include <fmt/format.h>
#include <fstream>

#include "capture_log.h"
#include "package_bytes.h"
#include "plume/plume_null.h"
#include "spirv_package_reader.h"

REX_DECLARE_FLAG_STRING(norvi_spirv_package);

namespace norvi::gpu::testing {
namespace {

// The table's four rows; the package holds the first three.
constexpr uint64_t kHashes[4] = {0x10, 0x20, 0x30, 0x40};

class SpirvLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 4; ++i) {
      g_shaderCacheEntries[i] = ShaderCacheEntry{};
      g_shaderCacheEntries[i].hash = kHashes[i];
    }
    // The process id keeps test processes running side by side out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / fmt::format("spirv_library_{}", getpid());
    std::filesystem::create_directories(dir_);
    path_ = dir_ / "vulkan_spirv.bin";
    norvi_spirv_package() = path_.string();
    // Forgets the package an earlier test loaded; without this the new path would not be looked
    // at.
    ResetSpirvPackageForTesting();
    null_ = std::make_shared<plume::null::NullState>();
    interface_ = plume::null::CreateNullInterface(null_);
    device_ = interface_->createDevice();
    // Drops the lines logged so far, so that a test counts its own only.
    TakeLogLines();
  }
  void TearDown() override {
    device_.reset();
    interface_.reset();
    ResetSpirvPackageForTesting();
    norvi_spirv_package() = "vulkan_spirv.bin";
    std::filesystem::remove_all(dir_);
  }
  // The stream is a temporary, closed at the end of its statement, so the file is complete before
  // the library opens it. The bytes are kept for the key test to hash.
  void Write(const std::vector<uint8_t>& bytes) {
    std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    file_ = bytes;
  }
  // Three modules for 0x10..0x30 with masks {bit k of word k}; module 1's
  // frame is cut short when asked.
  void WriteGoodPackage(bool damage_second = false) {
    std::vector<RawEntry> entries;
    std::vector<std::vector<uint8_t>> blobs;
    for (int i = 0; i < 3; ++i) {
      const std::vector<uint8_t> module = FakeModule(12, 50 * i);
      RawEntry e;
      e.hash = kHashes[i];
      e.spirv_size = static_cast<uint32_t>(module.size());
      // Gives word 0 0x80000001, word 1 0x40000000 and word 2 0x20000000, so a mask taken from the
      // wrong entry or word shows up.
      e.mask[i] = 0x80000001u >> i;
      entries.push_back(e);
      blobs.push_back(Compress(module));
      // The entry keeps its hash and full size, so the package still attaches and the damage only
      // surfaces when this module is decompressed.
      if (damage_second && i == 1) blobs.back().resize(blobs.back().size() / 2);  // a cut frame
    }
    Write(PackageFile(entries, blobs));
  }
  const ShaderCacheEntry& Row(int i) { return g_shaderCacheEntries[i]; }

  std::filesystem::path dir_, path_;
  std::vector<uint8_t> file_;
  std::shared_ptr<plume::null::NullState> null_;
  std::unique_ptr<plume::RenderInterface> interface_;
  std::unique_ptr<plume::RenderDevice> device_;
};

TEST_F(SpirvLibraryTest, PackagedShadersAreMadeAndTheMissingOneIsReportedOnce) {
  WriteGoodPackage();
  for (int i = 0; i < 3; ++i) EXPECT_NE(nullptr, CreateCachedShader(device_.get(), Row(i))) << i;
  EXPECT_EQ(nullptr, CreateCachedShader(device_.get(), Row(3)));
  // Asked for twice on purpose: the missing shader must be logged once, not per attempt.
  EXPECT_EQ(nullptr, CreateCachedShader(device_.get(), Row(3)));
  EXPECT_EQ(nullptr, CreateCachedShader(nullptr, Row(0)));
  const auto lines = TakeLogLines();
  EXPECT_EQ(1, CountContaining(lines, fmt::format("{}: 3 shaders, 1 of the shader table's 4 missing (made for another build?)",
                                                  path_.string())));
  EXPECT_EQ(1, CountContaining(lines, fmt::format("Shader 0000000000000040 has no SPIR-V: not built in and not in {}",
                                                  path_.string())));
  // Neither the two misses nor the call without a device may reach shader creation.
  EXPECT_EQ(3, null_->created[static_cast<size_t>(plume::null::Kind::kShader)]);
}

TEST_F(SpirvLibraryTest, MasksAndKeyComeFromThePackage) {
  WriteGoodPackage();
  uint32_t mask[8];
  for (int i = 0; i < 3; ++i) {
    ShaderBoolSpecMask(Row(i), mask);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(k == i ? 0x80000001u >> i : 0u, mask[k]) << i << " " << k;
  }
  // The array still holds 0x20000000 in word 2 from the loop, so zeros here prove that a row
  // without an entry overwrites all eight words.
  ShaderBoolSpecMask(Row(3), mask);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(0u, mask[k]);
  // The key joins the entry count and a hash of the whole file, padded to 16 digits, so a package
  // with the same entries but other bytes gets another key.
  EXPECT_EQ(fmt::format("|package 3 {:016X}", XXH3_64bits(file_.data(), file_.size())), SpirvPackageKey());
}

TEST_F(SpirvLibraryTest, DamagedModuleFailsOnEveryAttempt) {
  WriteGoodPackage(true);
  EXPECT_EQ(nullptr, CreateCachedShader(device_.get(), Row(1)));
  EXPECT_EQ(nullptr, CreateCachedShader(device_.get(), Row(1)));
  EXPECT_NE(nullptr, CreateCachedShader(device_.get(), Row(0)));
  // Unlike a missing shader, a damaged one is logged on both attempts, while its neighbour 0x10
  // still loads.
  EXPECT_EQ(2, CountContaining(TakeLogLines(), fmt::format("{}: shader 0000000000000020 could not be decompressed",
                                                           path_.string())));
}

TEST_F(SpirvLibraryTest, FilesThatAreNotAttached) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool write;
    const char* line;  // null: no line naming the file
  };
  std::vector<RawEntry> swapped(2);
  swapped[0].hash = 0x20;
  swapped[1].hash = 0x10;
  std::vector<uint8_t> bad_magic = PackageFile({}, {});
  bad_magic[1] = 'x';
  const Case cases[] = {
      {"ten bytes", std::vector<uint8_t>(10, 1), true, nullptr},
      {"missing", {}, false, "No {} and no game shaders built in: nothing of the game is drawn."},
      {"empty file", {}, true, "{}: could not be read"},
      {"magic", bad_magic, true, "{}: not a SPIR-V package this build reads"},
      {"order", PackageFile(swapped, {}), true, "{}: entry 1 out of bounds or out of order"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    // Each case needs its own reset, or the outcome of the previous file would stand. The file is
    // removed first because the "missing" case writes none.
    ResetSpirvPackageForTesting();
    if (c.write) Write(c.bytes);
    EXPECT_EQ(nullptr, CreateCachedShader(device_.get(), Row(0)));
    EXPECT_EQ("", SpirvPackageKey());
    const auto lines = TakeLogLines();
    if (c.line != nullptr) {
      // The pattern comes from the table at run time, so it can't be checked at compile time and
      // needs fmt::runtime.
      EXPECT_EQ(1, CountContaining(lines, fmt::format(fmt::runtime(c.line), path_.string())));
    } else {
      EXPECT_EQ(0, CountContaining(lines, "SPIR-V package")) << lines.size();
      EXPECT_EQ(0, CountContaining(lines, "not a SPIR-V package"));
    }
  }
}

}  // namespace
}  // namespace norvi::gpu::testing
