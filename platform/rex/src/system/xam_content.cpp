// Stand-in for the recompilation kit's content manager.
#include "rex/system/xam_content.h"

#include <cstring>
#include <fstream>

namespace rex::system::xam {

// Keeps a list of content packages without copying or unpacking them. InstallContent accepts a
// file by its first four bytes, and stores the canonical path so that two spellings of one path
// count as the same package. The list is guarded by a mutex, and installed() returns a copy.
uint32_t ContentManager::InstallContent(const std::filesystem::path& package_path) {
  std::ifstream in(package_path, std::ios::binary);
  if (!in) return X_ERROR_FILE_NOT_FOUND;
  char magic[4];
  // A file shorter than four bytes fails here.
  if (!in.read(magic, 4)) return X_ERROR_INVALID_DATA;
  std::string m(magic, 4);
  if (m != "CON " && m != "LIVE" && m != "PIRS") return X_ERROR_INVALID_DATA;
  std::error_code ec;
  // The error_code forms report trouble through ec instead of throwing.
  const uint64_t size = std::filesystem::file_size(package_path, ec);
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(package_path, ec);
  std::lock_guard lock(mutex_);
  for (const auto& p : installed_) {
    if (p.path == canonical) return X_ERROR_ALREADY_EXISTS;
  }
  installed_.push_back({canonical, m, size});
  return X_ERROR_SUCCESS;
}

std::vector<ContentManager::Package> ContentManager::installed() const {
  std::lock_guard lock(mutex_);
  return installed_;
}

}  // namespace rex::system::xam
