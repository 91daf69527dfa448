// Texture uploads from guest memory (read, untile, swap into the upload ring) of tiled 1024 x 1024 levels against memcpy of the same bytes in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "bench_goal.h"
#include "gpu/backend/video_state.h"
#include "gpu/guest/guest_memory.h"
#include "gpu/render/textures.h"
#include "null_renderer.h"

namespace {

using namespace norvi::gpu;

constexpr uint32_t kBase = 0x01000000;  // physical

// The renderer over the null backend and a guest space.
struct World {
  World() {
    guest::SetGuestMemory(space.view());
    testing::UseNullRenderer(1280, 720);
    ok = Video::CreateHostDevice();
  }
  guest::ReservedGuestSpace space;
  bool ok = false;
};

World& R() {
  static World w;
  return w;
}

// A tiled 1024 x 1024 2D texture of `format`, one level, data at kBase.
TextureFetch Fetch(uint32_t format, uint32_t endian) {
  TextureFetch f;
  f.w[0] = 2u | (1024u / 32) << 22 | 1u << 31;
  f.w[1] = format | endian << 6 | kBase;
  f.w[2] = 1023u | 1023u << 13;
  f.w[3] = 0x688u << 1;
  f.w[5] = 1u << 9;
  return f;
}

uint32_t Bytes(uint32_t format) { return format == 18 ? 256u * 256 * 8 : 1024u * 1024 * 4; }

void BM_Upload(benchmark::State& st) {
  const uint32_t format = uint32_t(st.range(0));
  if (!R().ok) {
    st.SkipWithError("no null device");
    return;
  }
  std::lock_guard<std::mutex> lock(State().mutex);
  const uint32_t bytes = Bytes(format);
  std::mt19937 rng(1);
  uint8_t* guest = guest::Memory().Translate(guest::kPhysicalViewBase + kBase, bytes);
  for (uint32_t i = 0; i < bytes; ++i) guest[i] = uint8_t(rng());
  const TextureFetch f = Fetch(format, format == 18 ? 1 : 2);
  HostTexture t;
  if (!Video::EnsureCommandListLocked() || !Create(t, f, false, plume::RenderFormat::UNKNOWN, false, 0, false)) {
    st.SkipWithError("no texture");
    return;
  }
  for (auto _ : st) {
    if (!Upload(t, f, false)) st.SkipWithError("upload failed");
    // The ring is rewound as a drained frame slot's would be.
    Video::UploadsLocked()->Reset();
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * bytes);
  Retire(t);
}

void BM_Memcpy(benchmark::State& st) {
  const size_t n = size_t(st.range(0));
  std::vector<uint8_t> src(n, 1), dst(n);
  for (auto _ : st) {
    std::memcpy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(n));
}

BENCHMARK(BM_Upload)->Arg(6)->Arg(18);
BENCHMARK(BM_Memcpy)->Arg(1024 * 1024 * 4)->Arg(256 * 256 * 8);

}  // namespace

int main(int argc, char** argv) {
  morvex::bench::GoalReporter runs;
  if (!morvex::bench::RunBenchmarks(argc, argv, runs)) return 1;
  const struct {
    const char* name;
    const char* op;
    const char* peer;
  } goals[] = {
      {"texture_upload_tiled_rgba8_1024", "BM_Upload/6", "BM_Memcpy/4194304"},
      {"texture_upload_tiled_dxt1_1024", "BM_Upload/18", "BM_Memcpy/524288"},
  };
  for (const auto& g : goals) {
    if (!runs.Has(g.op) || !runs.Has(g.peer) || runs.Ns(g.op) <= 0) continue;
    morvex::bench::PrintRatio(g.name, runs.Ns(g.peer) / runs.Ns(g.op), ">=", 0.25);
  }
  return 0;
}
