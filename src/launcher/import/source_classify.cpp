/*
 * Decides what a path holds from names on disk and from the first bytes of package files. A single
 * file is judged by its header alone, while a folder is first tested for an extracted game and
 * then searched for disc installs and DLC. Both searches run over the same depth-limited walk and
 * keep a file when its header shows the wanted content type and this title's id. The outcome is
 * gathered in one SourceInfo, and nothing is remembered between calls.
 */
#include "launcher/import/source_classify.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "launcher/import/import_text.h"
#include "util/byte_order.h"

namespace morvex::launcher {
namespace fs = std::filesystem;

namespace {

constexpr int kMaxWalkDepth = 3;

// The format must take exactly one unsigned value. Output beyond 15 characters would be cut;
// "0x%x" needs at most 10.
std::string Hex(const char* format, uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), format, static_cast<unsigned>(value));
  return text;
}

}  // namespace

bool ReadXContentHeader(const fs::path& path, uint32_t& content_type, uint32_t& title_id) {
  if (!IsRegularFile(path)) return false;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  uint8_t header[kXContentHeaderReadBytes];
  // Stays 0 when the seek fails, so the length check below rejects that case too.
  size_t got = 0;
  if (fseeko(file, 0, SEEK_SET) == 0) got = std::fread(header, 1, sizeof(header), file);
  std::fclose(file);
  // 0x364 is the end of the title id (0x360 plus 4 bytes). A file of 900 bytes therefore passes,
  // although the buffer asks for 1024, and nothing past the title id is used.
  if (got < kXContentMinHeaderBytes) return false;
  if (std::memcmp(header, "LIVE", 4) != 0 && std::memcmp(header, "CON ", 4) != 0 &&
      std::memcmp(header, "PIRS", 4) != 0) {
    return false;
  }
  content_type = morvex::util::LoadBE32(header + kXContentContentTypeOffset);
  title_id = morvex::util::LoadBE32(header + kXContentTitleIdOffset);
  return true;
}

bool IsLooseDump(const fs::path& path) {
  return IsDirectory(path) && IsRegularFile(path / "default.xex") && IsDirectory(path / "media");
}

void Walk(const fs::path& folder, int depth, const WalkVisitor& visitor) {
  if (depth > kMaxWalkDepth) return;
  // The listing is completed before any visit because the visitor is given all subfolders of the
  // file's folder; FindGodInstalls looks for a sibling folder there, whatever order the listing
  // had.
  std::vector<fs::path> subfolders;
  std::vector<fs::path> files;
  std::error_code ec;
  // A listing that fails part-way treats the rest of the folder as empty.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& entry = it->path();
    if (IsDirectory(entry)) {
      subfolders.push_back(entry);
    } else if (IsRegularFile(entry)) {
      files.push_back(entry);
    }
  }
  // A folder's own files come before anything deeper in it, which fixes the order of the search
  // results.
  for (const fs::path& file : files) visitor(file, subfolders);
  for (const fs::path& sub : subfolders) Walk(sub, depth + 1, visitor);
}

std::vector<fs::path> FindDlcPackages(const fs::path& folder) {
  std::vector<fs::path> found;
  Walk(folder, 0, [&](const fs::path& file, const std::vector<fs::path>&) {
    uint32_t content_type = 0;
    uint32_t title_id = 0;
    if (ReadXContentHeader(file, content_type, title_id) && content_type == kContentTypeDlc &&
        title_id == kTitleId) {
      found.push_back(file);
    }
  });
  return found;
}

std::vector<fs::path> FindGodInstalls(const fs::path& folder) {
  std::vector<fs::path> found;
  Walk(folder, 0, [&](const fs::path& file, const std::vector<fs::path>& subfolders) {
    // An install is a header file with a folder of the same name plus ".data" beside it: "AB12"
    // needs "AB12.data". The name test comes first, so files without such a folder are never
    // opened.
    fs::path data_folder = file.parent_path();
    data_folder /= file.filename().native() + ".data";
    if (std::find(subfolders.begin(), subfolders.end(), data_folder) == subfolders.end()) return;
    uint32_t content_type = 0;
    uint32_t title_id = 0;
    if (ReadXContentHeader(file, content_type, title_id) &&
        content_type == kContentTypeDiscInstall && title_id == kTitleId) {
      found.push_back(file);
    }
  });
  return found;
}

SourceInfo ClassifySource(const fs::path& path) {
  SourceInfo info;
  if (IsRegularFile(path)) {
    uint32_t content_type = 0;
    uint32_t title_id = 0;
    // Any file without a readable package header is taken as a disc image; its contents are not
    // examined further here.
    if (!ReadXContentHeader(path, content_type, title_id)) {
      info.kind = SourceKind::DiscImage;
      info.disc_image = path;
    } else if (title_id != kTitleId) {
      info.kind = SourceKind::OtherTitle;
      info.message = NameText(path) + " is an Xbox 360 package, but for title " +
                     Hex("%08X", title_id) + ", not this game (" + "51D20E3A).";
    } else if (content_type == kContentTypeDlc) {
      info.kind = SourceKind::DlcOnly;
      info.dlc.push_back(path);
    } else if (content_type == kContentTypeDiscInstall) {
      info.kind = SourceKind::ConsoleInstall;
      info.console_install = path;
    } else {
      info.kind = SourceKind::UnsupportedPackage;
      info.message = NameText(path) + ": unsupported package type " + Hex("0x%x", content_type) +
                     " (expected a disc install or DLC).";
    }
    return info;
  }
  if (!IsDirectory(path)) {
    info.message = "Not found: " + PathText(path);
    return info;
  }
  // An extracted game takes precedence over installs deeper in the same folder, but DLC below it
  // is still collected.
  if (IsLooseDump(path)) {
    info.kind = SourceKind::GameFolder;
    info.game_folder = path;
    info.dlc = FindDlcPackages(path);
    return info;
  }
  const std::vector<fs::path> installs = FindGodInstalls(path);
  info.dlc = FindDlcPackages(path);
  // A disc install decides the kind even when DLC was found as well; the DLC list stays filled.
  // With neither, kind keeps its default None and the message gives the reason.
  if (!installs.empty()) {
    info.kind = SourceKind::ConsoleInstall;
    info.console_install = installs.front();
    if (installs.size() >= 2) {
      info.message = std::to_string(installs.size()) + " disc installs found; using " +
                     PathText(installs.front());
    }
  } else if (!info.dlc.empty()) {
    info.kind = SourceKind::DlcOnly;
  } else {
    info.message = "No game or DLC for this game found under " + PathText(path) +
                   ". Expected a disc .iso, the console's Content layout (a 00007000 folder, the "
                   "installed disc, and/or a 00000002 folder, the DLC packages), or an "
                   "already-extracted game folder with default.xex and media at its top.";
  }
  return info;
}

}  // namespace morvex::launcher
