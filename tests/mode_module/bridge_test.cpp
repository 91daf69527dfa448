// The hook bridges: which code a bridged call reaches under each answer of
// the main program, the once-per-library lookup, and racing first calls.
#include <dlfcn.h>

#include <barrier>
#include <memory>
#include <thread>

#include "fmt/format.h"
#include "gtest/gtest.h"
#include "mode_fixture.h"

namespace morvex::mode_test {
namespace {

using morvex::mode_module::Call;
using morvex::mode_module::kModes;
using morvex::mode_module::kSlotCount;
using morvex::mode_module::kSlots;

// Describes one answer of the fake main program together with the outcome the test demands. count
// and table_on go to the fake through Configure, while uses_entries is used only by Expected.
struct Config {
  const char* name;
  FakeLib lib;
  int32_t count;
  bool table_on;
  bool uses_entries;  // what the module must decide
};

// Only the first row lets the bridges use the entries. Each later row changes one condition of
// that row (the table, the count or the exports), so a failing row points at the condition that
// was misjudged. Both 44 and 46 are refused, which means the count must match exactly rather than
// reach a minimum.
const Config kConfigs[] = {
    {"both exports, count 45", FakeLib::kFull, 45, true, true},
    {"renderer off: no table", FakeLib::kFull, 45, false, false},
    {"count 44", FakeLib::kFull, 44, true, false},
    {"count 46", FakeLib::kFull, 46, true, false},
    {"count 0 with a table", FakeLib::kFull, 0, true, false},
    {"free-routine export missing", FakeLib::kEntriesOnly, 45, true, false},
    {"no exports at all", FakeLib::kNone, 45, true, false},
};

// Needs a fake loaded by LoadFakeMain first, since the looked-up function is called without a null
// check. Observed therefore leaves this call out for FakeLib::kNone.
void Configure(int32_t count, bool table_on, int delay_ms) {
  reinterpret_cast<void (*)(int32_t, int, int)>(dlsym(RTLD_DEFAULT, "FakeMainConfigure"))(count, table_on, delay_ms);
}

// Returns 0 when no fake is loaded, which is the figure Expected has for FakeLib::kNone.
int EntriesCalls() {
  auto fn = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "FakeMainEntriesCalls"));
  return fn != nullptr ? fn() : 0;
}

// What one call of slot `slot` must leave behind.
std::string ExpectedSlot(const ModeRow& mode, uint32_t slot, bool uses_entries) {
  // The generated body leaves its own guest address in the trace, which Describe prints as G and
  // eight hex digits.
  if (!uses_entries) return fmt::format("G{:08X}", SlotAddress(mode, slot));
  if (kSlots[slot].call == Call::kWithFree) {
    // The fake runs the routine it was handed: the module's own free body.
    return fmt::format("W{} G{:08X}", slot, FreeRoutineAddress(mode));
  }
  return fmt::format("E{}", slot);
}

// The generated caller at code_base calls slots 2, 19 and 20 directly.
std::string ExpectedCaller(const ModeRow& mode, bool uses_entries) {
  // With generated code throughout, the trace holds the caller's own address first, then the three
  // bodies in call order.
  if (!uses_entries) {
    return fmt::format("G{:08X} G{:08X} G{:08X} G{:08X}", mode.code_base, SlotAddress(mode, 2),
                       SlotAddress(mode, 19), SlotAddress(mode, 20));
  }
  // Describe prints the fake's events ahead of the trace, so E2 W19 E20 precede the caller's own
  // address although the caller was entered first. The last address comes from slot 19, whose
  // entry is handed the free routine.
  return fmt::format("E2 W19 E20 G{:08X} G{:08X}", mode.code_base, FreeRoutineAddress(mode));
}

// Builds the same string as Observed, with the same separators, so one comparison covers the
// slots, the caller and the lookups. A change to the format must be made in both.
std::string Expected(const Config& c, const ModeRow& mode) {
  std::string out;
  for (uint32_t s = 0; s < kSlotCount; ++s) out += ExpectedSlot(mode, s, c.uses_entries) + ";";
  out += "caller: " + ExpectedCaller(mode, c.uses_entries) + ";";
  // One lookup is expected even where the answer is refused, as with count 44, because the refusal
  // is also kept for the later calls.
  out += fmt::format("lookups {}", c.lib == FakeLib::kNone ? 0 : 1);
  return out;
}

// Every slot through the module's mapping record, then the direct caller.
std::string Observed(const Config& c, const ModeRow& mode) {
  // A child process keeps the globally loaded fake and the module's kept decision away from the
  // next configuration.
  return RunInChild([&]() -> std::string {
    std::string error;
    if (!LoadFakeMain(c.lib, &error)) return "fake main: " + error;
    // The answer must be in place before the first bridge call below, because the module asks once
    // and keeps what it got.
    if (c.lib != FakeLib::kNone) Configure(c.count, c.table_on, 0);
    OpenedModule m;
    if (!OpenFreshModule(mode, &m, &error)) return "module: " + error;
    auto ctx = std::make_unique<PPCContext>();
    TraceMemory memory;
    std::string out;
    for (uint32_t s = 0; s < kSlotCount; ++s) {
      PPCFunc* fn = MappedFunction(*m.info, SlotAddress(mode, s));
      if (fn == nullptr) return fmt::format("slot {} has no mapping record", s);
      // Describe resets the fake's events but leaves the trace alone, so the trace has to be
      // emptied before each call.
      memory.Clear();
      fn(*ctx, memory.base());
      out += Describe(ctx.get(), memory.base(), memory.Trace()) + ";";
    }
    PPCFunc* caller = MappedFunction(*m.info, mode.code_base);
    if (caller == nullptr) return "no caller at code_base";
    memory.Clear();
    caller(*ctx, memory.base());
    out += "caller: " + Describe(ctx.get(), memory.base(), memory.Trace()) + ";";
    // Read after all slots and the caller have run, so a bridge that asked again on a later call
    // would raise the number.
    out += fmt::format("lookups {}", EntriesCalls());
    return out;
  });
}

TEST(HookBridges, EachAnswerOfTheMainProgramInEveryModule) {
  for (const Config& c : kConfigs) {
    for (const ModeRow& mode : kModes) {
      SCOPED_TRACE(fmt::format("{} / {}", c.name, mode.name));
      EXPECT_EQ(Expected(c, mode), Observed(c, mode));
    }
  }
}

// Each library decides on its own first bridge call and keeps its answer.
TEST(HookBridges, CopiesDecideIndependentlyAndKeepTheirChoice) {
  const ModeRow& mode = kModes[2];  // mirt_normal
  const std::string result = RunInChild([&]() -> std::string {
    std::string error;
    if (!LoadFakeMain(FakeLib::kFull, &error)) return error;
    const std::filesystem::path a = CopyLibrary(ModuleLibrary(mode), "libmorvex_copy_a.so");
    const std::filesystem::path b = CopyLibrary(ModuleLibrary(mode), "libmorvex_copy_b.so");
    OpenedModule ma, mb;
    if (!OpenModule(a, &ma, &error) || !OpenModule(b, &mb, &error)) return error;
    // The files can go once dlopen has mapped them. Each copy sits in a temporary folder of its
    // own, hence two removals.
    std::filesystem::remove_all(a.parent_path());
    std::filesystem::remove_all(b.parent_path());
    // Equal info pointers would mean that dlopen returned one instance twice, and then the two
    // decisions could not differ.
    if (ma.info == mb.info) return "the copies share one image";
    auto ctx = std::make_unique<PPCContext>();
    TraceMemory memory;
    const uint32_t clear = SlotAddress(mode, 2);
    auto call = [&](const OpenedModule& m) {
      memory.Clear();
      MappedFunction(*m.info, clear)(*ctx, memory.base());
      return Describe(ctx.get(), memory.base(), memory.Trace());
    };
    std::string out;
    // Library a makes its first call while the table is off and b while it is on. Each is then
    // called again under the opposite answer, so a module that asked again would switch between G
    // and E2.
    Configure(45, false, 0);
    out += "a " + call(ma) + "; ";
    Configure(45, true, 0);
    out += "b " + call(mb) + "; ";
    out += "a " + call(ma) + "; ";
    Configure(45, false, 0);
    out += "b " + call(mb) + "; ";
    out += fmt::format("lookups {}", EntriesCalls());
    return out;
  });
  // Two libraries with two calls each give two lookups, one for each library's first call.
  EXPECT_EQ(fmt::format("a G{0:08X}; b E2; a G{0:08X}; b E2; lookups 2", SlotAddress(mode, 2)), result);
}

// Threads racing the first call of each of four independent libraries: one
// lookup per library, and every racing call sees the decided table.
TEST(HookBridges, RacingFirstCallsLookUpOncePerLibrary) {
  constexpr int kLibraries = 4;
  constexpr int kThreadsPerLibrary = 6;
  const ModeRow& mode = kModes[0];  // vesk_normal
  const std::string result = RunInChild([&]() -> std::string {
    std::string error;
    if (!LoadFakeMain(FakeLib::kFull, &error)) return error;
    Configure(45, true, 30);  // a slow answer widens the race
    std::vector<OpenedModule> libs(kLibraries);
    for (int i = 0; i < kLibraries; ++i) {
      const std::filesystem::path p = CopyLibrary(ModuleLibrary(mode), fmt::format("libmorvex_race_{}.so", i));
      if (!OpenModule(p, &libs[i], &error)) return error;
      std::filesystem::remove_all(p.parent_path());
    }
    // One slot for each of a library's six threads, so the first calls race through different
    // bridges that share one decision.
    const uint32_t slots[] = {0, 20, 44, 19, 21, 8};
    // Releases all 24 threads together. The count must equal the number of threads started below,
    // or they would wait forever.
    std::barrier start(kLibraries * kThreadsPerLibrary);
    std::vector<std::unique_ptr<TraceMemory>> memories;
    std::vector<std::unique_ptr<PPCContext>> contexts;
    std::vector<std::thread> threads;
    // Both vectors are filled before any thread starts, so they cannot reallocate while threads
    // index them. Separate memories also keep the threads from writing to one trace.
    for (int i = 0; i < kLibraries * kThreadsPerLibrary; ++i) {
      memories.push_back(std::make_unique<TraceMemory>());
      contexts.push_back(std::make_unique<PPCContext>());
    }
    for (int i = 0; i < kLibraries * kThreadsPerLibrary; ++i) {
      // Division picks the library and the remainder picks the slot: thread 13 gets library 2 and
      // slots[1], which is slot 20.
      PPCFunc* fn = MappedFunction(*libs[i / kThreadsPerLibrary].info, SlotAddress(mode, slots[i % kThreadsPerLibrary]));
      // fn and i are captured by value because they change with each pass. The rest is captured by
      // reference and outlives the threads, which are joined below.
      threads.emplace_back([&, fn, i] {
        start.arrive_and_wait();
        fn(*contexts[i], memories[i]->base());
      });
    }
    for (std::thread& t : threads) t.join();
    // Each thread's own memory holds only the free routines the fake ran.
    int generated = 0;
    for (auto& m : memories) {
      // Counts traced addresses other than the free routine. One would appear if a racing call ran
      // a generated body before the decision was visible to it.
      for (uint32_t a : m->Trace()) generated += a == FreeRoutineAddress(mode) ? 0 : 1;
    }
    auto count = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "FakeMainEventCount"));
    return fmt::format("lookups {} events {} generated {}", EntriesCalls(), count(), generated);
  });
  // Comes to 4 lookups and 24 events, one event for each thread's single call.
  EXPECT_EQ(fmt::format("lookups {} events {} generated 0", kLibraries, kLibraries * kThreadsPerLibrary), result);
}

}  // namespace
}  // namespace morvex::mode_test
