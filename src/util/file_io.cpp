/*
 * Reads a whole file into a string, and replaces a file by writing a sibling temporary and
 * renaming it over the target. Both functions answer with a status and fill the optional message
 * only on failure. They share no state, so callers decide the order of reads and writes.
 */
#include "util/file_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace morvex::util {

std::filesystem::path TempPathFor(const std::filesystem::path& path) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  return tmp;
}

ReadStatus ReadWholeFile(const std::filesystem::path& path, std::string& bytes,
                         std::string* error) {
  bytes.clear();
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  // Other lookup errors fall through to fopen, whose errno supplies the message.
  if (st.type() == std::filesystem::file_type::not_found) return ReadStatus::kMissing;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    if (error) *error = std::strerror(errno);
    return ReadStatus::kUnreadable;
  }
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) bytes.append(buf, n);
  bool failed = std::ferror(f) != 0;
  // Saved before fclose, which may change errno.
  int saved = errno;
  std::fclose(f);
  if (failed) {
    if (error) *error = std::strerror(saved);
    bytes.clear();
    return ReadStatus::kUnreadable;
  }
  return ReadStatus::kOk;
}

ReplaceStatus ReplaceFileContents(const std::filesystem::path& path, std::string_view bytes,
                                  std::string* error) {
  const std::filesystem::path tmp = TempPathFor(path);
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) {
    if (error) *error = std::strerror(errno);
    return ReplaceStatus::kOpenFailed;
  }
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // The call stands before "&& ok" so it runs even after a short write; likewise fclose, which
  // must release the stream.
  ok = std::fflush(f) == 0 && ok;
  int saved = errno;
  ok = std::fclose(f) == 0 && ok;
  if (!ok) {
    if (error) *error = std::strerror(saved ? saved : errno);
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    return ReplaceStatus::kWriteFailed;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    if (error) *error = ec.message();
    // The complete temporary file stays behind here.
    return ReplaceStatus::kRenameFailed;
  }
  return ReplaceStatus::kOk;
}

}  // namespace morvex::util
