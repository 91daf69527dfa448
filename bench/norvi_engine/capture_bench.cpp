// Draw capture cost per draw: whole copies and deltas of 1 to 3 changed chunks against a plain copy of the block.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "gpu/backend/render_thread.h"
#include "gpu/draw_capture.h"
#include "gpu/guest_memory.h"

namespace {

using namespace norvi::gpu;

uint8_t g_block[kDeviceImageBytes];
uint8_t* Translate(uint32_t a) { return a == 0x10000 ? g_block : nullptr; }

void BM_PlainCopy(benchmark::State& state) {
  std::vector<uint8_t> out(kDeviceImageBytes);
  for (auto _ : state) {
    std::memcpy(out.data(), g_block, kDeviceImageBytes);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_PlainCopy);

// The capture alone: with the queue stopped before its first push, each
// draw runs at once on this thread (its translation is the least form, a
// no-op), so the time is the capture, one closure and the state lock.
void BM_Capture(benchmark::State& state) {
  render_thread::Stop();
  SetGuestTranslator(&Translate);
  const int changed = static_cast<int>(state.range(0));
  uint32_t k = 0;
  for (auto _ : state) {
    if (changed < 0) SnapshotDeltasNewFrame();  // every draw starts a chain: a whole copy
    for (int c = 0; c < changed; ++c) g_block[ChunkOffset(kDeltaReadChunks.chunks[(k + 7 * c) % kDeltaReadChunks.count])] ^= 1;
    ++k;
    QueueDraw(0x10000, DrawCall{}, 0, 0);
  }
}
BENCHMARK(BM_Capture)->Arg(-1)->Arg(1)->Arg(2)->Arg(3);

}  // namespace

BENCHMARK_MAIN();
