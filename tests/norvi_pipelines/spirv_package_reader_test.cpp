/*
 * Feeds the package reader files built in memory and checks what it accepts, what it refuses and
 * how it names the reason. Parsing judges the header and the entry table, while a wrong module
 * size or a broken frame only shows when that module is decompressed, so the two stages have
 * separate tests. The view is always used while the byte vector it was parsed from is still alive.
 */
#include "spirv_package_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "package_bytes.h"

namespace norvi::gpu::testing {
namespace {

using Status = SpirvPackageView::Status;

// A good package in parts: three modules of different lengths, their compressed blobs and entries
// with rising hashes. Blob i belongs to entry i, so the two vectors must keep the same order.
// Tests copy the entries before damaging them.
struct Fixture {
  std::vector<std::vector<uint8_t>> modules{FakeModule(8, 100), FakeModule(40, 200), FakeModule(5, 300)};
  std::vector<std::vector<uint8_t>> blobs;
  std::vector<RawEntry> entries;
  Fixture() {
    const uint64_t hashes[3] = {0x10, 0x20, 0x30};
    for (size_t i = 0; i < modules.size(); ++i) {
      blobs.push_back(Compress(modules[i]));
      RawEntry e;
      e.hash = hashes[i];
      e.spirv_size = static_cast<uint32_t>(modules[i].size());
      e.model = i == 1 ? 4 : 0;
      e.mask[i] = 1u << i;
      entries.push_back(e);
    }
  }
};

TEST(SpirvPackageReader, AttachesAWellFormedPackageAndFindsEachModule) {
  Fixture fx;
  const std::vector<uint8_t> file = PackageFile(fx.entries, fx.blobs);
  const SpirvPackageView v = ParseSpirvPackage(file);
  ASSERT_EQ(Status::kAttached, v.status);
  ASSERT_EQ(3u, v.entries.size());
  for (size_t i = 0; i < 3; ++i) {
    const auto* e = v.Find(fx.entries[i].hash);
    ASSERT_NE(nullptr, e);
    // Entry i has one bit in word i, giving 1, 2 and 4, so neither a shifted word nor a
    // neighbouring entry passes.
    EXPECT_EQ(1u << i, e->spec_mask[i]);
    std::vector<uint8_t> spirv;
    ASSERT_TRUE(DecompressPackagedSpirv(v, *e, spirv));
    EXPECT_EQ(fx.modules[i], spirv);
  }
  // The three misses lie between two hashes, above the last and below the first, which covers both
  // ends of a search over sorted entries.
  EXPECT_EQ(nullptr, v.Find(0x15));
  EXPECT_EQ(nullptr, v.Find(0x40));
  EXPECT_EQ(nullptr, v.Find(0));
}

TEST(SpirvPackageReader, EmptyPackageIsAttached) {
  const std::vector<uint8_t> file = PackageFile({}, {});
  const SpirvPackageView v = ParseSpirvPackage(file);
  EXPECT_EQ(Status::kAttached, v.status);
  EXPECT_TRUE(v.entries.empty());
}

// Each case damages a good file; the reader must refuse it the right way.
TEST(SpirvPackageReader, DamagedFiles) {
  struct Case {
    const char* name;
    // Runs on the entry records before the file is built; the other function runs on the finished
    // bytes. A case uses one and leaves the other empty.
    std::function<void(std::vector<RawEntry>&)> entries;
    std::function<void(std::vector<uint8_t>&)> file;
    Status status;
    uint32_t bad_entry;
  };
  auto none_e = [](std::vector<RawEntry>&) {};
  auto none_f = [](std::vector<uint8_t>&) {};
  // For the wrapping count, 0x4924925 x 56 + 32 is 2^32 + 56, which 32-bit arithmetic would take
  // for a table end of 56, well inside the file.
  const Case cases[] = {
      {"ten bytes", none_e, [](std::vector<uint8_t>& f) { f.resize(10); }, Status::kTooShort, 0},
      {"31 bytes", none_e, [](std::vector<uint8_t>& f) { f.resize(31); }, Status::kTooShort, 0},
      {"magic", none_e, [](std::vector<uint8_t>& f) { f[0] = 'X'; }, Status::kNotPackage, 0},
      {"version 2", none_e, [](std::vector<uint8_t>& f) { Put32(f, 4, 2); }, Status::kNotPackage, 0},
      {"table past the end", none_e, [](std::vector<uint8_t>& f) { Put32(f, 16, static_cast<uint32_t>(f.size()) - 100); },
       Status::kNotPackage, 0},
      // 32 + 56 x count wraps around in 32 bits.
      {"entry count wraps", none_e, [](std::vector<uint8_t>& f) { Put32(f, 8, 0x4924925u); }, Status::kNotPackage, 0},
      {"blob area past the end", none_e, [](std::vector<uint8_t>& f) { Put32(f, 20, static_cast<uint32_t>(f.size()) + 1); },
       Status::kNotPackage, 0},
      {"entry 1 past the end", [](std::vector<RawEntry>& e) { e[1].stored_size = 1u << 20; }, none_f, Status::kBadEntry, 1},
      // Offset + size wraps around in 32 bits onto the start of the file.
      {"entry 2 offset wraps", [](std::vector<RawEntry>& e) {
         // 0xFFFFFFF0 + 0x20 comes to 0x10 in 32 bits, so the bounds check has to add in a wider
         // type.
         e[2].blob_offset = 0xFFFFFFF0u;
         e[2].stored_size = 0x20;
       }, none_f, Status::kBadEntry, 2},
      {"entry 2 out of order", [](std::vector<RawEntry>& e) { e[2].hash = 0x18; }, none_f, Status::kBadEntry, 2},
      {"entry 1 same hash", [](std::vector<RawEntry>& e) { e[1].hash = 0x10; }, none_f, Status::kBadEntry, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    std::vector<RawEntry> damaged = fx.entries;
    PackageFileOf(damaged, fx.blobs);  // fills the good offsets
    c.entries(damaged);
    // The second build must take the offsets as they now stand; filling them in again would undo
    // the damage to entry 2's offset.
    std::vector<uint8_t> file = PackageFileOf(damaged, fx.blobs, true);
    c.file(file);
    const SpirvPackageView v = ParseSpirvPackage(file);
    EXPECT_EQ(c.status, v.status);
    // The index has a meaning only for a bad entry; the 0 in the other rows is a filler.
    if (c.status == Status::kBadEntry) EXPECT_EQ(c.bad_entry, v.bad_entry);
    EXPECT_FALSE(v.attached());
    // Entry 0 is intact in the cases that damage entry 1 or 2, yet a refused package must not hand
    // out even its good entries.
    EXPECT_EQ(nullptr, v.Find(0x10));
  }
}

TEST(SpirvPackageReader, ModulesThatDoNotDecompressToTheirSize) {
  struct Case {
    const char* name;
    uint32_t module_words;
    int64_t size_delta;  // added to the recorded SPIR-V size
    bool ok;
  };
  // Eight words are 32 bytes, so the deltas record 28, 36 and 34. Five words, the bare SPIR-V
  // header, are the least accepted: four words fail although their recorded size is right.
  const Case cases[] = {
      {"exact", 8, 0, true},         {"header only", 5, 0, true},    {"four bytes short", 8, -4, false},
      {"four bytes long", 8, 4, false}, {"not a multiple of 4", 8, 2, false}, {"below the header", 4, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> module = FakeModule(c.module_words, 7);
    RawEntry e;
    e.hash = 1;
    e.spirv_size = static_cast<uint32_t>(static_cast<int64_t>(module.size()) + c.size_delta);
    const std::vector<uint8_t> file = PackageFile({e}, {Compress(module)});
    const SpirvPackageView v = ParseSpirvPackage(file);
    // The wrong size must not stop the package from attaching; only the module fails.
    ASSERT_TRUE(v.attached());
    std::vector<uint8_t> spirv;
    EXPECT_EQ(c.ok, DecompressPackagedSpirv(v, v.entries[0], spirv));
    if (c.ok) EXPECT_EQ(module, spirv);
    else EXPECT_TRUE(spirv.empty());
  }
  // A frame that is not zstd at all.
  RawEntry e;
  e.hash = 1;
  // A plausible size, so that the frame itself is the only reason to fail.
  e.spirv_size = 32;
  const std::vector<uint8_t> file = PackageFile({e}, {std::vector<uint8_t>(16, 0xAB)});
  const SpirvPackageView v = ParseSpirvPackage(file);
  std::vector<uint8_t> spirv;
  EXPECT_FALSE(DecompressPackagedSpirv(v, v.entries[0], spirv));
}

}  // namespace
}  // namespace norvi::gpu::testing
