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

void WriteImage(const fs::path& path, uint32_t base, const std::vector<std::vector<uint8_t>>& containers) {
  rex::runtime::Image image;
  image.image_base = base;
  image.image_size = 0x40000;
  image.entry_point = base;
  uint32_t at = base + 0x1000;
  for (const auto& c : containers) {
    image.sections.push_back({at, c});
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
  ASSERT_GE(all.size(), 4u);
  // The default image holds half, a mode module the rest and one again.
  std::vector<std::vector<uint8_t>> first(all.begin(), all.begin() + all.size() / 2);
  std::vector<std::vector<uint8_t>> second(all.begin() + all.size() / 2, all.end());
  second.push_back(all[0]);
  WriteImage(root / "assets" / "default.xex", 0x82000000, first);
  WriteImage(root / "assets" / "media" / "module" / "tamsel_normal.xex", 0x88000000, second);

  morvex::norvi_tool::TitleShaderTableArgs args{(root / "assets").string(), (root / "dump").string(),
                                                (root / "table.cpp").string(), MORVEX_TEST_COMMON_HEADER,
                                                MORVEX_TEST_DXCOMPILER, (root / "vulkan_spirv.bin").string()};
  testing::internal::CaptureStdout();
  int status = morvex::norvi_tool::BuildTitleShaderTable(args);
  std::string out = testing::internal::GetCapturedStdout();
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
  fs::remove_all(root);
}

TEST(TitleShaderTable, MissingGameDataFails) {
  const fs::path root =
      fs::path(testing::TempDir()) / ("title_shader_table_missing_" + std::to_string(getpid()));
  fs::remove_all(root);
  morvex::norvi_tool::TitleShaderTableArgs args{(root / "assets").string(), (root / "dump").string(),
                                                (root / "table.cpp").string(), MORVEX_TEST_COMMON_HEADER,
                                                MORVEX_TEST_DXCOMPILER, ""};
  testing::internal::CaptureStderr();
  EXPECT_EQ(1, morvex::norvi_tool::BuildTitleShaderTable(args));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("shader dump: no executable module is loaded"));
  EXPECT_FALSE(fs::exists(root / "table.cpp"));
  fs::remove_all(root);
}

}  // namespace
