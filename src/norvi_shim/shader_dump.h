// The shader dump tool run: after the runtime has loaded the title's default
// image, collects the Xenos shader containers of that image and of the
// eight mode modules into a folder, one file per distinct container, with
// manifest.csv. The application shell calls it, logs the result and ends
// the program like a normal exit.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "norvi_shim/shader_dump_scan.h"

namespace morvex::norvi_tool {

// The mode modules in the order they are scanned.
inline constexpr std::array<const char*, 8> kCores = {
    "vesk_normal", "vesk_abnormal", "mirt_normal", "mirt_abnormal",
    "dulan_normal", "dulan_abnormal", "tamsel_normal", "tamsel_abnormal"};
inline constexpr uint32_t kDefaultImageBase = 0x82000000;
inline constexpr uint32_t kModuleImageBase = 0x88000000;

// A module's mapped image as the runtime exposes it.
struct MappedImage {
  const uint8_t* host = nullptr;  // host address of the guest base; null: not mapped
  uint32_t base = 0;
  uint32_t size = 0;
};

// What the dump needs of the kit's runtime (its kernel state, memory and
// module calls); an adapter over rex::Runtime provides it in the program.
class DumpImageSource {
 public:
  virtual ~DumpImageSource() = default;
  virtual bool HasKernelStateAndMemory() = 0;
  // False when no executable module (or no image object) is loaded.
  virtual bool ExecutableImage(MappedImage& image) = 0;
  // Loads "game:\media\Module\<name>.xex"; false when it could not be
  // loaded. A loaded module is unloaded (and released) by UnloadModule.
  virtual bool LoadModule(const std::string& guest_path, MappedImage& image) = 0;
  virtual void UnloadModule() = 0;
};

// The whole run. True when everything was written and the default image
// held at least one container; false with `error` otherwise (the result may
// be partly filled). Notes and the summary are logged through `log`.
bool DumpShaders(DumpImageSource& source, const std::filesystem::path& folder, DumpResult& result,
                 std::string& error, const Dump::LogFn& log);

}  // namespace morvex::norvi_tool
