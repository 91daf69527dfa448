// Shared by the import fuzz targets: a scratch folder that must hold all
// writes, and a disc image built around fuzz bytes.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "fixtures/image_layout.h"

namespace morvex::launcher::fuzz {
namespace fs = std::filesystem;

// scratch/a/out is where extraction goes; a name that climbed out of it
// would land in scratch/a or scratch.
class Scratch {
 public:
  Scratch() {
    std::error_code ec;
    const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm")
                                                            : fs::temp_directory_path();
    std::string pattern = (base / "morvex_fuzz_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    out_ = root_ / "a" / "out";
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  const fs::path& out() const { return out_; }

  // Empties the scratch folder for the next input.
  void Reset() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_, ec)) fs::remove_all(e.path(), ec);
    fs::create_directories(out_, ec);
  }

  // Aborts when anything other than `allowed` (names directly in the
  // scratch root) and the path down to out/ exists.
  void CheckContained(std::initializer_list<const char*> allowed = {}) const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_, ec)) {
      const std::string name = e.path().filename().string();
      bool ok = name == "a";
      for (const char* a : allowed) ok = ok || name == a;
      if (!ok) Escaped(e.path());
    }
    for (const auto& e : fs::directory_iterator(root_ / "a", ec)) {
      if (e.path().filename() != "out") Escaped(e.path());
    }
  }

 private:
  [[noreturn]] static void Escaped(const fs::path& p) {
    std::fprintf(stderr, "write outside the target folder: %s\n", p.c_str());
    std::abort();
  }
  fs::path root_;
  fs::path out_;
};

inline uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// A bare volume: the descriptor (magic at both ends) with the root table's
// sector and size from the first 8 bytes, the rest of the bytes from
// sector 33 on, where tables and file data go.
inline testing::ImageLayout StructuredImage(const uint8_t* data, size_t size) {
  testing::ImageLayout layout;
  std::string descriptor(2048, '\0');
  std::memcpy(descriptor.data(), "MICROSOFT*XBOX*MEDIA", 20);
  std::memcpy(descriptor.data() + 2028, "MICROSOFT*XBOX*MEDIA", 20);
  if (size >= 8) std::memcpy(descriptor.data() + 20, data, 8);
  layout.Put(0x10000, descriptor);
  if (size > 8) {
    layout.Put(33 * 2048, std::string(reinterpret_cast<const char*>(data) + 8, size - 8));
  }
  return layout;
}

}  // namespace morvex::launcher::fuzz
