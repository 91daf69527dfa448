// The modules' image information, mapping tables, registration and
// exported symbols. The test modes are small, so the structure and the
// invariants are checked rather than the real images' record counts.
#include <dlfcn.h>

#include <array>
#include <cstdio>
#include <set>
#include <utility>

#include "fmt/format.h"
#include "gtest/gtest.h"
#include "mode_fixture.h"
#include "rex/runtime/module_loader.h"
#include "rex/runtime/module_registrar.h"

namespace morvex::mode_test {
namespace {

using morvex::mode_module::kModes;
using morvex::mode_module::kSlotCount;

// The 59 kernel imports, in the order every mode module lists them.
constexpr std::array<const char*, 59> kImports = {
    "RtlEnterCriticalSection", "RtlLeaveCriticalSection", "RtlInitializeCriticalSection",
    "__C_specific_handler", "KeBugCheck", "KeTlsAlloc", "KeTlsGetValue", "KeTlsSetValue", "KeTlsFree",
    "RtlInitializeCriticalSectionAndSpinCount", "KeGetCurrentProcessType", "KfReleaseSpinLock",
    "KfAcquireSpinLock", "MmFreePhysicalMemory", "sprintf", "_vsnprintf",
    "ExRegisterTitleTerminateNotification", "VdShutdownEngines", "ExGetXConfigSetting",
    "MmAllocatePhysicalMemoryEx", "RtlInitAnsiString", "ObDereferenceObject", "KeSetBasePriorityThread",
    "ObReferenceObjectByHandle", "DbgPrint", "NtSetEvent", "NtWaitForSingleObjectEx", "NtCreateEvent",
    "ExTerminateThread", "KeSetAffinityThread", "NtResumeThread", "RtlRaiseException", "NtClearEvent",
    "NtWaitForMultipleObjectsEx", "RtlTimeToTimeFields", "KeQuerySystemTime", "NtWriteFile",
    "RtlImageXexHeaderField", "NtAllocateVirtualMemory", "KeBugCheckEx", "NtFreeVirtualMemory",
    "RtlCompareMemoryUlong", "NtQueryVirtualMemory", "NtFlushBuffersFile", "NtClose",
    "NtQueryVolumeInformationFile", "NtOpenFile", "NtSetInformationFile", "NtQueryInformationFile",
    "NtQueryFullAttributesFile", "NtQueryDirectoryFile", "NtReadFileScatter", "NtReadFile", "NtCreateFile",
    "NtDuplicateObject", "RtlNtStatusToDosError", "KeDelayExecutionThread", "ExCreateThread",
    "RtlTimeFieldsToTime"};

// Keeps the registrations in the order they arrive, so that they can be compared with the table
// record by record.
class Recorder final : public rex::runtime::IModuleRegistrar {
 public:
  void RegisterFunction(uint32_t guest_address, PPCFunc* host_function) override {
    calls.emplace_back(guest_address, host_function);
  }
  std::vector<std::pair<uint32_t, PPCFunc*>> calls;
};

// Runs every test below once for each mode, on that mode's library opened from the program's
// folder.
class ModuleImage : public ::testing::TestWithParam<ModeRow> {
 protected:
  void SetUp() override {
    std::string error;
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use module_
    // without checking it again.
    ASSERT_TRUE(OpenModule(ModuleLibrary(GetParam()), &module_, &error)) << error;
  }
  OpenedModule module_;
};

TEST_P(ModuleImage, InformationMatchesTheTable) {
  const ModeRow& mode = GetParam();
  // Looks the export up once more instead of using module_.info, because the function itself has
  // to be called twice.
  auto get = reinterpret_cast<const rex::PPCImageInfo* (*)()>(dlsym(module_.handle, "ReXModule_GetImageInfo"));
  ASSERT_NE(nullptr, get);
  const rex::PPCImageInfo* info = get();
  // Both calls must return the same object, so a caller can compare modules by this pointer, as
  // the copy test of the bridges does.
  EXPECT_EQ(info, get());
  EXPECT_EQ(mode.image_base, info->image_base);
  EXPECT_EQ(mode.image_size, info->image_size);
  EXPECT_EQ(mode.code_base, info->code_base);
  EXPECT_EQ(mode.code_size, info->code_size);
  EXPECT_EQ(0u, info->reserved);
  EXPECT_EQ(nullptr, info->register_modules);
  // CheckFuncMappings needs somewhere to put the count. The number itself is checked by the next
  // test, through Mappings.
  uint32_t count = 0;
  std::string error;
  EXPECT_TRUE(rex::runtime::CheckFuncMappings(*info, &count, &error)) << error;
}

// Kinds in address order: the caller at code_base, the 45 bridged functions
// and the free routine (in address order among themselves), then the 59
// import thunks 16 bytes apart, the last 64 bytes before the end of code.
TEST_P(ModuleImage, TableHasTheBridgedFunctionsAndTheImportThunksLast) {
  const ModeRow& mode = GetParam();
  const std::vector<rex::PPCFuncMapping> maps = Mappings(*module_.info);
  // With 45 slots and 59 imports this is 1 + 45 + 1 + 59 = 106 records, the terminator left out.
  // It has to be an ASSERT because a shorter table could make the subtraction for first wrap
  // around.
  ASSERT_EQ(1u + kSlotCount + 1u + kImports.size(), maps.size());
  EXPECT_EQ(mode.code_base, maps.front().guest_address);
  // A set holds an address at most once, so count() below only tells whether the address is
  // present. The order of the records in the middle is left to CheckFuncMappings.
  std::set<uint64_t> addresses;
  for (const auto& m : maps) addresses.insert(m.guest_address);
  for (uint32_t s = 0; s < kSlotCount; ++s) EXPECT_EQ(1u, addresses.count(SlotAddress(mode, s))) << s;
  EXPECT_EQ(1u, addresses.count(FreeRoutineAddress(mode)));

  // Widened before the addition so that the end of the code cannot wrap at 32 bits.
  const uint64_t code_end = uint64_t{mode.code_base} + mode.code_size;
  const size_t first = maps.size() - kImports.size();
  for (size_t i = 0; i < kImports.size(); ++i) {
    const rex::PPCFuncMapping& m = maps[first + i];
    // The last thunk (i = 58) lies at code_end - 64. The first (i = 0) lies 16 * 58 = 928 bytes
    // lower, at code_end - 992.
    EXPECT_EQ(code_end - 64 - 16 * (kImports.size() - 1 - i), m.guest_address) << kImports[i];
    // Bound by name to the runtime library's implementation.
    void* runtime_fn = dlsym(RTLD_DEFAULT, fmt::format("__imp__{}", kImports[i]).c_str());
    // Checked apart from the comparison below, where two null pointers would count as equal.
    EXPECT_NE(nullptr, runtime_fn) << kImports[i];
    EXPECT_EQ(runtime_fn, reinterpret_cast<void*>(m.host_function)) << kImports[i];
  }
}

// The table and the registration are two ways to learn the same functions, so both must give the
// same pairs in the same order.
TEST_P(ModuleImage, RegistrationIsTheTableInOrder) {
  Recorder recorder;
  module_.do_register(&recorder);
  const std::vector<rex::PPCFuncMapping> maps = Mappings(*module_.info);
  // Fatal on a mismatch, because the loop indexes both lists by the table's size.
  ASSERT_EQ(maps.size(), recorder.calls.size());
  for (size_t i = 0; i < maps.size(); ++i) {
    EXPECT_EQ(maps[i].guest_address, recorder.calls[i].first) << i;
    EXPECT_EQ(maps[i].host_function, recorder.calls[i].second) << i;
  }
}

// Lines of `nm -D` for one library, e.g. "T ReXModule_Register".
std::vector<std::string> DynamicSymbols(const std::filesystem::path& lib, const char* which) {
  std::vector<std::string> out;
  // The posix format puts the symbol name first on the line. Error output is merged in, so a
  // failing nm yields unexpected names and the comparison of exports fails visibly. The quotes
  // keep a path with spaces in one argument.
  const std::string cmd = fmt::format("nm -D {} --format=posix '{}' 2>&1", which, lib.string());
  FILE* p = popen(cmd.c_str(), "r");
  // Returned as if it were a symbol, so that the comparison of exports fails and shows the reason.
  if (p == nullptr) return {"popen failed"};
  char line[512];
  while (fgets(line, sizeof(line), p) != nullptr) {
    std::string s(line);
    const size_t space = s.find(' ');
    // Cuts at the first space. A line without one is kept whole, since find then gives npos.
    out.push_back(s.substr(0, space));
  }
  pclose(p);
  return out;
}

TEST_P(ModuleImage, ExportsExactlyTheTwoFunctions) {
  const std::vector<std::string> defined = DynamicSymbols(ModuleLibrary(GetParam()), "--defined-only");
  // Comparing whole sets catches a missing export as well as an extra one. The order in which nm
  // lists them does not matter.
  EXPECT_EQ((std::set<std::string>{"ReXModule_GetImageInfo", "ReXModule_Register"}),
            std::set<std::string>(defined.begin(), defined.end()));
  // It imports no generated name from anywhere either.
  for (const std::string& name : DynamicSymbols(ModuleLibrary(GetParam()), "--undefined-only")) {
    // rfind with position 0 can match only at the start, so it gives 0 exactly when the name has
    // the prefix. "sub_88010000" gives 0 and fails, while "__imp__NtClose" gives npos and passes
    // both checks.
    EXPECT_NE(0u, name.rfind("sub_", 0)) << name;
    EXPECT_NE(0u, name.rfind("__imp__sub_", 0)) << name;
  }
}

TEST_P(ModuleImage, NeedsTheRuntimeAndSearchesItsOwnFolder) {
  const std::string cmd = fmt::format("readelf -d '{}' 2>&1", ModuleLibrary(GetParam()).string());
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(nullptr, p);
  std::string text;
  char buf[512];
  while (fgets(buf, sizeof(buf), p) != nullptr) text += buf;
  pclose(p);
  // Looks for RUNPATH by name, so a library carrying only the older RPATH entry fails here.
  const size_t at = text.find("(RUNPATH)");
  ASSERT_NE(std::string::npos, at) << text;
  // Cuts out the one line, so that $ORIGIN has to be the value of this entry and not of some other
  // one.
  const std::string line = text.substr(at, text.find('\n', at) - at);
  // The dynamic linker replaces $ORIGIN with the library's own folder. The brackets belong to the
  // pattern, so a longer search list such as [$ORIGIN:/lib] would not match.
  EXPECT_NE(std::string::npos, line.find("[$ORIGIN]")) << line;
  EXPECT_NE(std::string::npos, text.find("Shared library: [librexruntime.so]")) << text;
}

// The mode's name becomes the end of the test name, as in
// AllModes/ModuleImage.RegistrationIsTheTableInOrder/mirt_normal. GoogleTest needs these names to
// be unique.
INSTANTIATE_TEST_SUITE_P(AllModes, ModuleImage, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<ModeRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvex::mode_test
