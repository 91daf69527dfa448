// The SPIR-V package: layout, entries, skips and the module facts it records.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zstd.h>

#include <cstring>

#include "shader_package/spirv_package.h"
#include "smolv/smolv.h"
#include "spirv_fixtures.h"

namespace {

using namespace morvex::shader_package;
using shader_fixtures::ModuleBuilder;

// Packages are built in memory from compacted modules, then read back at fixed byte offsets and
// compared with the modules they came from. Literal offsets and sizes are used for the header and
// the entry rows, so a change of the file layout fails here even if the builder and its structs
// change together. The module facts are also tested alone on small hand-made modules, and the file
// writer on paths that fail and one that works.
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// The header takes 32 bytes and each row 56, so row 2 starts at 32 + 112 = 144. Copying with
// memcpy avoids reading a struct from a possibly unaligned address.
PackageEntry EntryAt(const std::vector<uint8_t>& file, uint32_t i) {
  PackageEntry e;
  std::memcpy(&e, file.data() + 32 + 56 * i, sizeof e);
  return e;
}

// Debug instructions are stripped on the way, so a package can match the original module byte for
// byte only if that module had none. The fixtures packaged below are therefore compiled with strip
// on.
std::vector<uint8_t> Smolv(const std::vector<uint8_t>& module) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(smolv::Encode(module.data(), module.size(), out, smolv::kEncodeFlagStripDebugInfo));
  return out;
}

std::vector<uint8_t> ModuleWithSpecIds(std::initializer_list<uint32_t> ids, uint32_t model) {
  ModuleBuilder m(40);
  m.Op(17, {1});
  m.Op(14, {0, 1});
  m.OpString(15, {model, 3}, "main");
  uint32_t target = 10;
  for (uint32_t id : ids) m.Op(71, {target++, 1, id});
  m.Op(71, {30, 2});  // Block: not a SpecId
  return m.bytes();
}

TEST(SpirvPackage, EmptyMapIsHeaderOnly) {
  std::string lines;
  // Starts at a wrong value so that the check for 0 proves the builder sets it.
  uint32_t written = 99;
  auto file = BuildSpirvPackage({}, lines, written);
  ASSERT_EQ(32u, file.size());
  EXPECT_EQ(0, std::memcmp(file.data(), "QVKS", 4));
  EXPECT_EQ(1u, U32(file, 4));
  EXPECT_EQ(0u, U32(file, 8));
  EXPECT_EQ(32u, U32(file, 16));
  EXPECT_EQ(32u, U32(file, 20));
  for (size_t at : {12u, 24u, 28u}) EXPECT_EQ(0u, U32(file, at));
  EXPECT_EQ(0u, written);
  EXPECT_EQ("", lines);
}

TEST(SpirvPackage, EntriesFramesAndSkips) {
  auto vertex = shader_fixtures::CompileWithStandIn(shader_fixtures::kVertexHlsl, shader_fixtures::SpirvArgs(false, true));
  auto pixel = shader_fixtures::CompileWithStandIn(shader_fixtures::kPixelHlsl, shader_fixtures::SpirvArgs(true, true));
  ASSERT_FALSE(vertex.empty());
  ASSERT_FALSE(pixel.empty());
  std::vector<uint8_t> header_only = ModuleBuilder(3).bytes();  // 20 bytes
  std::vector<uint8_t> broken = Smolv(vertex);
  // Losing the last three bytes leaves a stream that is not empty but cannot be decoded, which is
  // a different skip from the empty one before it.
  broken.resize(broken.size() - 3);
  std::vector<std::vector<uint8_t>> smolvs = {Smolv(vertex), {}, broken, Smolv(pixel), Smolv(header_only)};
  std::vector<PackageSource> sources;
  uint64_t hashes[] = {0x10, 0x20, 0x30, 0xFFFFFFFFFFFFFFF0ull, 0xFFFFFFFFFFFFFFFFull};
  for (size_t i = 0; i < smolvs.size(); ++i) sources.push_back({hashes[i], smolvs[i]});

  std::string lines;
  uint32_t written = 0;
  auto file = BuildSpirvPackage(sources, lines, written);
  EXPECT_EQ("SPIR-V package: shader 0x20 has no SPIR-V, skipped\n"
            "SPIR-V package: shader 0x30 failed to smol-v decode, skipped\n",
            lines);
  ASSERT_EQ(3u, written);
  ASSERT_EQ(3u, U32(file, 8));
  // Skipped shaders leave no row, so the frames start after three rows and not five: 32 + 168 =
  // 200.
  const uint32_t blob = U32(file, 20);
  EXPECT_EQ(32u + 56u * 3, blob);

  // Model 0 is a vertex and 4 a fragment entry point; the header-only module has no entry point
  // and is expected to report 0 too.
  struct Expect {
    uint64_t hash;
    const std::vector<uint8_t>* module;
    uint32_t model;
  } expected[] = {{0x10, &vertex, 0}, {0xFFFFFFFFFFFFFFF0ull, &pixel, 4}, {0xFFFFFFFFFFFFFFFFull, &header_only, 0}};
  uint64_t end = 0;
  for (uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    PackageEntry e = EntryAt(file, i);
    EXPECT_EQ(expected[i].hash, e.hash);
    EXPECT_EQ(0u, e.blob_offset % 8);
    EXPECT_EQ(end, e.blob_offset) << "frames follow each other with only the fill between";
    EXPECT_EQ(expected[i].module->size(), e.spirv_size);
    EXPECT_EQ(expected[i].model, e.execution_model);
    std::vector<uint8_t> plain(e.spirv_size);
    size_t got = ZSTD_decompress(plain.data(), plain.size(), file.data() + blob + e.blob_offset, e.stored_size);
    // On failure zstd returns an error code in place of the size, so this one comparison covers
    // errors and wrong lengths.
    ASSERT_EQ(e.spirv_size, got);
    EXPECT_EQ(*expected[i].module, plain) << "the package holds plain SPIR-V";
    // Rounds up to the next multiple of 8: a frame ending at 13 puts the next one at 16, one
    // ending at 16 leaves no fill.
    end = (e.blob_offset + e.stored_size + 7) / 8 * 8;
  }
  EXPECT_EQ(blob + end, file.size()) << "the file ends after the last frame's fill";
  for (uint64_t i = blob + EntryAt(file, 2).blob_offset + EntryAt(file, 2).stored_size; i < file.size(); ++i) {
    EXPECT_EQ(0, file[i]);
  }
  // The pixel fixture declares bool constants 1000 and 1037.
  PackageEntry p = EntryAt(file, 1);
  // Bit n stands for constant 1000 + n, 32 to a word, so 1037 is bit 37: word 1, bit 5.
  uint32_t mask[8] = {1u, 1u << 5, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(mask, p.spec_mask, sizeof mask));

  // Frames made on several threads: the same file and the same skip lines in
  // the same order, more threads than shaders included.
  for (unsigned threads : {0u, 2u, 3u, 16u}) {
    SCOPED_TRACE(threads);
    std::string more_lines;
    uint32_t more_written = 0;
    EXPECT_EQ(file, BuildSpirvPackage(sources, more_lines, more_written, threads));
    EXPECT_EQ(lines, more_lines);
    EXPECT_EQ(written, more_written);
  }
}

TEST(SpirvPackageFacts, SpecIdsAndEntryPoints) {
  struct Case {
    const char* name;
    std::vector<uint8_t> module;
    uint32_t model;
    // Words not listed must be 0. The mask covers 1000 to 1255: 1031 is the last bit of word 0,
    // 1032 the first of word 1 and 1255 the last of word 7.
    std::vector<std::pair<int, uint32_t>> words;  // mask word, value
  } cases[] = {
      {"no specialisation constants", ModuleWithSpecIds({}, 4), 4, {}},
      {"outside the range", ModuleWithSpecIds({999, 1256, 0, 0xFFFFFFFF}, 0), 0, {}},
      {"both ends", ModuleWithSpecIds({1000, 1255, 1031, 1032}, 4), 4, {{0, 0x80000001u}, {1, 1u}, {7, 0x80000000u}}},
      {"header only", ModuleBuilder(2).bytes(), 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModuleFacts f = ReadModuleFacts(c.module);
    EXPECT_EQ(c.model, f.execution_model);
    uint32_t want[8] = {};
    for (auto [w, v] : c.words) want[w] = v;
    EXPECT_EQ(0, std::memcmp(want, f.spec_mask, sizeof want));
  }
  // A SpecId decoration cut short (3 words) and a walk that meets a zero word count.
  ModuleBuilder m(9);
  m.Op(71, {5, 1});
  m.OpString(15, {4, 3}, "main");
  auto bytes = m.bytes();
  EXPECT_EQ(4u, ReadModuleFacts(bytes).execution_model);
  ModuleBuilder z(9);
  z.Op(17, {1});
  auto zw = z.words();
  zw.push_back(0);                       // word count 0 ends both walks
  // A complete entry point with model 4 follows the zero word, so an answer of 0 shows that the
  // walk stopped before it.
  zw.insert(zw.end(), {4u << 16 | 15, 4, 3, 0});
  std::vector<uint8_t> zb(zw.size() * 4);
  std::memcpy(zb.data(), zw.data(), zb.size());
  EXPECT_EQ(0u, ReadModuleFacts(zb).execution_model);
}

TEST(SpirvPackageWrite, ReportsWhatCouldNotBeWritten) {
  std::string error;
  std::vector<uint8_t> bytes = {1, 2, 3};
  EXPECT_FALSE(WriteWholeFile("/nonexistent-folder/vulkan_spirv.bin", bytes, error));
  EXPECT_EQ(0u, error.find("cannot write /nonexistent-folder/vulkan_spirv.bin: ")) << error;
  error.clear();
  // On Linux this device opens normally and refuses the data with a full-disk error, so the
  // failure comes from writing and not from opening.
  EXPECT_FALSE(WriteWholeFile("/dev/full", bytes, error));
  EXPECT_EQ(0u, error.find("cannot write /dev/full: ")) << error;
  auto path = testing::TempDir() + "package_write_test_" + std::to_string(getpid()) + ".bin";
  EXPECT_TRUE(WriteWholeFile(path, bytes, error));
  EXPECT_EQ(3u, std::filesystem::file_size(path));
  std::filesystem::remove(path);
}

}  // namespace
