// The test title's image file: round trip and the checks on bad files.
#include <gtest/gtest.h>

#include "rex/runtime/image_file.h"

namespace {

using rex::runtime::Image;

// Builds a small two-section image, serialises it with WriteImageFile and hands the bytes to
// ParseImageFile. One test expects the same fields back. The other damages a fresh copy of the
// good bytes for each case and expects a refusal with the matching message.
Image SampleImage() {
  Image img;
  img.image_base = 0x82000000;
  img.image_size = 0x10000;
  img.entry_point = 0x82000100;
  img.sections.push_back({0x82000000, {1, 2, 3, 4}});
  // Two bytes at 0x8200FFFE end at 0x82010000, exactly base plus size, so the round trip covers a
  // section that touches the end of the image.
  img.sections.push_back({0x8200FFFE, {5, 6}});
  return img;
}

// Stores v high byte first, the order the file uses. The caller must keep at + 3 inside f, since
// nothing here checks it.
void Put32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
  f[at] = uint8_t(v >> 24), f[at + 1] = uint8_t(v >> 16), f[at + 2] = uint8_t(v >> 8), f[at + 3] = uint8_t(v);
}

TEST(ImageFile, RoundTrips) {
  const Image in = SampleImage();
  Image out;
  std::string error;
  ASSERT_TRUE(rex::runtime::ParseImageFile(rex::runtime::WriteImageFile(in), &out, &error)) << error;
  EXPECT_EQ(in.image_base, out.image_base);
  EXPECT_EQ(in.image_size, out.image_size);
  EXPECT_EQ(in.entry_point, out.entry_point);
  ASSERT_EQ(2u, out.sections.size());
  EXPECT_EQ(in.sections[1].address, out.sections[1].address);
  EXPECT_EQ(in.sections[1].bytes, out.sections[1].bytes);
}

TEST(ImageFile, RefusesBrokenFiles) {
  const std::vector<uint8_t> good = rex::runtime::WriteImageFile(SampleImage());
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    const char* reason;
  };
  // Each row breaks one thing. 0x17 bytes is one less than the 0x18-byte header, and an entry
  // point of 0x82010000 is the first address past the image, so the upper bound is exclusive.
  const Case cases[] = {
      {"short", [](std::vector<uint8_t>& f) { f.resize(0x17); }, "shorter than its header"},
      {"magic", [](std::vector<uint8_t>& f) { f[0] = 'X'; }, "not an MVXI image"},
      {"version", [](std::vector<uint8_t>& f) { Put32(f, 4, 2); }, "unknown version"},
      {"entry", [](std::vector<uint8_t>& f) { Put32(f, 16, 0x82010000); }, "entry point outside"},
      {"size 0", [](std::vector<uint8_t>& f) { Put32(f, 12, 0); }, "bad image range"},
      {"table", [](std::vector<uint8_t>& f) { Put32(f, 20, 1000); }, "section table runs past"},
      {"section past image", [](std::vector<uint8_t>& f) { Put32(f, 0x18 + 12, 0x8200FFFF); }, "outside the image"},
      {"section past file", [](std::vector<uint8_t>& f) { Put32(f, 0x18 + 8, 0xFFFFFFF0); }, "past the end of the file"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> f = good;
    c.damage(f);
    Image out;
    std::string error;
    EXPECT_FALSE(rex::runtime::ParseImageFile(f, &out, &error)) << c.what;
    // Matching the phrase proves that the intended check refused the file and not an earlier one.
    EXPECT_NE(std::string::npos, error.find(c.reason)) << c.what << ": " << error;
  }
}

}  // namespace
