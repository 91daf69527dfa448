// The bundled content walk and the capture file.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "main/content_install.h"

namespace {

namespace fs = std::filesystem;

// The walk over bundled content must hand over packages recognised by their first four bytes and
// not by name, and a captured image must come out as a binary PPM. Write fills a folder named
// after the running test, and Installed runs InstallPackagesIn on it with a callback that records
// relative paths instead of installing. The capture tests build a RawImage by hand and inspect
// what WritePpm returns and writes.
class DlcFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / "dlc_walk" /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const fs::path& rel, const std::string& bytes) {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel, std::ios::binary) << bytes;
  }
  std::vector<std::string> Installed() {
    std::vector<std::string> names;
    morvex::content::InstallPackagesIn(dir_, [&](const fs::path& p) {
      names.push_back(p.lexically_relative(dir_).string());
      return 0u;
    });
    // The order of a directory walk is unspecified, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path dir_;
};

TEST_F(DlcFolder, InstallsPackagesByMagicAtAnyDepth) {
  Write("a.con", "CON rest");
  Write("sub/deeper/b.dat", "LIVEpayload");
  // Four bytes are enough without any payload, while the three of short.con are not.
  Write("c", "PIRS");
  Write("short.con", "CON");
  Write("readme.txt", "just text");
  Write("lower.con", "con xxxx");
  EXPECT_EQ((std::vector<std::string>{"a.con", "c", "sub/deeper/b.dat"}), Installed());
}

TEST_F(DlcFolder, FollowsSymbolicLinks) {
  Write("../dlc_elsewhere/linked.pkg", "LIVE");
  fs::create_directory_symlink(dir_ / "../dlc_elsewhere", dir_ / "link");
  EXPECT_EQ((std::vector<std::string>{"link/linked.pkg"}), Installed());
  // The link's target lies outside dir_, and removing dir_ deletes only the link, so the target is
  // removed here.
  fs::remove_all(dir_ / "../dlc_elsewhere");
}

TEST_F(DlcFolder, NoFolderInstallsNothing) {
  fs::remove_all(dir_);
  EXPECT_TRUE(Installed().empty());
}

TEST(PackageMagic, KnowsTheThreeKinds) {
  struct Case {
    const char* magic;
    bool package;
  };
  // The fourth byte counts: "CON" needs a space there, and a zero byte is refused.
  const Case cases[] = {{"CON ", true}, {"LIVE", true}, {"PIRS", true}, {"CON\0", false},
                        {"live", false}, {"PIR ", false}, {"XEX2", false}};
  for (const Case& c : cases) EXPECT_EQ(c.package, morvex::content::IsPackageMagic(c.magic)) << c.magic;
}

TEST(CaptureFile, WritesRowsWithoutPaddingAndDropsAlpha) {
  morvex::renderer_glue::RawImage img;
  img.width = 1281;
  img.height = 2;
  // A source row takes 1281 * 4 + 12 = 5136 bytes and a written one 1281 * 3 = 3843, so leftover
  // padding or alpha would change the file's size.
  img.stride = 1281 * 4 + 12;  // padded source rows
  img.data.assign(size_t(img.stride) * img.height, 0);
  for (uint32_t y = 0; y < 2; ++y) {
    for (uint32_t x = 0; x < img.width; ++x) {
      uint8_t* p = img.data.data() + y * img.stride + x * 4;
      // The red value wraps every 256 pixels, so pixel 1280 holds 0.
      p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = 7, p[3] = 0xEE;
    }
  }
  const fs::path path = fs::path(::testing::TempDir()) / "capture.ppm";
  ASSERT_TRUE(morvex::content::WritePpm(path, img));
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string file = ss.str();
  const std::string header = "P6\n1281 2\n255\n";
  ASSERT_EQ(header.size() + 2 * 3843, file.size());
  EXPECT_EQ(header, file.substr(0, header.size()));
  // Second row, pixel 1280: red 1280 & 0xFF, green 1, blue 7.
  const size_t at = header.size() + 3843 + 1280 * 3;
  EXPECT_EQ(char(uint8_t(1280)), file[at]);
  EXPECT_EQ(1, file[at + 1]);
  EXPECT_EQ(7, file[at + 2]);
}

TEST(CaptureFile, AFileThatCannotBeOpenedIsReported) {
  morvex::renderer_glue::RawImage img;
  img.width = img.height = 1;
  img.stride = 4;
  img.data.assign(4, 0);
  EXPECT_FALSE(morvex::content::WritePpm("/nonexistent_dir/x/capture.ppm", img));
}

}  // namespace
