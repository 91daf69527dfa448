// What the path the player gave holds: disc image, console disc install,
// extracted game folder, downloadable content, or nothing usable and why.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace morvex::launcher {

inline constexpr uint32_t kTitleId = 0x51D20E3A;
inline constexpr uint32_t kContentTypeDlc = 2;
inline constexpr uint32_t kContentTypeDiscInstall = 0x7000;

// XContent package header: the identifying fields (big-endian).
//   0x000  4 bytes  magic "CON ", "LIVE" or "PIRS"
//   0x344  u32      content type (2 DLC, 0x7000 console disc install)
//   0x360  u32      title id
// A header counts only when its first 868 bytes (0x364) can be read.
inline constexpr size_t kXContentContentTypeOffset = 0x344;
inline constexpr size_t kXContentTitleIdOffset = 0x360;
inline constexpr size_t kXContentMinHeaderBytes = 0x364;
inline constexpr size_t kXContentHeaderReadBytes = 1024;

enum class SourceKind : int32_t {
  None = 0,                // nothing usable; `message` says why
  DiscImage = 1,           // a file that is not an XContent package
  ConsoleInstall = 2,      // a console disc install of the title
  GameFolder = 3,          // an extracted game folder
  DlcOnly = 4,             // DLC packages of the title and no game
  OtherTitle = 5,          // an XContent package of another title
  UnsupportedPackage = 6,  // a package of the title of another content type
};

// Paths are kept as given or as the folder listing formed them.
struct SourceInfo {
  SourceKind kind = SourceKind::None;
  std::filesystem::path console_install;  // the install's header file
  std::filesystem::path disc_image;
  std::filesystem::path game_folder;
  std::vector<std::filesystem::path> dlc;  // the title's DLC packages, in search order
  // The reason for kinds None, OtherTitle and UnsupportedPackage; a note when
  // several console disc installs were found; empty otherwise.
  std::string message;
};

// Reads only; never throws for a missing, unreadable or odd path. Safe to
// call from any thread.
SourceInfo ClassifySource(const std::filesystem::path& path);

// A folder holding a regular file "default.xex" and a folder "media".
bool IsLooseDump(const std::filesystem::path& path);

// On true both outputs hold the header's fields; on false they are untouched.
bool ReadXContentHeader(const std::filesystem::path& path, uint32_t& content_type,
                        uint32_t& title_id);

// The title's DLC packages / console disc install headers found within
// three folder levels below `folder`, in visiting order.
std::vector<std::filesystem::path> FindDlcPackages(const std::filesystem::path& folder);
std::vector<std::filesystem::path> FindGodInstalls(const std::filesystem::path& folder);

// Calls the visitor for each regular file of `folder` (with that folder's
// subfolders), then walks the subfolders in listing order; folders deeper
// than depth 3 are never opened. The start folder has depth 0.
using WalkVisitor = std::function<void(const std::filesystem::path& file,
                                       const std::vector<std::filesystem::path>& subfolders)>;
void Walk(const std::filesystem::path& folder, int depth, const WalkVisitor& visitor);

}  // namespace morvex::launcher
