// Stand-in for the recompilation kit's image loader (the test title's file).
#include "rex/runtime/image_file.h"

#include <cstring>

namespace rex::runtime {
namespace {
// Writes and reads a container for a guest image: a header, a section table and then the section
// bytes, with each number stored as 32 bits, high byte first. WriteImageFile builds it with Put32.
// ParseImageFile decodes it with Get32, checks each range before using it, and assigns the result
// only after the last section has passed, so a failed parse leaves the caller's Image alone.
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
uint32_t Get32(const uint8_t* p) {
  // Each byte is widened to unsigned before the shift, since 0x82 shifted by 24 would not fit a
  // signed int. The bytes 82 00 01 00 give 0x82000100.
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
}  // namespace

std::vector<uint8_t> WriteImageFile(const Image& image) {
  std::vector<uint8_t> out(kImageMagic, kImageMagic + 4);
  Put32(out, kImageVersion);
  Put32(out, image.image_base);
  Put32(out, image.image_size);
  Put32(out, image.entry_point);
  Put32(out, static_cast<uint32_t>(image.sections.size()));
  // Offsets count from the start of the file. The header written above takes 24 bytes and each
  // table entry 12, so with two sections the data starts at 48.
  uint32_t offset = static_cast<uint32_t>(sizeof(ImageFileHeader) +
                                          image.sections.size() * sizeof(ImageFileSection));
  for (const auto& s : image.sections) {
    Put32(out, s.address);
    Put32(out, static_cast<uint32_t>(s.bytes.size()));
    Put32(out, offset);
    offset += static_cast<uint32_t>(s.bytes.size());
  }
  // Must follow the order of the table loop, because the offsets were added up in that order.
  for (const auto& s : image.sections) out.insert(out.end(), s.bytes.begin(), s.bytes.end());
  return out;
}

bool ParseImageFile(const std::vector<uint8_t>& file, Image* out, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (file.size() < sizeof(ImageFileHeader)) return fail("image file: shorter than its header");
  if (std::memcmp(file.data(), kImageMagic, 4) != 0) return fail("image file: not an MVXI image");
  const uint8_t* p = file.data();
  if (Get32(p + 4) != kImageVersion) return fail("image file: unknown version");
  Image img;
  img.image_base = Get32(p + 8);
  img.image_size = Get32(p + 12);
  img.entry_point = Get32(p + 16);
  const uint32_t count = Get32(p + 20);
  const uint64_t image_end = uint64_t(img.image_base) + img.image_size;
  // The end may be exactly 4 GiB, which only the 64-bit sum can express.
  if (img.image_size == 0 || image_end > 0x100000000ull) return fail("image file: bad image range");
  if (img.entry_point < img.image_base || img.entry_point >= image_end)
    return fail("image file: entry point outside the image");
  const uint64_t table_end = sizeof(ImageFileHeader) + uint64_t(count) * sizeof(ImageFileSection);
  // Checked before the loop, which reads count entries without testing the file size again.
  if (table_end > file.size()) return fail("image file: section table runs past the end");
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* s = p + sizeof(ImageFileHeader) + i * sizeof(ImageFileSection);
    const uint32_t addr = Get32(s), size = Get32(s + 4), off = Get32(s + 8);
    // In 64 bits an offset of 0xFFFFFFF0 with size 0x20 gives 0x100000010 and fails; in 32 bits it
    // would wrap to 0x10 and pass.
    if (uint64_t(off) + size > file.size())
      return fail("image file: section " + std::to_string(i) + " runs past the end of the file");
    if (addr < img.image_base || uint64_t(addr) + size > image_end)
      return fail("image file: section " + std::to_string(i) + " lies outside the image");
    img.sections.push_back({addr, std::vector<uint8_t>(p + off, p + off + size)});
  }
  *out = std::move(img);
  return true;
}

}  // namespace rex::runtime
