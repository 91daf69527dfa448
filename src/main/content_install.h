// Start-up services: the frame capture thread and the install of the
// downloadable content found beside the executable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "main/renderer_glue.h"

namespace rex::system::xam {
class ContentManager;
}

namespace morvex::content {

// True for the first four bytes of a content package: "CON ", "LIVE", "PIRS".
bool IsPackageMagic(const char magic[4]);

// Installs every package under `folder` (any depth, symbolic links
// followed, only the magic counts) through `install`, which answers the
// result code; logs one line per package. The walk ends at its first
// error. Nothing happens when the folder does not exist.
using InstallFn = std::function<uint32_t(const std::filesystem::path&)>;
void InstallPackagesIn(const std::filesystem::path& folder, const InstallFn& install);

// The capture file: binary PPM of the image's red, green and blue. False
// when the file cannot be opened or written.
bool WritePpm(const std::filesystem::path& path, const renderer_glue::RawImage& image);

}  // namespace morvex::content
