// Draw capture cost per draw: whole copies and deltas of 1 to 3 changed chunks against a plain copy of the block.
// Goal: a delta of 3 chunks costs at most half the whole capture.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench_goal.h"
#include "gpu/backend/render_thread.h"
#include "gpu/draw_capture.h"
#include "gpu/guest/guest_memory.h"

namespace {

using namespace norvi::gpu;

constexpr uint32_t kDeviceA = 0x10000, kDeviceB = 0x20000;
// A small guest space holding the two device blocks.
uint8_t g_space[kDeviceB + kDeviceImageBytes];
uint8_t* const g_blocks[2] = {g_space + kDeviceA, g_space + kDeviceB};

// The floor: one copy of the block into a buffer that is kept (the stores
// cannot be dropped), nothing else.
void BM_PlainCopy(benchmark::State& state) {
  std::vector<uint8_t> out(kDeviceImageBytes);
  for (auto _ : state) {
    std::memcpy(out.data(), g_blocks[0], kDeviceImageBytes);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PlainCopy);

// One draw as the hooks queue it. With the queue stopped before its first
// push, each draw runs at once on this thread (its translation is the
// placeholder's, a no-op), so the time is the capture, the closure, both locks and
// the render-side rebuild: the whole per-draw cost but the thread hand-off.
//
// Arg -1: the system's own whole copy, a chain start (kind 1): two devices
// draw in turn, so every draw starts a chain with no other work (no frame
// reset in the loop). Args 1-3: deltas of the chain with that many changed
// state chunks and no dirty constant groups.
void BM_Capture(benchmark::State& state) {
  render_thread::Stop();
  guest::SetGuestMemory(guest::GuestMemory(g_space, sizeof(g_space)));
  const int changed = static_cast<int>(state.range(0));
  SnapshotDeltasNewFrame();
  uint32_t k = 0;
  for (auto _ : state) {
    uint32_t device = kDeviceA;
    if (changed < 0) {
      device = (k & 1) ? kDeviceB : kDeviceA;
    } else {
      for (int c = 0; c < changed; ++c) g_blocks[0][ChunkOffset(kDeltaReadChunks.chunks[(k + 7 * c) % kDeltaReadChunks.count])] ^= 1;
    }
    ++k;
    QueueDraw(device, DrawCall{}, 0, 0);
  }
  guest::SetGuestMemory({});
}
BENCHMARK(BM_Capture)->Arg(-1)->Arg(1)->Arg(2)->Arg(3);

}  // namespace

int main(int argc, char** argv) {
  morvex::bench::GoalReporter runs;
  if (!morvex::bench::RunBenchmarks(argc, argv, runs)) return 1;
  if (runs.Has("BM_Capture/3") && runs.Has("BM_Capture/-1")) {
    morvex::bench::PrintRatio("capture_delta3_vs_whole", runs.Ns("BM_Capture/3") / runs.Ns("BM_Capture/-1"), "<=", 0.5);
  }
  return 0;
}
