// The shader dump's working state: scanning mapped images for Xenos shader
// containers, the files it writes and the manifest. Knows nothing of the
// runtime; shader_dump.h drives it over the title's images.
//
// Threads: one Dump per run, used by one thread.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace morvex::norvi_tool {

struct DumpResult {
  uint64_t occurrences = 0;  // containers accepted over all images, duplicates included
  uint64_t unique_shaders = 0;  // distinct containers
  uint64_t rejected = 0;     // candidates rejected
  std::vector<std::string> notes;
};

struct ManifestRow {
  std::string name;  // file name without extension
  std::string type;  // "vs" or "ps"
  uint32_t virtual_size = 0;
  uint32_t physical_size = 0;
  std::string source;  // "<image>_image.bin"
  std::string asset;   // guest address, "0x%08x"
  auto operator<=>(const ManifestRow&) const = default;
};

// Container words the checks read (big-endian, from the container start).
namespace dump_layout {
inline constexpr size_t kFlags = 3;          // bit 0: vertex shader
inline constexpr size_t kVirtualSize = 4;
inline constexpr size_t kPhysicalSize = 8;
inline constexpr size_t kConstantTable = 16;
inline constexpr size_t kDefinitionTable = 20;
inline constexpr size_t kShaderHeader = 24;  // -> {physical offset, microcode size}
inline constexpr size_t kZeroWord1 = 28;
inline constexpr size_t kZeroWord2 = 32;
inline constexpr size_t kHeaderSize = 36;
inline constexpr uint32_t kMaxVirtualSize = 65535;
inline constexpr uint32_t kMaxPhysicalSize = 0xFFFFF;
}  // namespace dump_layout

class Dump {
 public:
  using LogFn = std::function<void(const std::string&)>;
  // `log` receives what Note logs (the caller logs it in "core").
  Dump(std::filesystem::path folder, DumpResult& result, LogFn log);

  // Scans one mapped image and writes its new containers; answers the
  // number accepted (duplicates included).
  size_t Scan(const char* image_name, const uint8_t* bytes, size_t size, uint32_t base, uint32_t expected_base);

  // Logs "shader dump: <text>" and keeps the text in the result's notes.
  void Note(std::string text);

  // Sorted rows to manifest.csv, then the totals; false with `error` when
  // a shader file or the manifest could not be written.
  bool Finish(std::string& error);
  // Notes files in the folder that look like shader files but are not of this run.
  void NoteStaleFiles();

  const std::vector<ManifestRow>& rows() const { return rows_; }
  const std::string& write_error() const { return write_error_; }

 private:
  struct Rejection {
    size_t offset;
    std::string reason;
    auto operator<=>(const Rejection&) const = default;
  };
  uint32_t ImageBase(const char* name, const uint8_t* bytes, size_t size, uint32_t base, uint32_t expected);

  std::filesystem::path folder_;
  std::map<std::string, std::vector<uint8_t>> containers_;
  std::vector<ManifestRow> rows_;
  DumpResult& result_;
  std::string write_error_;
  LogFn log_;
};

}  // namespace morvex::norvi_tool
