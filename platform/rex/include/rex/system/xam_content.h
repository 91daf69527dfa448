// Stand-in for the recompilation kit's content manager (installed
// downloadable content).
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace rex::system::xam {

// Result codes of InstallContent (the guest's Win32 error numbers).
inline constexpr uint32_t X_ERROR_SUCCESS = 0x00000000;
inline constexpr uint32_t X_ERROR_FILE_NOT_FOUND = 0x00000002;
inline constexpr uint32_t X_ERROR_INVALID_DATA = 0x0000000D;
inline constexpr uint32_t X_ERROR_ALREADY_EXISTS = 0x000000B7;

class ContentManager {
 public:
  struct Package {
    std::filesystem::path path;
    std::string magic;     // "CON ", "LIVE" or "PIRS"
    uint64_t size = 0;     // bytes of the package file
  };

  // Makes the package visible to the title as installed content. The
  // package stays where it is; the manager remembers it for this run.
  // Not a package (fewer than 4 bytes or another magic): invalid data;
  // unreadable: file not found; the same file again: already exists.
  uint32_t InstallContent(const std::filesystem::path& package_path);

  // What was installed, in order. Any thread.
  std::vector<Package> installed() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Package> installed_;  // guarded by mutex_
};

}  // namespace rex::system::xam
