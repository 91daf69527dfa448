// The vertical-blank thread in the program's configuration: the kit's
// runtime with the test title's image, the hooks bound by the kit glue and
// reached through the dispatchers with the renderer latch active, and the
// title's device made by its own Direct3D set-up. The interrupts run the
// title's handler through the kit's interrupt dispatch; the handler counts
// them in guest memory and a watcher notes when the count moves. Measured
// over 5 s: the mean period against the guest video mode's and the largest
// deviation of one interval (goal: within 1 % and under 1 ms). The Vulkan
// device is not made here: the vertical blanks do not depend on it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_goal.h"
#include "default/d3d_scenario.h"
#include "default/title_addresses.h"
#include "kit_glue.h"
#include "rex/cvar.h"
#include "rex/kit_flags.h"
#include "rex/memory/memory.h"
#include "rex/ppc/image_info.h"
#include "rex/runtime.h"
#include "rex/runtime/thread_state.h"
#include "vblank.h"

extern const rex::PPCImageInfo PPCImageConfig;

namespace {

namespace vb = morvex::norvi_vblank;

// The runtime lives for the whole process: the function table points into it.
rex::Runtime* Program(std::string* error) {
  static std::unique_ptr<rex::Runtime> runtime;
  static std::string failure;
  static bool tried = false;
  if (!tried) {
    tried = true;
    auto rt = std::make_unique<rex::Runtime>(rex::PathConfig{}, rex::RuntimeConfig{});
    if (!rt->Setup(PPCImageConfig, &failure) ||
        !rt->LoadXexImage(std::string(MORVEX_TITLE_ASSETS) + "/default.xex", &failure)) {
      rt.reset();
    } else if (!norvi::gpu::kit::InstallKitGlue()) {
      failure = "the kit glue found no guest memory";
      rt.reset();
    } else {
      // The title's Direct3D set-up on a guest thread of its own.
      std::thread guest([&] {
        rex::runtime::ThreadState state(rt->memory(), 1, 0x40000);
        sub_82110000(*state.context(), rt->memory()->virtual_membase());
      });
      guest.join();
      const uint32_t device = rex::ppc::LoadU32(rt->memory()->virtual_membase(), test_title::kScenarioResult + 4);
      if (device == 0) {
        failure = "the title's Direct3D_CreateDevice made no device";
        rt.reset();
      }
    }
    runtime = std::move(rt);
  }
  if (!runtime && error) *error = failure;
  return runtime.get();
}

void BM_VblankInTheProgram(benchmark::State& state) {
  std::string error;
  rex::Runtime* rt = Program(&error);
  if (rt == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  const bool display_sync = state.range(0) != 0;
  rex::cvar::SetFlagByName("morvex_vblank_display_sync", display_sync ? "true" : "false");
  vb::LatchKeys();
  const uint8_t* base = rt->memory()->virtual_membase();
  std::vector<std::chrono::steady_clock::time_point> times;
  for (auto _ : state) {
    times.clear();
    times.reserve(1000);
    uint32_t seen = rex::ppc::LoadU32(base, test_title::kVblankCount);
    vb::Start();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
      const uint32_t count = __atomic_load_n(reinterpret_cast<const uint32_t*>(rex::ppc::HostPtr(const_cast<uint8_t*>(base), test_title::kVblankCount)), __ATOMIC_ACQUIRE);
      const uint32_t value = __builtin_bswap32(count);
      for (; seen != value; ++seen) times.push_back(now);
    }
    vb::Stop();
  }
  const double rate = rex::flags::video_mode_refresh_rate();
  const double ideal = 1e9 / rate;
  double worst = 0;
  for (size_t i = 1; i < times.size(); ++i) {
    const double dt = std::chrono::duration<double, std::nano>(times[i] - times[i - 1]).count();
    worst = std::max(worst, std::abs(dt - ideal));
  }
  const size_t n = times.size();
  const double mean =
      n > 1 ? std::chrono::duration<double, std::nano>(times.back() - times.front()).count() / double(n - 1) : 0;
  state.counters["vblanks"] = double(n);
  state.counters["rate_hz"] = rate;
  state.counters["period_error_pct"] = mean > 0 ? 100.0 * std::abs(mean - ideal) / ideal : 100.0;
  state.counters["max_jitter_ms"] = worst / 1e6;
}
// 0: the timer at once (morvex_vblank_display_sync off); 1: the default
// keys, whose first 10 s come from the wait for present timing.
BENCHMARK(BM_VblankInTheProgram)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  morvex::bench::GoalReporter runs;
  if (!morvex::bench::RunBenchmarks(argc, argv, runs)) return 1;
  for (const auto& [arg, keys] : {std::pair{"0", "timer"}, std::pair{"1", "default_keys"}}) {
    const std::string name = std::string("BM_VblankInTheProgram/") + arg + "/iterations:1";
    if (!runs.Has(name)) continue;
    morvex::bench::PrintGoal(std::string("vblank_program_") + keys + "_period_error",
                             runs.Counter(name, "period_error_pct"), "%", "<", 1);
    morvex::bench::PrintGoal(std::string("vblank_program_") + keys + "_max_jitter", runs.Counter(name, "max_jitter_ms"),
                             "ms", "<", 1);
  }
  return 0;
}
