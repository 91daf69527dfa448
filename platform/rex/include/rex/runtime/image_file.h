// Stand-in for the recompilation kit's image loader: the simple image file
// of the test title (in place of a real executable image).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rex::runtime {

// File layout, all fields big-endian:
// 0x00 magic "MVXI", 0x04 version (1), 0x08 image_base, 0x0C image_size,
// 0x10 entry_point, 0x14 section_count, 0x18 sections (12 bytes each:
// guest address, byte count, file offset), then the section bytes.
struct ImageFileHeader {
  char magic[4];
  uint32_t version;
  uint32_t image_base;
  uint32_t image_size;
  uint32_t entry_point;
  uint32_t section_count;
};
static_assert(sizeof(ImageFileHeader) == 0x18);

struct ImageFileSection {
  uint32_t address;
  uint32_t size;
  uint32_t file_offset;
};
static_assert(sizeof(ImageFileSection) == 12);

inline constexpr char kImageMagic[4] = {'M', 'V', 'X', 'I'};
inline constexpr uint32_t kImageVersion = 1;

struct ImageSection {
  uint32_t address = 0;
  std::vector<uint8_t> bytes;
};

struct Image {
  uint32_t image_base = 0;
  uint32_t image_size = 0;
  uint32_t entry_point = 0;
  std::vector<ImageSection> sections;
};

// Serialises an image (build tool and tests).
std::vector<uint8_t> WriteImageFile(const Image& image);
// Parses and checks a file: every section inside the image, the entry
// point inside it too. False with a reason in `error`.
bool ParseImageFile(const std::vector<uint8_t>& file, Image* out, std::string* error);

}  // namespace rex::runtime
