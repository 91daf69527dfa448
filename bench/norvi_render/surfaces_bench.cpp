// Surface lookups: a memo hit of GetHostSurfaceLocked (the same surface object every draw) against a hash-map lookup of the same key.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <unordered_map>

#include "bench_goal.h"
#include "gpu/backend/video_state.h"
#include "gpu/guest/guest_memory.h"
#include "gpu/render/surfaces.h"
#include "null_renderer.h"

namespace {

using namespace norvi::gpu;

constexpr uint32_t kSurface = 0x40020000;

// The renderer over the null backend, with one 1280 x 720 surface object.
struct World {
  World() {
    guest::SetGuestMemory(space.view());
    const guest::GuestMemory& m = guest::Memory();
    m.Store32(kSurface + 24, 1280);
    m.Store32(kSurface + 28, 0);
    m.Store32(kSurface + 36, (1279u << 18) | (719u << 3));
    m.Store32(kSurface + 40, 6);
    norvi::gpu::testing::UseNullRenderer(1280, 720);
    ok = Video::CreateHostDevice();
  }
  guest::ReservedGuestSpace space;
  bool ok = false;
};

World& W() {
  static World w;
  return w;
}

void BM_SurfaceMemoHit(benchmark::State& st) {
  if (!W().ok) {
    st.SkipWithError("no null device");
    return;
  }
  std::lock_guard<std::mutex> lock(State().mutex);
  HostSurface* first = GetHostSurfaceLocked(kSurface);
  for (auto _ : st) {
    HostSurface* s = GetHostSurfaceLocked(kSurface);
    benchmark::DoNotOptimize(s);
  }
  if (first == nullptr) st.SkipWithError("no surface");
}

// The peer: the surface table's own kind of lookup, by the surface key.
void BM_HashMapLookup(benchmark::State& st) {
  std::unordered_map<uint64_t, std::unique_ptr<int>> table;
  for (uint64_t k = 0; k < 64; ++k) table.emplace(k * 0x10000001ull + (uint64_t{20} << 32), std::make_unique<int>(1));
  const uint64_t key = 5 * 0x10000001ull + (uint64_t{20} << 32);
  for (auto _ : st) {
    uint64_t k = key;
    benchmark::DoNotOptimize(k);
    auto it = table.find(k);
    benchmark::DoNotOptimize(it);
  }
}

BENCHMARK(BM_SurfaceMemoHit);
BENCHMARK(BM_HashMapLookup);

}  // namespace

int main(int argc, char** argv) {
  morvex::bench::GoalReporter runs;
  if (!morvex::bench::RunBenchmarks(argc, argv, runs)) return 1;
  if (runs.Has("BM_SurfaceMemoHit") && runs.Has("BM_HashMapLookup") && runs.Ns("BM_HashMapLookup") > 0) {
    morvex::bench::PrintRatio("surface_lookup_memo_hit_vs_hash_map", runs.Ns("BM_SurfaceMemoHit") / runs.Ns("BM_HashMapLookup"), "<=", 0.5);
  }
  return 0;
}
