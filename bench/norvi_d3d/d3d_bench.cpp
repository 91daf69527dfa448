// Cost of a hooked call through its dispatcher against a direct call of
// the state operation, and of a draw hook up to the queued item (with a
// stand-in capture that copies three 512-byte chunks of the block, the
// shape of a typical delta). Goals: the dispatcher adds under 20 ns; the
// draw hook costs under 1 us; vertical blanks within 1 % of the period with
// no interval more than 1 ms off.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "bench_goal.h"
#include "device.h"
#include "device_state.h"
#include "draw_call.h"
#include "render_queue_ops.h"
#include "shader_objects.h"
#include "shader_records.h"
#include "test_kit.h"
#include "latch.h"
#include "test_title.h"
#include "vblank.h"

extern "C" void morvex_norvi_entry_D3DDevice_DrawVertices(PPCContext&, uint8_t*);
extern "C" void morvex_norvi_entry_Direct3D_CreateDevice(PPCContext&, uint8_t*);

namespace {

using namespace norvi::gpu;

struct Fixture {
  testing::TestKit kit;
  uint32_t device = 0;
  Fixture() {
    quelm::norvi_gpu::detail::g_active = 1;
    PPCContext& ctx = kit.context();
    kit::Gpr(ctx, 4) = 1;
    kit::Gpr(ctx, 8) = 0x83001000;
    morvex_norvi_entry_Direct3D_CreateDevice(ctx, kit.base());
    device = guest::Memory().Load32(0x83001000);
    guest::Memory().Store32(0x84000000 + 28, 0x12345678);
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_SetTextureDirect(benchmark::State& state) {
  Fixture& f = F();
  const native::Device d = native::DeviceAt(f.device);
  uint32_t s = 0;
  for (auto _ : state) {
    native::SetTexture(d, s++ & 15, 0x84000000);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SetTextureDirect);

void BM_SetTextureThroughDispatcher(benchmark::State& state) {
  Fixture& f = F();
  PPCContext& ctx = f.kit.context();
  uint32_t s = 0;
  for (auto _ : state) {
    kit::Gpr(ctx, 3) = f.device;
    kit::Gpr(ctx, 4) = s++ & 15;
    kit::Gpr(ctx, 5) = 0x84000000;
    sub_8209D660(ctx, f.kit.base());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SetTextureThroughDispatcher);

// Capture stand-in: three changed chunks copied into a preallocated ring.
std::vector<uint8_t> g_ring(1 << 20);
size_t g_ring_pos = 0;
void QueueDrawStandIn(uint32_t device, const DrawCall& draw, uint32_t, uint32_t) {
  const uint8_t* block = guest::Memory().Translate(device, native::blk::kSize);
  if (g_ring_pos + 3 * 512 + sizeof(DrawCall) > g_ring.size()) g_ring_pos = 0;
  std::memcpy(&g_ring[g_ring_pos], &draw, sizeof(draw));
  g_ring_pos += sizeof(draw);
  for (uint32_t chunk : {0u, 2u, 20u}) {
    std::memcpy(&g_ring[g_ring_pos], block + chunk * 512, 512);
    g_ring_pos += 512;
  }
}

void BM_DrawHookToQueuedItem(benchmark::State& state) {
  Fixture& f = F();
  RenderQueueOps ops;
  ops.gate = [] { return true; };
  ops.queue_draw = QueueDrawStandIn;
  SetRenderQueueOps(ops);
  PPCContext& ctx = f.kit.context();
  for (auto _ : state) {
    kit::Gpr(ctx, 3) = f.device;
    kit::Gpr(ctx, 4) = 4;
    kit::Gpr(ctx, 5) = 0;
    kit::Gpr(ctx, 6) = 300;
    morvex_norvi_entry_D3DDevice_DrawVertices(ctx, f.kit.base());
    benchmark::ClobberMemory();
  }
  SetRenderQueueOps(RenderQueueOps{});
}
BENCHMARK(BM_DrawHookToQueuedItem);

// The draw path's shader look-up: a vertex and a pixel shader per draw,
// answered by the memo, against the same two asked with the memo cleared
// each time (registry and translation).
struct ShaderPair {
  uint32_t vs = 0, ps = 0;
  ShaderPair() {
    F();
    const auto& m = guest::Memory();
    for (uint32_t k = 0; k < 2; ++k) {
      const uint32_t c = 0x85000000 + 0x1000 * k;
      m.Store32(c, 0x102A1100u | (k == 0 ? 1u : 0u));
      m.Store32(c + 4, 36);
      m.Store32(c + 8, 64);
      (k == 0 ? vs : ps) = native::CreateShaderRecord(c, k == 1);
    }
  }
};

void BM_FindShaderMemoHit(benchmark::State& state) {
  static ShaderPair p;
  for (auto _ : state) {
    benchmark::DoNotOptimize(FindShaderLocked(p.vs, RecordKind::VertexShader));
    benchmark::DoNotOptimize(FindShaderLocked(p.ps, RecordKind::PixelShader));
  }
}
BENCHMARK(BM_FindShaderMemoHit);

void BM_FindShaderMemoMiss(benchmark::State& state) {
  static ShaderPair p;
  for (auto _ : state) {
    ForgetShaderAddressLocked(p.vs);
    ForgetShaderAddressLocked(p.ps);
    benchmark::DoNotOptimize(FindShaderLocked(p.vs, RecordKind::VertexShader));
    benchmark::DoNotOptimize(FindShaderLocked(p.ps, RecordKind::PixelShader));
  }
}
BENCHMARK(BM_FindShaderMemoMiss);

// Vertical-blank pacing over 5 s at the guest video mode's 59.94 Hz: mean
// period against the ideal and the largest deviation of an interval.
std::vector<std::chrono::steady_clock::time_point> g_vblank_times;
void BM_VblankPeriodAndJitter(benchmark::State& state) {
  Fixture& f = F();
  (void)f;
  namespace vb = morvex::norvi_vblank;
  for (uint32_t i = 0; i < vb::kVblankHandlerBytes; ++i) guest::Memory().Store8(vb::kVblankHandler + i, 0);
  vb::kVblankHandlerHash = vb::Fnv1a64(guest::Memory().Translate(vb::kVblankHandler, 1), vb::kVblankHandlerBytes);
  guest::Memory().Store32(0x820005F8, 0x82100000);
  guest::Memory().Store32(0x82100000, f.device);
  vb::ResetForTesting();
  vb::VblankServices s;
  s.refresh_rate = [] { return 59.94f; };
  s.execute_interrupt = [](uint32_t, uint32_t) { g_vblank_times.push_back(std::chrono::steady_clock::now()); };
  vb::SetServices(s);
  vb::Keys().display_sync = false;
  for (auto _ : state) {
    g_vblank_times.clear();
    g_vblank_times.reserve(1000);
    vb::Start();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    vb::Stop();
  }
  const double ideal = 1e9 / 59.94;
  double worst = 0;
  for (size_t i = 1; i < g_vblank_times.size(); ++i) {
    const double dt = std::chrono::duration<double, std::nano>(g_vblank_times[i] - g_vblank_times[i - 1]).count();
    worst = std::max(worst, std::abs(dt - ideal));
  }
  const size_t n = g_vblank_times.size();
  const double mean = n > 1 ? std::chrono::duration<double, std::nano>(g_vblank_times.back() - g_vblank_times.front()).count() / double(n - 1) : 0;
  state.counters["vblanks"] = double(n);
  state.counters["period_error_pct"] = mean > 0 ? 100.0 * std::abs(mean - ideal) / ideal : 100.0;
  state.counters["max_jitter_ms"] = worst / 1e6;
  vb::SetServices({});
  vb::Keys().display_sync = true;
}
BENCHMARK(BM_VblankPeriodAndJitter)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  morvex::bench::GoalReporter runs;
  if (!morvex::bench::RunBenchmarks(argc, argv, runs)) return 1;
  if (runs.Has("BM_SetTextureThroughDispatcher") && runs.Has("BM_SetTextureDirect")) {
    morvex::bench::PrintGoal("dispatch_added", runs.Ns("BM_SetTextureThroughDispatcher") - runs.Ns("BM_SetTextureDirect"),
                             "ns", "<", 20);
  }
  if (runs.Has("BM_DrawHookToQueuedItem")) {
    morvex::bench::PrintGoal("draw_hook_to_queued_item", runs.Ns("BM_DrawHookToQueuedItem"), "ns", "<", 1000);
  }
  const char* vblank = "BM_VblankPeriodAndJitter/iterations:1";
  if (runs.Has(vblank)) {
    morvex::bench::PrintGoal("vblank_period_error", runs.Counter(vblank, "period_error_pct"), "%", "<", 1);
    morvex::bench::PrintGoal("vblank_max_jitter", runs.Counter(vblank, "max_jitter_ms"), "ms", "<", 1);
  }
  return 0;
}
