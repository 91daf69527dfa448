// Helpers of the mode-module tests: opening module libraries, their mapping
// tables, a guest buffer with the test title's call trace, child processes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "fake_main.h"
#include "mode_module/module_table.h"
#include "rex/ppc/image_info.h"

namespace morvex::mode_module {
// Test names and messages show the mode's name.
void PrintTo(const ModeRow& mode, std::ostream* os);
}  // namespace morvex::mode_module

namespace morvex::mode_test {

using morvex::mode_module::ModeRow;

// The folder of the test binary, where every library is built.
std::filesystem::path BinFolder();
std::filesystem::path ModuleLibrary(const ModeRow& mode);

struct OpenedModule {
  void* handle = nullptr;
  const rex::PPCImageInfo* info = nullptr;
  void (*do_register)(void* registrar) = nullptr;
};
// dlopen with RTLD_LOCAL, as the runtime opens it; false with the reason.
bool OpenModule(const std::filesystem::path& path, OpenedModule* out, std::string* error);

// Opens a fresh copy of the mode's library: its own instance, undecided even
// when this process (or the parent of a child) has the library open already.
bool OpenFreshModule(const ModeRow& mode, OpenedModule* out, std::string* error);

// The host function the table maps `guest` to, or null.
PPCFunc* MappedFunction(const rex::PPCImageInfo& info, uint32_t guest);
std::vector<rex::PPCFuncMapping> Mappings(const rex::PPCImageInfo& info);

uint32_t SlotAddress(const ModeRow& mode, uint32_t slot);
uint32_t FreeRoutineAddress(const ModeRow& mode);

// Enough guest memory for the call trace, used as the memory base.
class TraceMemory {
 public:
  TraceMemory();
  uint8_t* base() { return bytes_.data(); }
  void Clear();
  std::vector<uint32_t> Trace() const;

 private:
  std::vector<uint8_t> bytes_;
};

// The fake main program's libraries.
enum class FakeLib { kNone, kFull, kEntriesOnly };
// Loads it with RTLD_GLOBAL so a module's global search finds it (only in a
// child process: it stays for the rest of the process).
bool LoadFakeMain(FakeLib lib, std::string* error);

// The fake's events since its last reset and this thread's trace, as text:
// "E<slot>" per hook entry, "W<slot>" per call with the free routine,
// "G<address>" per generated body that ran; "!args" when an event did not
// get the caller's context and memory base.
std::string Describe(const PPCContext* ctx, const uint8_t* base, const std::vector<uint32_t>& trace);

// Runs `body` in a forked child and answers what it returned, or a text
// starting with "child failed" when it did not end normally.
std::string RunInChild(const std::function<std::string()>& body);

// A copy of a library under another name in a fresh temporary folder: the
// dynamic linker then gives it its own instance.
std::filesystem::path CopyLibrary(const std::filesystem::path& from, const std::string& name);

}  // namespace morvex::mode_test
