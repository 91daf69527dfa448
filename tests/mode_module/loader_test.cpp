// The stand-in runtime's module loader: the eight libraries by stem from
// the program's folder, and the libraries it must refuse.
#include <sys/mman.h>

#include <cstring>

#include "fmt/format.h"
#include "gtest/gtest.h"
#include "mode_fixture.h"
#include "rex/runtime/module_loader.h"
#include "test_trace.h"

namespace morvex::mode_test {
namespace {

using morvex::mode_module::kModes;
using rex::runtime::GuestMemoryRange;
using rex::runtime::LoadedModule;
using rex::runtime::LoadModuleLibrary;

// A whole 32-bit guest space, committed only where touched.
class GuestSpace {
 public:
  // Anonymous memory starts as zeros, so a table entry nobody wrote reads as a null function. If
  // the mapping fails base_ stays null, which each test checks before using the space.
  GuestSpace() {
    void* p = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    base_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
  }
  ~GuestSpace() {
    if (base_ != nullptr) munmap(base_, kSize);
  }
  // Lends the mapping without giving it away, so the range is good only while this object lives. A
  // smaller size only makes the loader see less memory; the mapping keeps its full length.
  GuestMemoryRange range(uint64_t size = kSize) const { return {base_, size}; }
  uint8_t* base() const { return base_; }
  static constexpr uint64_t kSize = 0x100000000ull;

 private:
  uint8_t* base_ = nullptr;
};

// Reads the host pointer stored for guest address t. The table is plain bytes in guest space, so
// the pointer is copied out with memcpy instead of being read through a cast. t may also lie in
// the margin after the code.
PPCFunc* TableEntry(const GuestSpace& g, const rex::PPCImageInfo& info, uint32_t t) {
  PPCFunc* fn = nullptr;
  std::memcpy(&fn, g.base() + rex::IndirectTableSlot(info, t), sizeof(fn));
  return fn;
}

// Given to the loader as a second registrar, to show that registrations reach the caller's
// registrar as well as the table.
class Counter final : public rex::runtime::IModuleRegistrar {
 public:
  void RegisterFunction(uint32_t, PPCFunc*) override { ++calls; }
  int calls = 0;
};

TEST(ModuleLoader, LoadsEachModeByStemAndFillsItsTable) {
  // One space serves all modes in turn, so the checks for empty entries also depend on each load
  // clearing what an earlier module left in the same place.
  GuestSpace g;
  ASSERT_NE(nullptr, g.base());
  for (const ModeRow& mode : kModes) {
    SCOPED_TRACE(mode.name);
    LoadedModule loaded;
    Counter also;
    std::string error;
    ASSERT_TRUE(LoadModuleLibrary(fmt::format("morvex_{}", mode.name), {}, g.range(), &also, &loaded, &error)) << error;
    // An empty folder argument means the program's own folder. The stem "morvex_mirt_normal" must
    // lead to libmorvex_mirt_normal.so there.
    EXPECT_EQ(ModuleLibrary(mode), loaded.path);
    ASSERT_NE(nullptr, loaded.info);
    EXPECT_EQ(mode.code_base, loaded.info->code_base);
    // Every record of the table has to be registered and accepted, and the extra registrar has to
    // see the same number of calls.
    EXPECT_EQ(loaded.mapping_count, loaded.registered_count);
    EXPECT_EQ(static_cast<int>(loaded.mapping_count), also.calls);
    for (const rex::PPCFuncMapping& m : Mappings(*loaded.info)) {
      EXPECT_EQ(m.host_function, TableEntry(g, *loaded.info, static_cast<uint32_t>(m.guest_address))) << m.guest_address;
    }
    // Between functions, and in the margin after the code, the table is empty.
    EXPECT_EQ(nullptr, TableEntry(g, *loaded.info, mode.code_base + 4));
    // This is the last guest address the table covers, 4 bytes before the end of the margin.
    EXPECT_EQ(nullptr, TableEntry(g, *loaded.info, mode.code_base + mode.code_size + rex::kIndirectTableMargin - 4));

    // An indirect call of a bridged address reaches the bridge, which runs
    // the generated body here (this process has no entry exports).
    PPCFunc* clear = TableEntry(g, *loaded.info, SlotAddress(mode, 2));
    ASSERT_NE(nullptr, clear);
    auto ctx = std::make_unique<PPCContext>();
    TraceMemory memory;
    clear(*ctx, memory.base());
    // The trace must hold exactly this one address: the generated body ran, and it ran once.
    EXPECT_EQ(std::vector<uint32_t>{SlotAddress(mode, 2)}, memory.Trace());
  }
}

// mirt_normal and tamsel_normal share the table's place; the second load
// must not leave the first's functions behind.
TEST(ModuleLoader, LaterModuleClearsTheSharedTable) {
  GuestSpace g;
  ASSERT_NE(nullptr, g.base());
  const ModeRow* mirt = morvex::mode_module::FindMode("mirt_normal");
  const ModeRow* tamsel = morvex::mode_module::FindMode("tamsel_normal");
  LoadedModule a, b;
  std::string error;
  ASSERT_TRUE(LoadModuleLibrary("morvex_mirt_normal", {}, g.range(), nullptr, &a, &error)) << error;
  // Shows that the entry was filled by the first load. Without this, the null found after the
  // second load would prove nothing.
  ASSERT_NE(nullptr, TableEntry(g, *a.info, SlotAddress(*mirt, 18)));
  ASSERT_TRUE(LoadModuleLibrary("morvex_tamsel_normal", {}, g.range(), nullptr, &b, &error)) << error;
  // Looks up the first module's address in the second module's table, which must have been emptied
  // there.
  EXPECT_EQ(nullptr, TableEntry(g, *b.info, SlotAddress(*mirt, 18)));
  EXPECT_NE(nullptr, TableEntry(g, *b.info, SlotAddress(*tamsel, 18)));
}

struct Refusal {
  const char* stem;
  const char* message;  // part of the error text
};

// Each row names a stem and the words its error must contain, so a refusal for the wrong reason
// fails too. Falling and repeated addresses share a message because each address must be greater
// than the one before. "../bin/morvex_bad_valid" leads to a library that loads under its plain
// stem, so it can only be refused for the form of the name.
const Refusal kRefusals[] = {
    {"morvex_no_such_mode", "cannot open"},
    {"morvex_bad_descending", "does not follow"},
    {"morvex_bad_repeated", "does not follow"},
    {"morvex_bad_first_not_code_base", "code base is 0x88010000"},
    {"morvex_bad_past_code", "outside the code range"},
    {"morvex_bad_null_function", "has no host function"},
    {"morvex_bad_zero_address", "guest address 0 but a host function"},
    {"morvex_bad_empty", "the table is empty"},
    {"morvex_bad_no_register", "lacks ReXModule_Register"},
    {"morvex_bad_no_info", "lacks ReXModule_GetImageInfo"},
    {"../bin/morvex_bad_valid", "not a plain file name"},
    {"", "not a plain file name"},
};

// The bad modules' table: image 0x88000000 + 0x10000, code 0x1000 bytes.
constexpr uint64_t kBadTable = 0x88010000;
// The table takes two bytes for each guest byte, an 8-byte host pointer for every 4-byte
// instruction. That makes 2 * 0x11000 = 0x22000 bytes, so it ends at 0x88032000.
constexpr uint64_t kBadTableBytes = 2 * (0x1000 + 0x10000);

TEST(ModuleLoader, RefusesUnusableLibrariesAndLeavesMemoryAlone) {
  GuestSpace g;
  ASSERT_NE(nullptr, g.base());
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(r.stem);
    // Filled anew for each library. The pattern is not zero, so clearing the table before a
    // refusal would show up as well as writing functions into it.
    std::memset(g.base() + kBadTable, 0xAB, kBadTableBytes);
    LoadedModule loaded;
    std::string error;
    EXPECT_FALSE(LoadModuleLibrary(r.stem, {}, g.range(), nullptr, &loaded, &error));
    EXPECT_NE(std::string::npos, error.find(r.message)) << error;
    // A refused library must not leave a handle behind for the caller.
    EXPECT_EQ(nullptr, loaded.handle);
    // Samples 35 places instead of reading all 139264 bytes. The odd step moves to another byte of
    // the 8-byte entries each time, so all byte positions get looked at.
    for (uint64_t i = 0; i < kBadTableBytes; i += 4093) ASSERT_EQ(0xAB, g.base()[kBadTable + i]) << i;
  }
}

TEST(ModuleLoader, RefusesATableThatDoesNotFitInGuestMemory) {
  GuestSpace g;
  ASSERT_NE(nullptr, g.base());
  std::string error;
  LoadedModule loaded;
  // One byte short of the table's end, then exactly enough.
  EXPECT_FALSE(LoadModuleLibrary("morvex_bad_valid", {}, g.range(kBadTable + kBadTableBytes - 1), nullptr, &loaded, &error));
  EXPECT_NE(std::string::npos, error.find("outside guest memory")) << error;
  // A null base is refused even when the stated size is large enough.
  EXPECT_FALSE(LoadModuleLibrary("morvex_bad_valid", {}, GuestMemoryRange{nullptr, GuestSpace::kSize}, nullptr, &loaded, &error));
  // The table's end may equal the size of the range, since that end is the first byte after the
  // table.
  EXPECT_TRUE(LoadModuleLibrary("morvex_bad_valid", {}, g.range(kBadTable + kBadTableBytes), nullptr, &loaded, &error)) << error;
  // The valid library has two records, the first and the last instruction of its code.
  EXPECT_EQ(2u, loaded.registered_count);
}

TEST(ModuleLoader, IgnoresRegistrationsOutsideTheTable) {
  GuestSpace g;
  ASSERT_NE(nullptr, g.base());
  // Guards one entry on either side of the table. The library registers code base - 4, whose entry
  // would start 8 bytes before the table, and the first address after the margin, whose entry
  // would start right at the table's end.
  std::memset(g.base() + kBadTable - 8, 0xAB, 8);
  std::memset(g.base() + kBadTable + kBadTableBytes, 0xAB, 8);
  LoadedModule loaded;
  std::string error;
  ASSERT_TRUE(LoadModuleLibrary("morvex_bad_register_outside", {}, g.range(), nullptr, &loaded, &error)) << error;
  // The library makes four registrations, but the two outside the table must not be counted.
  EXPECT_EQ(2u, loaded.registered_count);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(0xAB, g.base()[kBadTable - 8 + i]);
    EXPECT_EQ(0xAB, g.base()[kBadTable + kBadTableBytes + i]);
  }
}

TEST(ModuleLoader, LooksInTheFolderItIsGiven) {
  GuestSpace g;
  ASSERT_NE(nullptr, g.base());
  // The new name fits the stem "morvex_elsewhere", and the file lies only in the temporary folder.
  // The first load below must therefore fail and the second succeed.
  const std::filesystem::path copy = CopyLibrary(BinFolder() / "libmorvex_bad_valid.so", "libmorvex_elsewhere.so");
  ASSERT_FALSE(copy.empty());
  LoadedModule loaded;
  std::string error;
  EXPECT_FALSE(LoadModuleLibrary("morvex_elsewhere", {}, g.range(), nullptr, &loaded, &error));
  EXPECT_TRUE(LoadModuleLibrary("morvex_elsewhere", copy.parent_path(), g.range(), nullptr, &loaded, &error)) << error;
  EXPECT_EQ(copy, loaded.path);
  std::filesystem::remove_all(copy.parent_path());
}

// The whole path: the runtime loads the module, and an indirect call of a
// bridged address reaches the main program's hook entry while its table is
// handed out.
TEST(ModuleLoader, IndirectCallsReachTheHookEntries) {
  for (const ModeRow& mode : kModes) {
    SCOPED_TRACE(mode.name);
    const std::string result = RunInChild([&]() -> std::string {
      std::string error;
      if (!LoadFakeMain(FakeLib::kFull, &error)) return error;
      // Declared inside the child's body, so every mode starts with an empty guest space.
      GuestSpace g;
      if (g.base() == nullptr) return "no guest space";
      // A copy: this process may have decided the module's own instance.
      const std::filesystem::path copy = CopyLibrary(ModuleLibrary(mode), "libmorvex_fresh.so");
      LoadedModule loaded;
      const bool ok = LoadModuleLibrary("morvex_fresh", copy.parent_path(), g.range(), nullptr, &loaded, &error);
      // Comes before the check of ok, so the temporary folder is removed whether or not the load
      // worked.
      std::filesystem::remove_all(copy.parent_path());
      if (!ok) return error;
      auto ctx = std::make_unique<PPCContext>();
      std::string out;
      // Slot 2 is a plain entry and slot 21 one that is handed the free routine, so both kinds of
      // bridge are covered.
      for (uint32_t slot : {2u, 21u}) {
        PPCFunc* fn = TableEntry(g, *loaded.info, SlotAddress(mode, slot));
        if (fn == nullptr) return "empty table entry";
        // A new memory for each slot starts with an empty trace, so no Clear is needed.
        TraceMemory memory;
        fn(*ctx, memory.base());
        out += Describe(ctx.get(), memory.base(), memory.Trace()) + ";";
      }
      return out;
    });
    // Slot 21 leaves both an event and a trace address, because the fake runs the module's free
    // routine it was given.
    EXPECT_EQ(fmt::format("E2;W21 G{:08X};", FreeRoutineAddress(mode)), result);
  }
}

}  // namespace
}  // namespace morvex::mode_test
