// The title shader table build step over image files in the runtime's format.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "launcher/shader_stamp.h"
#include "norvi_shim/title_shader_table.h"
#include "rex/runtime/image_file.h"
#include "xenos_asm/corpus.h"

namespace {

namespace fs = std::filesystem;

// Shader containers are packed into image files, the whole build step runs over them, and the
// dump, the table, the package and the linked copy it leaves behind are checked. The step that
// makes the linked copy is also tested alone on short table texts, with a good one compared in
// full and damaged ones refused. A last case runs the build step without any game data. The tests
// that touch the disk work in a folder named after the process id, cleared before use.
void WriteImage(const fs::path& path, uint32_t base, const std::vector<std::vector<uint8_t>>& containers) {
  rex::runtime::Image image;
  image.image_base = base;
  image.image_size = 0x40000;
  image.entry_point = base;
  uint32_t at = base + 0x1000;
  for (const auto& c : containers) {
    image.sections.push_back({at, c});
    // Each section starts on the next 256-byte boundary after the previous one: a container of
    // 0x123 bytes moves the address on by 0x200.
    at += (static_cast<uint32_t>(c.size()) + 0xFF) & ~0xFFu;
  }
  fs::create_directories(path.parent_path());
  auto bytes = rex::runtime::WriteImageFile(image);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

TEST(TitleShaderTable, ImagesToTableAndPackage) {
  const fs::path root = fs::path(testing::TempDir()) / ("title_shader_table_" + std::to_string(getpid()));
  fs::remove_all(root);
  std::vector<std::vector<uint8_t>> all;
  for (const auto& c : xenos_asm::Corpus()) all.push_back(xenos_asm::Assemble(c.desc).bytes);
  // With fewer shaders the split below would leave too little in one of the images to test
  // anything across modules.
  ASSERT_GE(all.size(), 4u);
  // The default image holds half, a mode module the rest and one again.
  std::vector<std::vector<uint8_t>> first(all.begin(), all.begin() + all.size() / 2);
  std::vector<std::vector<uint8_t>> second(all.begin() + all.size() / 2, all.end());
  // The first shader now occurs in both images, so the dump has to find one occurrence more than
  // it has unique shaders. The table and the package must still hold it once.
  second.push_back(all[0]);
  // The two images get base addresses far enough apart that their ranges of 0x40000 bytes do not
  // overlap.
  WriteImage(root / "assets" / "default.xex", 0x82000000, first);
  WriteImage(root / "assets" / "media" / "module" / "tamsel_normal.xex", 0x88000000, second);

  morvex::norvi_tool::TitleShaderTableArgs args{(root / "assets").string(), (root / "dump").string(),
                                                (root / "table.cpp").string(), MORVEX_TEST_COMMON_HEADER,
                                                MORVEX_TEST_DXCOMPILER, (root / "vulkan_spirv.bin").string(),
                                                (root / "linked.cpp").string()};
  testing::internal::CaptureStdout();
  int status = morvex::norvi_tool::BuildTitleShaderTable(args);
  std::string out = testing::internal::GetCapturedStdout();
  // Stops here on failure, because the checks below read files that a failed step may not have
  // written. The captured output is shown as the reason.
  ASSERT_EQ(0, status) << out;
  EXPECT_NE(std::string::npos, out.find("shader dump: " + std::to_string(all.size()) + " unique shaders from " +
                                        std::to_string(all.size() + 1) + " occurrences"))
      << out;
  EXPECT_TRUE(fs::is_regular_file(root / "dump" / "manifest.csv"));
  uint32_t count = 0;
  std::string error;
  EXPECT_TRUE(morvex::launcher::CheckPackage(root / "vulkan_spirv.bin", count, error)) << error;
  EXPECT_EQ(all.size(), count);
  std::ifstream table(root / "table.cpp");
  std::string text((std::istreambuf_iterator<char>(table)), {});
  EXPECT_NE(std::string::npos, text.find("g_shaderCacheEntryCount = " + std::to_string(all.size()) + ";"));
  // Not finding this text means that the full table still carries its compressed SPIR-V, unlike
  // the linked copy checked next.
  EXPECT_EQ(std::string::npos, text.find("g_spirvCacheCompressedSize = 0;"));
  // The program's copy: the same rows, no SPIR-V.
  std::ifstream linked_file(root / "linked.cpp");
  std::string linked((std::istreambuf_iterator<char>(linked_file)), {});
  EXPECT_NE(std::string::npos, linked.find("g_shaderCacheEntryCount = " + std::to_string(all.size()) + ";"));
  EXPECT_NE(std::string::npos, linked.find("const size_t g_spirvCacheCompressedSize = 0;\n"));
  EXPECT_NE(std::string::npos, linked.find("const uint8_t g_compressedSpirvCache[1] = {0};\n"));
  fs::remove_all(root);
}

// A table in the builder's form, and its linked copy written out by hand.
TEST(TitleShaderTable, TheLinkedCopyDropsOnlyTheSpirv) {
  // The numbers fit together as in a real table: the fourth and fifth values of a row are the
  // SPIR-V offset and size, the second row starts at 7864 where the first ends, and 7864 + 6876
  // gives the decompressed size 14740.
  const std::string table =
      "#include \"shader_cache.h\"\n"
      "ShaderCacheEntry g_shaderCacheEntries[] = {\n"
      "\t{ 0x43AB, 0, 0, 0, 7864, 0, 0x0, 0x0, { 0x0 }, { 0xF }, 0, 2, 0, 0, 0x0 },\n"
      "\t{ 0xC69E, 0, 0, 7864, 6876, 0, 0x0, 0xF, { 0x0 }, { 0x3 }, 2, 0, 0, 0, 0x0 },\n"
      "};\n"
      "ShaderVertexInput g_shaderVertexInputs[] = {\n"
      "\t{ 0, 0, 95, 38, 0, 8, 0 },\n"
      "\t{ 0, 0, 0, 0, 0, 0, 0 },\n};\n"
      "const uint8_t g_compressedSpirvCache[] = {40,181,47,253,};\n"
      "const size_t g_spirvCacheCompressedSize = 4;\n"
      "const size_t g_spirvCacheDecompressedSize = 14740;\n"
      "const size_t g_shaderCacheEntryCount = 2;\n"
      "extern const uint32_t g_shaderCacheLayout = 7;\n";
  // Differs from the input in the offset and size of both rows, the blob and its two size
  // constants. Vertex inputs, masks, entry count and layout number stay as they were, character
  // for character.
  const std::string expected =
      "#include \"shader_cache.h\"\n"
      "ShaderCacheEntry g_shaderCacheEntries[] = {\n"
      "\t{ 0x43AB, 0, 0, 0, 0, 0, 0x0, 0x0, { 0x0 }, { 0xF }, 0, 2, 0, 0, 0x0 },\n"
      "\t{ 0xC69E, 0, 0, 0, 0, 0, 0x0, 0xF, { 0x0 }, { 0x3 }, 2, 0, 0, 0, 0x0 },\n"
      "};\n"
      "ShaderVertexInput g_shaderVertexInputs[] = {\n"
      "\t{ 0, 0, 95, 38, 0, 8, 0 },\n"
      "\t{ 0, 0, 0, 0, 0, 0, 0 },\n};\n"
      "const uint8_t g_compressedSpirvCache[1] = {0};\n"
      "const size_t g_spirvCacheCompressedSize = 0;\n"
      "const size_t g_spirvCacheDecompressedSize = 0;\n"
      "const size_t g_shaderCacheEntryCount = 2;\n"
      "extern const uint32_t g_shaderCacheLayout = 7;\n";
  std::string linked, error;
  ASSERT_TRUE(morvex::norvi_tool::LinkedShaderTable(table, linked, error)) << error;
  EXPECT_EQ(expected, linked);

  // Text that is not a table in that form is refused, not half copied.
  const std::string broken[] = {
      "",
      table.substr(0, table.find("const uint8_t")),                    // no blob
      table.substr(0, table.find("};")),                               // rows never end
      "ShaderCacheEntry g_shaderCacheEntries[] = {\n\t{ 0x1, 0, 0 },\n};\n" +
          table.substr(table.find("const uint8_t")),                   // a short row
  };
  for (const std::string& text : broken) {
    // Set again for each text, so the comparison below shows that a refusal leaves the output
    // string alone.
    linked = "untouched";
    EXPECT_FALSE(morvex::norvi_tool::LinkedShaderTable(text, linked, error)) << text;
    EXPECT_EQ("untouched", linked);
  }
}

TEST(TitleShaderTable, MissingGameDataFails) {
  // The assets folder under this root is never created, so the step has no image to read.
  const fs::path root =
      fs::path(testing::TempDir()) / ("title_shader_table_missing_" + std::to_string(getpid()));
  fs::remove_all(root);
  morvex::norvi_tool::TitleShaderTableArgs args{(root / "assets").string(), (root / "dump").string(),
                                                (root / "table.cpp").string(), MORVEX_TEST_COMMON_HEADER,
                                                MORVEX_TEST_DXCOMPILER, "", ""};
  testing::internal::CaptureStderr();
  EXPECT_EQ(1, morvex::norvi_tool::BuildTitleShaderTable(args));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("shader dump: no executable module is loaded"));
  // A table left behind after a failed step could be taken for a finished one by the next build.
  EXPECT_FALSE(fs::exists(root / "table.cpp"));
  fs::remove_all(root);
}

}  // namespace
