// The shader dump tool run over the runtime's images.
#include "norvi_shim/shader_dump.h"

#include <system_error>

#include <fmt/format.h>

namespace morvex::norvi_tool {

// Runs one dump from start to end: prepares the folder, scans the default image, then loads, scans
// and unloads each mode module in turn, and finally writes the manifest. One Dump object gathers
// the results of all images, so a shader that occurs in several gets one file but a manifest row
// per occurrence. A module that cannot be loaded only leaves a note, while a missing default image
// ends the run before any scan.
bool DumpShaders(DumpImageSource& source, const std::filesystem::path& folder, DumpResult& result,
                 std::string& error, const Dump::LogFn& log) {
  result = DumpResult{};
  error.clear();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    error = fmt::format("cannot create {}: {}", folder.string(), ec.message());
    return false;
  }
  if (!source.HasKernelStateAndMemory()) {
    error = "the runtime has no kernel state / memory";
    return false;
  }
  MappedImage image;
  if (!source.ExecutableImage(image)) {
    error = "no executable module is loaded";
    return false;
  }
  if (image.size == 0 || image.host == nullptr) {
    error = "the entrypoint image is not mapped";
    return false;
  }
  Dump dump(folder, result, log);
  // Only remembered here: the modules are still dumped and the manifest written before an empty
  // default image fails the run.
  const bool default_empty = dump.Scan("default", image.host, image.size, image.base, kDefaultImageBase) == 0;

  for (const char* name : kCores) {
    const std::string path = fmt::format("game:\\media\\Module\\{}.xex", name);
    MappedImage module;
    if (!source.LoadModule(path, module)) {
      dump.Note(fmt::format("{}: could not load {}", name, path));
      continue;
    }
    if (module.base == 0 || module.size == 0 || module.host == nullptr) {
      dump.Note(fmt::format("{}: loaded but its image is not mapped", name));
    } else {
      dump.Scan(name, module.host, module.size, module.base, kModuleImageBase);
    }
    // Also needed when the image was not mapped, because the load itself succeeded.
    source.UnloadModule();
  }

  if (!dump.Finish(error)) return false;
  dump.NoteStaleFiles();
  if (log) {
    log(fmt::format("shader dump: {} unique shaders from {} occurrences, {} rejected candidate(s) -> {}",
                    result.unique_shaders, result.occurrences, result.rejected, folder.string()));
  }
  if (default_empty) {
    error = "the entrypoint image contains no shader containers";
    return false;
  }
  return true;
}

}  // namespace morvex::norvi_tool
