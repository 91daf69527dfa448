// A bridged call after the first against a direct call of the same hook
// entry. Goal: the bridge adds under 3 ns.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <memory>
#include <vector>

#include "bench_goal.h"
#include "mode_module/module_table.h"
#include "rex/filesystem.h"
#include "rex/ppc/image_info.h"

namespace {

// Compares calling a hook entry through the bridge of a mode module with calling it directly, and
// prints the difference in nanoseconds. Get loads the two libraries and fills one Setup, whose
// pointers, context and memory both benchmarks share. If a library does not load, the pointers
// stay null, the benchmarks skip with an error, and main prints no goal because it needs both
// times.
struct Setup {
  PPCFunc* bridge = nullptr;  // slot 20 of mirt_normal, through its mapping record
  PPCFunc* entry = nullptr;   // the fake main program's slot-20 entry
  std::unique_ptr<PPCContext> ctx = std::make_unique<PPCContext>();
  std::vector<uint8_t> memory = std::vector<uint8_t>(0x20000);
};

Setup* Get() {
  static Setup* s = [] {
    auto* s = new Setup;
    const auto bin = rex::filesystem::GetExecutableFolder();
    // Loaded first and with RTLD_GLOBAL, so that the dlsym calls on RTLD_DEFAULT below can find
    // its symbols.
    if (dlopen((bin / "libmorvex_fake_main.so").c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) return s;
    void* mod = dlopen((bin / "libmorvex_mirt_normal.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (mod == nullptr) return s;
    reinterpret_cast<void (*)(int)>(dlsym(RTLD_DEFAULT, "FakeMainQuiet"))(1);
    auto info = reinterpret_cast<const rex::PPCImageInfo* (*)()>(dlsym(mod, "ReXModule_GetImageInfo"))();
    const uint32_t addr = morvex::mode_module::kSlots[20].address[0];
    // A record with guest address 0 ends the table.
    for (const rex::PPCFuncMapping* m = info->func_mappings; m->guest_address != 0; ++m) {
      if (m->guest_address == addr) s->bridge = m->host_function;
    }
    int32_t count = 0;
    auto entries = reinterpret_cast<PPCFunc* const* (*)(int32_t*)>(dlsym(RTLD_DEFAULT, "MorvexNorviEntries"));
    if (PPCFunc* const* table = entries != nullptr ? entries(&count) : nullptr) s->entry = table[20];
    // Made during set-up so that the timed loop holds only later calls.
    s->bridge(*s->ctx, s->memory.data());  // the first call decides
    return s;
  }();
  return s;
}

void BM_DirectEntry(benchmark::State& state) {
  Setup* s = Get();
  if (s->entry == nullptr) {
    state.SkipWithError("fake main program not found");
    return;
  }
  // Volatile makes the loop read the pointer again on each pass, so the call cannot be inlined.
  // BM_BridgedCall does the same, and that cost cancels out in the difference.
  PPCFunc* volatile entry = s->entry;
  for (auto _ : state) entry(*s->ctx, s->memory.data());
}
BENCHMARK(BM_DirectEntry);

void BM_BridgedCall(benchmark::State& state) {
  Setup* s = Get();
  if (s->bridge == nullptr) {
    state.SkipWithError("mirt_normal not found");
    return;
  }
  PPCFunc* volatile bridge = s->bridge;
  for (auto _ : state) bridge(*s->ctx, s->memory.data());
}
BENCHMARK(BM_BridgedCall);

}  // namespace

int main(int argc, char** argv) {
  morvex::bench::GoalReporter runs;
  if (!morvex::bench::RunBenchmarks(argc, argv, runs)) return 1;
  if (runs.Has("BM_BridgedCall") && runs.Has("BM_DirectEntry")) {
    // 5 ns bridged and 3 ns direct print 2.
    morvex::bench::PrintGoal("bridge_added", runs.Ns("BM_BridgedCall") - runs.Ns("BM_DirectEntry"), "ns", "<", 3);
  }
  return 0;
}
