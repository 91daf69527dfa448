// Pipelines on the Vulkan driver the loader picks, with the test title's
// shaders from the build's package, against their peers in the same run:
//   - look-ups: the last-key hit against a 192-byte memcmp, the memo and
//     map hits against XXH3-64 of the key and a hash-map find;
//   - a cold Build against the bare vkCreateGraphicsPipelines inside it
//     (the same state: the call is timed where plume makes it);
//   - prebuild of 200 keys with 1, 2 and 4 workers against one worker.
// Each pipeline built is a state of its own (the blend factors differ), so
// no driver cache answers a build.
#include <benchmark/benchmark.h>
#include <volk.h>
#include <xxhash.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "bench_goal.h"
#include "gpu/backend/video_state.h"
#include "gpu/d3d/host_vertex_layout.h"
#include "gpu/d3d/shader_library.h"
#include "gpu/render/draw_translation.h"
#include "gpu/tuning.h"
#include "pipeline_list.h"
#include "pipeline_prebuild.h"
#include "pipelines.h"
#include "rex/cvar.h"
#include "rex/logging.h"
#include "spirv_library.h"
#include "test_window.h"
#include "util/byte_order.h"
#include "xenos_asm/corpus.h"

REX_DECLARE_FLAG_STRING(norvi_spirv_package);
REX_DECLARE_FLAG_STRING(norvi_pipeline_list);

namespace {

using namespace norvi::gpu;

// The first two containers of the title: vs_basic and ps_basic.
const ShaderCacheEntry* g_vs = nullptr;
const ShaderCacheEntry* g_ps = nullptr;
std::unique_ptr<plume::RenderShader> g_vs_host, g_ps_host;
HostVertexLayout g_layout;

GuestVertexElement Element(uint16_t offset, uint32_t type, uint8_t usage) {
  GuestVertexElement e{};
  morvex::util::StoreBE16(e.bytes + 2, offset);
  morvex::util::StoreBE32(e.bytes + 4, type);
  e.bytes[9] = usage;
  return e;
}

bool Ready() {
  static const bool ok = [] {
    if (!rex::LoggingStarted()) rex::StartLogging();
    norvi_spirv_package() = MORVEX_TITLE_PACKAGE_PATH;
    const std::filesystem::path list = std::filesystem::temp_directory_path() / ("pipelines_bench_" + std::to_string(getpid()));
    norvi_pipeline_list() = list.string();
    if (!testing::OpenRendererWindow("norvi pipelines bench", 320, 240, false).empty()) return false;
    if (!Video::CreateHostDevice()) return false;
    // The title's vs_basic and ps_basic, by the hashes of the containers
    // the title packs.
    for (const xenos_asm::CorpusShader& c : xenos_asm::Corpus()) {
      if (c.name != "vs_basic" && c.name != "ps_basic") continue;
      const xenos_asm::Assembled a = xenos_asm::Assemble(c.desc);
      (c.desc.pixel ? g_ps : g_vs) = FindShaderEntry(HashShaderContainer(a.bytes.data()));
    }
    if (g_vs == nullptr || g_ps == nullptr) return false;
    g_vs_host = CreateCachedShader(State().device.get(), *g_vs);
    g_ps_host = CreateCachedShader(State().device.get(), *g_ps);
    const GuestVertexElement els[3] = {Element(0, 57 | 0 << 10 | 1 << 13 | 2 << 16 | 5 << 19, 0),
                                       Element(12, 37 | 0 << 10 | 1 << 13 | 4 << 16 | 5 << 19, 5),
                                       Element(20, 6 | 2 << 10 | 1 << 13 | 0 << 16 | 3 << 19, 10)};
    g_layout = BuildHostVertexLayout(els, 3);
    std::filesystem::remove(list);
    return g_vs_host != nullptr && g_ps_host != nullptr;
  }();
  return ok;
}

PipelineInputs Inputs() { return {g_vs_host.get(), g_ps_host.get(), &g_layout}; }

// Key n: one RGBA8 target blended with source factor, destination factor
// and alpha destination factor picked from n (14 distinct Vulkan factors
// each: 2744 states), all channels written.
PipelineKey KeyOf(uint32_t n) {
  static const uint32_t kFactors[14] = {0, 1, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 16, 14};
  PipelineKey k;
  k.vs_entry = reinterpret_cast<uint64_t>(g_vs);
  k.ps_entry = reinterpret_cast<uint64_t>(g_ps);
  k.layout_hash = 0x5EED;
  k.topology = 4;
  k.color_formats[0] = static_cast<uint32_t>(plume::RenderFormat::R8G8B8A8_UNORM);
  k.target_count = 1;
  k.sample_count = 1;
  const uint32_t src = kFactors[n % 14], dst = kFactors[n / 14 % 14], alpha_dst = kFactors[n / 196 % 14];
  k.blend_controls[0] = src | dst << 8 | 1 << 16 | alpha_dst << 24;
  for (int i = 1; i < 4; ++i) k.blend_controls[i] = 0x00010001;
  k.write_mask = 0xF;
  return k;
}

// Keys the look-ups cycle through (their pipelines built once).
constexpr uint32_t kLookupKeys = 16;
std::vector<PipelineKey> g_keys;
bool LookupKeys() {
  if (!g_keys.empty()) return true;
  std::lock_guard<std::mutex> lock(State().mutex);
  // Draws differ by their declarations as well: each key its own layout
  // hash (the host layout they share is what the pipeline reads).
  for (uint32_t i = 0; i < kLookupKeys; ++i) {
    g_keys.push_back(KeyOf(i));
    g_keys.back().layout_hash = 0x5EED + 0x9E3779B97F4A7C15ull * (i + 1);
    if (GetPipelineLocked(g_keys.back(), Inputs()) == nullptr) return false;
  }
  return true;
}

void SetMemo(bool on) {
  quelm::norvi_gpu::Latched();
  quelm::norvi_gpu::g_latched.pipeline_memo = on ? 1 : 0;
}

void BM_LastKeyHit(benchmark::State& st) {
  if (!Ready() || !LookupKeys()) return st.SkipWithError("no device or pipelines");
  std::lock_guard<std::mutex> lock(State().mutex);
  const PipelineKey key = g_keys[3];
  for (auto _ : st) benchmark::DoNotOptimize(GetPipelineLocked(key, Inputs()));
}
BENCHMARK(BM_LastKeyHit);

void BM_Memcmp192(benchmark::State& st) {
  PipelineKey a = KeyOf(3), b = KeyOf(3);
  for (auto _ : st) {
    benchmark::DoNotOptimize(&a);
    benchmark::DoNotOptimize(&b);
    benchmark::DoNotOptimize(std::memcmp(&a, &b, sizeof a));
  }
}
BENCHMARK(BM_Memcmp192);

// Each look-up a key other than the last: the memo's set answers (memo on)
// or the key map does (memo off).
void Cycle(benchmark::State& st, bool memo) {
  if (!Ready() || !LookupKeys()) return st.SkipWithError("no device or pipelines");
  SetMemo(memo);
  std::lock_guard<std::mutex> lock(State().mutex);
  for (const PipelineKey& k : g_keys) GetPipelineLocked(k, Inputs());
  uint32_t i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(GetPipelineLocked(g_keys[i], Inputs()));
    i = (i + 1) % kLookupKeys;
  }
  SetMemo(true);
}
void BM_MemoHit(benchmark::State& st) { Cycle(st, true); }
BENCHMARK(BM_MemoHit);
void BM_MapHit(benchmark::State& st) { Cycle(st, false); }
BENCHMARK(BM_MapHit);

void BM_Xxh3MapFind(benchmark::State& st) {
  std::vector<PipelineKey> keys;
  std::unordered_map<uint64_t, int> map;
  for (uint32_t i = 0; i < kLookupKeys; ++i) {
    keys.push_back(KeyOf(i));
    keys.back().layout_hash = 0x5EED + 0x9E3779B97F4A7C15ull * (i + 1);
    map[XXH3_64bits(&keys.back(), sizeof(PipelineKey))] = static_cast<int>(i);
  }
  uint32_t i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(map.find(XXH3_64bits(&keys[i], sizeof(PipelineKey))));
    i = (i + 1) % kLookupKeys;
  }
}
BENCHMARK(BM_Xxh3MapFind);

// The driver's share of a build: plume's vkCreateGraphicsPipelines timed
// where it is made.
PFN_vkCreateGraphicsPipelines g_real_create = nullptr;
std::atomic<uint64_t> g_create_ns{0};
VKAPI_ATTR VkResult VKAPI_CALL TimedCreate(VkDevice device, VkPipelineCache cache, uint32_t n, const VkGraphicsPipelineCreateInfo* info,
                                           const VkAllocationCallbacks* alloc, VkPipeline* out) {
  const auto t0 = std::chrono::steady_clock::now();
  const VkResult r = g_real_create(device, cache, n, info, alloc, out);
  g_create_ns += static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
  return r;
}

// Keys no other measurement builds.
std::atomic<uint32_t> g_next_key{1000};

void BM_ColdBuild(benchmark::State& st) {
  if (!Ready()) return st.SkipWithError("no device");
  g_real_create = vkCreateGraphicsPipelines;
  vkCreateGraphicsPipelines = &TimedCreate;
  g_create_ns = 0;
  uint64_t builds = 0;
  for (auto _ : st) {
    auto p = Build(KeyOf(g_next_key++), Inputs());
    if (!p) {
      st.SkipWithError("build failed");
      break;
    }
    ++builds;
  }
  vkCreateGraphicsPipelines = g_real_create;
  st.counters["create_ns"] = builds != 0 ? static_cast<double>(g_create_ns.load()) / static_cast<double>(builds) : 0;
}
BENCHMARK(BM_ColdBuild)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

// 200 listed keys, their shaders created: from the hand-over to the last
// pipeline built.
constexpr uint32_t kPrebuildKeys = 200;
void BM_Prebuild(benchmark::State& st) {
  if (!Ready()) return st.SkipWithError("no device");
  const unsigned workers = static_cast<unsigned>(st.range(0));
  for (auto _ : st) {
    st.PauseTiming();
    StopPipelinePrebuild();
    ResetPrebuildForTesting();
    PrebuildServices services;
    services.workers = workers;
    SetPrebuildServicesForTesting(services);
    std::vector<std::unique_ptr<PrebuildJob>> jobs;
    for (uint32_t i = 0; i < kPrebuildKeys; ++i) {
      const std::vector<uint8_t> record = EncodeRecord(KeyOf(g_next_key++), g_layout);
      auto job = std::make_unique<PrebuildJob>();
      if (!DecodeRecord(record.data(), record.size(), *job)) return st.SkipWithError("record did not decode");
      jobs.push_back(std::move(job));
    }
    PipelineShaderLoaded(g_vs);
    PipelineShaderLoaded(g_ps);
    const uint64_t start = PrebuildEpochLocked();
    st.ResumeTiming();
    QueuePrebuildJobs(std::move(jobs));
    // Every finished job counts once, built or not.
    while (PrebuildEpochLocked() - start < kPrebuildKeys) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    st.PauseTiming();
    {
      std::lock_guard<std::mutex> lock(State().mutex);
      if (PrebuildCountsLocked().holding != kPrebuildKeys) st.SkipWithError("a prebuild failed");
    }
    st.ResumeTiming();
  }
  st.counters["pipelines_per_s"] = benchmark::Counter(static_cast<double>(kPrebuildKeys) * static_cast<double>(st.iterations()),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Prebuild)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  morvex::bench::GoalReporter runs;
  if (!morvex::bench::RunBenchmarks(argc, argv, runs)) return 1;
  const std::string suffix = morvex::bench::DriverSuffix();
  auto ratio = [&](const char* name, const std::string& ours, const std::string& peer) {
    if (runs.Has(ours) && runs.Has(peer) && runs.Ns(peer) > 0) {
      morvex::bench::PrintRatio(name + suffix, runs.Ns(ours) / runs.Ns(peer), "<=", 1.5);
    }
  };
  ratio("pipeline_last_key_hit_vs_memcmp192", "BM_LastKeyHit", "BM_Memcmp192");
  ratio("pipeline_memo_hit_vs_xxh3_map", "BM_MemoHit", "BM_Xxh3MapFind");
  ratio("pipeline_map_hit_vs_xxh3_map", "BM_MapHit", "BM_Xxh3MapFind");
  const std::string cold = "BM_ColdBuild/iterations:40/real_time";
  if (runs.Has(cold) && runs.Counter(cold, "create_ns") > 0) {
    morvex::bench::PrintRatio("pipeline_cold_build_vs_vkCreateGraphicsPipelines" + suffix,
                              runs.Ns(cold) / runs.Counter(cold, "create_ns"), "<=", 1.1);
  }
  const std::string one = "BM_Prebuild/1/iterations:1/real_time";
  for (int n : {2, 4}) {
    const std::string name = "BM_Prebuild/" + std::to_string(n) + "/iterations:1/real_time";
    if (!runs.Has(one) || !runs.Has(name) || runs.Ns(name) <= 0) continue;
    // The speed-up over one worker per worker.
    morvex::bench::PrintRatio("pipeline_prebuild_200_keys_speedup_per_worker_" + std::to_string(n) + "_workers" + suffix,
                              runs.Ns(one) / runs.Ns(name) / n, ">=", 0.7);
  }
  StopPipelinePrebuild();
  return 0;
}
