// Stand-in for the recompilation kit's mode-module loader: opens a module's
// host library, checks its image information and fills its indirect-call
// table in guest memory.
//
// Threads: call from one thread at a time (the thread that loads the title's
// modules). The loaded library is never closed: guest threads may still run
// its code until the process ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "rex/ppc/image_info.h"
#include "rex/runtime/module_registrar.h"

namespace rex::runtime {

// Guest memory as the loader writes it: host pointer to guest address 0 and
// how many bytes from there are mapped.
struct GuestMemoryRange {
  uint8_t* base = nullptr;
  uint64_t size = 0;
};

struct LoadedModule {
  std::filesystem::path path;
  void* handle = nullptr;                // dlopen handle, kept for the run
  const PPCImageInfo* info = nullptr;    // the library's PPCImageConfig
  uint32_t mapping_count = 0;            // records before the terminator
  uint32_t registered_count = 0;         // RegisterFunction calls taken
};

// Checks the mapping table: guest addresses strictly ascending, the first
// equal to code_base, all in [code_base, code_base + code_size), no null
// host function, ended by a zero record. Answers false with the reason.
bool CheckFuncMappings(const PPCImageInfo& info, uint32_t* count, std::string* error);

// The library file of a stem in a folder: <folder>/lib<stem>.so.
std::filesystem::path ModuleLibraryPath(const std::filesystem::path& folder, std::string_view stem);

// Opens lib<stem>.so from `folder` (the program's own folder when empty)
// with RTLD_LOCAL, reads ReXModule_GetImageInfo, checks the table, clears
// and fills the image's indirect-call table in `memory` through
// ReXModule_Register, and passes each registration on to `also` when it is
// not null. Answers false with a message and leaves `memory` untouched when
// the library, an export or the table is unusable or the indirect-call table
// would not fit in `memory`.
bool LoadModuleLibrary(std::string_view stem, const std::filesystem::path& folder,
                       const GuestMemoryRange& memory, IModuleRegistrar* also,
                       LoadedModule* out, std::string* error);

}  // namespace rex::runtime
