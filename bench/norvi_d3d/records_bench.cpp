// Command-buffer recording and replay and the guest-callback fast exit,
// each against its peer in the same run: recording a 100-draw buffer
// against issuing the same 100 draws to the render queue, the render
// thread's cost per replayed draw against its cost per queued draw, and
// RunReadyCallbacks with nothing pending against an empty call. The draw
// translation is the placeholder (it does nothing), so the figures are the
// queue's, capture's and replay's own.
#include <benchmark/benchmark.h>

#include "bench_goal.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "callbacks.h"
#include "command_recording.h"
#include "device_block.h"
#include "gpu/backend/render_thread.h"
#include "gpu/backend/video_state.h"
#include "guest_memory.h"
#include "latch.h"
#include "records.h"
#include "render_queue_binding.h"
#include "render_queue_ops.h"
#include "test_kit.h"

extern "C" void morvex_norvi_entry_Direct3D_CreateDevice(PPCContext&, uint8_t*);
extern "C" void morvex_norvi_entry_D3DDevice_DrawVertices(PPCContext&, uint8_t*);
extern "C" void morvex_norvi_entry_D3DDevice_BeginCommandBuffer(PPCContext&, uint8_t*);
extern "C" void morvex_norvi_entry_D3DDevice_EndCommandBuffer(PPCContext&, uint8_t*);
extern "C" void morvex_norvi_entry_D3DDevice_RunCommandBuffer(PPCContext&, uint8_t*);

namespace {

using namespace norvi::gpu;
namespace b = native::blk;

constexpr uint32_t kDraws = 100;
constexpr uint32_t kCommandBuffer = 0x830A0000;

struct Fixture {
  testing::TestKit kit;
  uint32_t device = 0;
  native::Device d;
  Fixture() {
    quelm::norvi_gpu::detail::g_active = 1;
    State().ready.store(true, std::memory_order_release);
    BindRenderQueue();
    PPCContext& ctx = kit.context();
    kit::Gpr(ctx, 3) = 0;
    kit::Gpr(ctx, 4) = 1;
    kit::Gpr(ctx, 8) = 0x83001000;
    morvex_norvi_entry_Direct3D_CreateDevice(ctx, kit.base());
    device = guest::Memory().Load32(0x83001000);
    d = native::DeviceAt(device);
  }
  void Call(void (*fn)(PPCContext&, uint8_t*), std::initializer_list<uint32_t> gpr) {
    PPCContext& ctx = kit.context();
    int n = 3;
    for (uint32_t v : gpr) kit::Gpr(ctx, n++) = v;
    fn(ctx, kit.base());
  }
  // One draw as a title makes it: a constant group changed, then the draw.
  void Draw(uint32_t i) {
    d.SetW(b::kVsConstants + 64 * (i % 64), i);
    d.SetDirty(0, d.Dirty(0) | (uint64_t{1} << (63 - i % 64)));
    Call(&morvex_norvi_entry_D3DDevice_DrawVertices, {device, 4, 0, 3});
  }
  void Record() {
    Call(&morvex_norvi_entry_D3DDevice_BeginCommandBuffer, {device, kCommandBuffer, 0, 0, 0, 0, 0});
    for (uint32_t i = 0; i < kDraws; ++i) Draw(i);
    Call(&morvex_norvi_entry_D3DDevice_EndCommandBuffer, {device});
  }
};

Fixture& F() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_DirectDraws100(benchmark::State& st) {
  Fixture& f = F();
  for (auto _ : st) {
    for (uint32_t i = 0; i < kDraws; ++i) f.Draw(i);
    st.PauseTiming();
    render_thread::Drain();
    st.ResumeTiming();
  }
}
BENCHMARK(BM_DirectDraws100)->MinTime(1.0);

void BM_RecordDraws100(benchmark::State& st) {
  Fixture& f = F();
  for (auto _ : st) f.Record();
}
BENCHMARK(BM_RecordDraws100)->MinTime(1.0);

// The render thread's time for what is queued while it is held: released
// at the start of the timing, timed until everything has run.
template <typename QueueWork>
void TimeRenderThread(benchmark::State& st, QueueWork queue_work) {
  std::mutex m;
  std::condition_variable cv;
  for (auto _ : st) {
    st.PauseTiming();
    bool held = true;
    render_thread::QueueUnlocked([&] {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return !held; });
    });
    queue_work();
    st.ResumeTiming();
    {
      std::lock_guard<std::mutex> lock(m);
      held = false;
    }
    cv.notify_all();
    render_thread::Drain();
  }
}

void BM_QueuedDirectDraws100(benchmark::State& st) {
  Fixture& f = F();
  TimeRenderThread(st, [&] {
    for (uint32_t i = 0; i < kDraws; ++i) f.Draw(i);
  });
}
BENCHMARK(BM_QueuedDirectDraws100)->MinTime(1.0);

void BM_QueuedReplay100(benchmark::State& st) {
  Fixture& f = F();
  f.Record();
  TimeRenderThread(st, [&] { f.Call(&morvex_norvi_entry_D3DDevice_RunCommandBuffer, {f.device, kCommandBuffer}); });
}
BENCHMARK(BM_QueuedReplay100)->MinTime(1.0);

__attribute__((noinline)) void EmptyCall() { asm volatile(""); }
void (*volatile g_empty)() = &EmptyCall;
void (*volatile g_ready)() = &RunReadyCallbacks;

void BM_EmptyCall(benchmark::State& st) {
  for (auto _ : st) g_empty();
}
BENCHMARK(BM_EmptyCall);

void BM_RunReadyCallbacksNothingPending(benchmark::State& st) {
  F();
  for (auto _ : st) g_ready();
}
BENCHMARK(BM_RunReadyCallbacksNothingPending);

}  // namespace

int main(int argc, char** argv) {
  morvex::bench::GoalReporter runs;
  if (!morvex::bench::RunBenchmarks(argc, argv, runs)) return 1;
  auto ratio = [&](const char* name, const char* a, const char* b, double goal) {
    if (runs.Has(a) && runs.Has(b) && runs.Ns(b) > 0) morvex::bench::PrintRatio(name, runs.Ns(a) / runs.Ns(b), "<=", goal);
  };
  ratio("record_100_draws_vs_issue_them", "BM_RecordDraws100/min_time:1.000", "BM_DirectDraws100/min_time:1.000", 1.5);
  ratio("replayed_draw_vs_queued_draw_render_thread", "BM_QueuedReplay100/min_time:1.000", "BM_QueuedDirectDraws100/min_time:1.000", 1.2);
  ratio("run_ready_callbacks_nothing_pending_vs_empty_call", "BM_RunReadyCallbacksNothingPending", "BM_EmptyCall", 2.0);
  return 0;
}
