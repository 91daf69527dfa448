// Small helpers the import's texts and file tests share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace morvex::launcher {

// A path as UTF-8 text (the native bytes on the platforms we build for).
std::string PathText(const std::filesystem::path& path);
// The last element of a path as UTF-8 text.
std::string NameText(const std::filesystem::path& path);

// Decimal digits with "," before every third digit from the right:
// 999, 1,000, 1,234,567.
std::string Grouped(uint64_t value);

// Type tests that follow symbolic links; an error makes the test false.
bool IsRegularFile(const std::filesystem::path& path);
bool IsDirectory(const std::filesystem::path& path);

// Reads of byte widths util/byte_order.h has no load for: a 24-bit
// big-endian count and little-endian words.
inline uint32_t ReadBe24(const uint8_t* p) {
  return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}
inline uint16_t ReadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t ReadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

}  // namespace morvex::launcher
