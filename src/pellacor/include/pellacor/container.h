// Xenos shader container as the translator reads it: byte offsets of every field, and a bounds-checked big-endian
// reader over the container's real extent.
//
// The extent is the container size the caller found (for the shader cache
// builder: virtual size + physical size, as its scan checked against the
// file). Every offset and count read from the container is checked against
// that extent and nothing else: no guessed format limits, so a real shader
// is never rejected for being large. The first read that falls outside
// records a message; the translator then discards its output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pellacor {

// Container words (big-endian), from the container start.
namespace container {
inline constexpr size_t kFlags = 0;             // bit 0 set: vertex shader
inline constexpr size_t kVirtualSize = 4;       // physical data starts here
inline constexpr size_t kPhysicalSize = 8;
inline constexpr size_t kConstantTable = 16;    // offset, 0 = none
inline constexpr size_t kDefinitionTable = 20;  // offset, 0 = none
inline constexpr size_t kShaderHeader = 24;     // offset
inline constexpr size_t kMinimumSize = 28;      // through the header offset word
}  // namespace container

// Shader header words, from the header offset.
namespace shader_header {
inline constexpr size_t kMicrocodeOffset = 0;   // within the physical data
inline constexpr size_t kMicrocodeSize = 4;     // bytes
inline constexpr size_t kParameterGen = 12;     // pixel: bits 1-2 on, bits 8-15 register
inline constexpr size_t kInterpolatorInfo = 20; // count = bits 5-9
inline constexpr size_t kPrecedingWords = 24;   // vertex: words before the elements
inline constexpr size_t kCountOrOutputs = 28;   // vertex: element count; pixel: output word
inline constexpr size_t kPixelInterpolators = 32;
// Vertex: the preceding words, then the vertex element words, then the
// interpolator words, one array of words from here, in that order: the
// interpolator words sit right after the last element word.
inline constexpr size_t kVertexArray = 36;
}  // namespace shader_header

// Constant table, from the constant table offset. The table
// proper starts 4 bytes in; names and the entry array are offsets from it.
namespace constant_table {
inline constexpr size_t kTableProper = 4;
inline constexpr size_t kEntryCount = 16;   // from the constant table offset
inline constexpr size_t kEntryOffset = 20;  // from the constant table offset
// Entry stride: 20 bytes, the D3DX constant-info record {name u32,
// register set u16, register index u16, register count u16, reserved u16,
// type info u32, default value u32}; the translator reads the first 10.
inline constexpr size_t kEntryStride = 20;
}  // namespace constant_table

// Definition table: definitions start 20 bytes in.
namespace definition_table {
inline constexpr size_t kFirstDefinition = 20;
inline constexpr size_t kFloatEntrySize = 8;
}  // namespace definition_table

// Bounds-checked reads of big-endian data. Reads outside [0, extent) return
// 0 and record the first failure as a message naming what was read.
class ContainerReader {
 public:
  ContainerReader(const uint8_t* data, size_t extent) : data_(data), extent_(extent) {}

  size_t extent() const { return extent_; }
  const uint8_t* data() const { return data_; }
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // True when [offset, offset + size) lies inside the container; otherwise
  // records "<what> at byte <offset> (<size> bytes) lies outside the
  // container's <extent> bytes" and answers false.
  bool check(uint64_t offset, uint64_t size, std::string_view what);

  uint32_t u32(uint64_t offset, std::string_view what);
  uint16_t u16(uint64_t offset, std::string_view what);
  // A zero-terminated string that must end inside the container.
  std::string_view cstring(uint64_t offset, std::string_view what);

  // Records a failure that is not a range (an unknown code and the like).
  void fail(std::string message);

 private:
  const uint8_t* data_;
  size_t extent_;
  std::string error_;
};

}  // namespace pellacor
