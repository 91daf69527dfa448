// Stand-in for the recompilation kit's mode-module loader.
#include "rex/runtime/module_loader.h"

#include <dlfcn.h>

#include <cstring>

#include "fmt/format.h"
#include "rex/filesystem.h"
#include "rex/logging.h"

namespace rex::runtime {
namespace {

using GetImageInfoFn = const PPCImageInfo* (*)();
using RegisterFn = void (*)(IModuleRegistrar*);

// Writes each registration into the indirect-call table; refuses addresses
// outside the table so a faulty module cannot write past it.
class TableRegistrar final : public IModuleRegistrar {
 public:
  // Keeps info by reference and the other two as plain pointers, so all of them must outlive the
  // registrar. LoadModuleLibrary uses it only while the module's register function runs.
  TableRegistrar(const PPCImageInfo& info, uint8_t* base, IModuleRegistrar* also)
      : info_(info), base_(base), also_(also) {}

  void RegisterFunction(uint32_t guest_address, PPCFunc* host_function) override {
    // The margin lets a module register functions a little past its code range. With code_base
    // 0x82000000 and code_size 0x1000, address 0x82001000 is still taken if the margin is above
    // zero.
    const uint64_t end = uint64_t{info_.code_base} + info_.code_size + kIndirectTableMargin;
    if (guest_address < info_.code_base || guest_address >= end || host_function == nullptr) {
      // A refusal does not stop the registration; LoadModuleLibrary reports the total as a warning
      // and the load still succeeds.
      ++refused_;
      return;
    }
    PPCFunc* fn = host_function;
    std::memcpy(base_ + IndirectTableSlot(info_, guest_address), &fn, sizeof(fn));
    ++taken_;
    // Passed on only after the slot is written, so the second registrar never hears of a refused
    // function.
    if (also_ != nullptr) also_->RegisterFunction(guest_address, host_function);
  }

  uint32_t taken() const { return taken_; }
  uint32_t refused() const { return refused_; }

 private:
  const PPCImageInfo& info_;
  uint8_t* base_;
  IModuleRegistrar* also_;
  // Counts accepted calls rather than distinct addresses: registering one address twice adds two,
  // and the later function stays in the slot.
  uint32_t taken_ = 0;
  uint32_t refused_ = 0;
};

// The stem becomes part of a file name, so path separators and other special characters are
// refused: "mode_1.a" passes, "a/b" does not.
bool StemIsPlain(std::string_view stem) {
  if (stem.empty()) return false;
  for (char c : stem) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return stem != "." && stem != "..";
}

}  // namespace

// Accepts a table whose first record sits at code_base, whose addresses rise strictly within the
// code range and whose records all have a host function. For base 0x1000 and size 0x100, the
// addresses 0x1000, 0x1010, 0 give a count of 2, while 0x1000, 0x1000 fails at record 1. Both
// count and error must be valid pointers, and count is set only on success.
bool CheckFuncMappings(const PPCImageInfo& info, uint32_t* count, std::string* error) {
  if (info.func_mappings == nullptr) {
    *error = "no function-mapping table";
    return false;
  }
  const uint64_t end = uint64_t{info.code_base} + info.code_size;
  uint64_t previous = 0;
  // Ascending addresses inside the code range bound the walk: a table
  // without its terminator fails a check before running far.
  for (uint64_t i = 0;; ++i) {
    const PPCFuncMapping& m = info.func_mappings[i];
    // Address 0 ends the table, but only with a null host function beside it; otherwise the record
    // is taken as damaged.
    if (m.guest_address == 0) {
      if (m.host_function != nullptr) {
        *error = fmt::format("record {} has guest address 0 but a host function", i);
        return false;
      }
      if (i == 0) {
        *error = "the table is empty";
        return false;
      }
      *count = static_cast<uint32_t>(i);
      return true;
    }
    // Tested before the range check, so a wrong first address gets the message that names the code
    // base.
    if (i == 0 && m.guest_address != info.code_base) {
      *error = fmt::format("first record at {:#x}, code base is {:#x}", m.guest_address, info.code_base);
      return false;
    }
    if (m.guest_address < info.code_base || m.guest_address >= end) {
      *error = fmt::format("record {} at {:#x} outside the code range [{:#x}, {:#x})", i, m.guest_address,
                           info.code_base, end);
      return false;
    }
    if (i > 0 && m.guest_address <= previous) {
      *error = fmt::format("record {} at {:#x} does not follow {:#x}", i, m.guest_address, previous);
      return false;
    }
    if (m.host_function == nullptr) {
      *error = fmt::format("record {} at {:#x} has no host function", i, m.guest_address);
      return false;
    }
    previous = m.guest_address;
  }
}

std::filesystem::path ModuleLibraryPath(const std::filesystem::path& folder, std::string_view stem) {
  return folder / ("lib" + std::string(stem) + ".so");
}

// Opens the library, finds its two entry points, checks its mapping table and the place of its
// indirect-call table, and only then clears that table and lets the module register. Each failure
// therefore leaves guest memory unchanged. After success the library stays open, because the table
// holds pointers into its code and info points to data it supplied.
bool LoadModuleLibrary(std::string_view stem, const std::filesystem::path& folder,
                       const GuestMemoryRange& memory, IModuleRegistrar* also,
                       LoadedModule* out, std::string* error) {
  // Writes through error without a null test, so the caller must always pass a string.
  const auto fail = [&](std::string message) {
    *error = fmt::format("module {}: {}", stem, message);
    REX_ERROR(LogCore(), "{}", *error);
    return false;
  };
  if (!StemIsPlain(stem)) return fail("the library stem is not a plain file name");
  const std::filesystem::path dir = folder.empty() ? rex::filesystem::GetExecutableFolder() : folder;
  const std::filesystem::path path = ModuleLibraryPath(dir, stem);

  // By full path and local: the module's generated names must never bind
  // to another module's or the program's.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  // RTLD_NOW resolves function symbols during the open, so a missing one fails here and not in the
  // middle of guest code.
  if (handle == nullptr) {
    // dlerror clears its message when read, so it is called once and the pointer kept.
    const char* why = dlerror();
    return fail(fmt::format("cannot open {}: {}", path.string(), why != nullptr ? why : "unknown error"));
  }
  auto get_info = reinterpret_cast<GetImageInfoFn>(dlsym(handle, "ReXModule_GetImageInfo"));
  auto do_register = reinterpret_cast<RegisterFn>(dlsym(handle, "ReXModule_Register"));
  if (get_info == nullptr || do_register == nullptr) {
    dlclose(handle);
    return fail(fmt::format("{} lacks {}", path.string(),
                            get_info == nullptr ? "ReXModule_GetImageInfo" : "ReXModule_Register"));
  }
  const PPCImageInfo* info = get_info();
  if (info == nullptr) {
    dlclose(handle);
    return fail("no image information");
  }
  uint32_t count = 0;
  std::string why;
  if (!CheckFuncMappings(*info, &count, &why)) {
    // The message in why and the numbers used further down are the loader's own copies, so they
    // can still be reported once the library is closed.
    dlclose(handle);
    return fail("function-mapping table: " + why);
  }
  const uint64_t table_start = uint64_t{info->image_base} + info->image_size;
  const uint64_t table_bytes = IndirectTableBytes(*info);
  // The table may end exactly at memory.size.
  if (memory.base == nullptr || table_start + table_bytes > memory.size) {
    dlclose(handle);
    return fail(fmt::format("indirect-call table [{:#x}, {:#x}) outside guest memory ({:#x} bytes)",
                            table_start, table_start + table_bytes, memory.size));
  }

  // All mode modules share one image base, so the table may hold the
  // previous module's functions.
  std::memset(memory.base + table_start, 0, table_bytes);
  // The table is filled from the module's own register calls, not from the mapping records checked
  // above, so mapping_count and registered_count can differ.
  TableRegistrar registrar(*info, memory.base, also);
  do_register(&registrar);
  if (registrar.refused() != 0) {
    REX_WARN(LogCore(), "module {}: {} registrations outside the code range or without a function ignored",
             stem, registrar.refused());
  }
  REX_INFO(LogCore(), "module {}: loaded {} ({} functions)", stem, path.string(), registrar.taken());
  if (out != nullptr) {
    out->path = path;
    out->handle = handle;
    out->info = info;
    out->mapping_count = count;
    out->registered_count = registrar.taken();
  }
  return true;
}

}  // namespace rex::runtime
