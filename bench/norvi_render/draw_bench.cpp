// A delta-chain draw of the title's vs_basic and ps_basic that changes only a pixel-shader constant, recorded through the draw
// translation on the driver the environment names (lavapipe for the goals), against recording the same plume calls directly and
// against the same draw outside a chain (nothing reused).
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench_goal.h"
#include "gpu/backend/video_state.h"
#include "gpu/render/draw_binding.h"
#include "title_draw_fixture.h"

namespace {

using namespace norvi::gpu;
using norvi::gpu::testing::TitleDraws;

TitleDraws* Draws() {
  static TitleDraws* d = [] {
    auto* t = new TitleDraws();
    if (!t->Open(true)) return static_cast<TitleDraws*>(nullptr);
    t->Quad(0, 0, 0, 64, 64, 0xFFFF0000u);
    return t;
  }();
  return d;
}

// Submits now and then, so the upload ring never runs out (not timed).
void Drain(benchmark::State& state, uint64_t i) {
  if ((i & 1023) != 1023) return;
  state.PauseTiming();
  detail::SubmitAndWaitLocked(State());
  state.ResumeTiming();
}

void ChainDraw(benchmark::State& state, bool chain) {
  TitleDraws* d = Draws();
  if (d == nullptr) {
    state.SkipWithError("no device");
    return;
  }
  d->Draw(0, 6);
  uint64_t i = 0;
  for (auto _ : state) {
    // Only the tint changes: no chunk of the image.
    d->Float(6016, (i & 1) ? 1.0f : 0.5f);
    g_chain_hint = ChainHint{chain ? NextChainSeq() : 0, {0, 0}};
    if (!d->Draw(0, 6)) state.SkipWithError("the draw was dropped");
    Drain(state, i++);
  }
  g_chain_hint = ChainHint{};
}
void BM_ChainDrawConstantsOnly(benchmark::State& state) { ChainDraw(state, true); }
void BM_DrawOutsideAChain(benchmark::State& state) { ChainDraw(state, false); }

// What that draw records, made directly: the push constants, the two
// constant sets at new offsets (a new pixel-stage block and shared block)
// and the draw, with the constants written into the ring.
void BM_DirectRecording(benchmark::State& state) {
  TitleDraws* d = Draws();
  if (d == nullptr) {
    state.SkipWithError("no device");
    return;
  }
  d->Draw(0, 6);
  plume::RenderCommandList* list = Video::CommandListLocked();
  uint8_t shared[1360] = {};
  float constants[4] = {1, 1, 1, 1};
  // The vertex stage's constants stay where the first upload put them, as
  // the chain draw's do.
  UploadRing::Allocation vs = Video::UploadsLocked()->AllocateWithRoom(64, 4112, 256);
  uint64_t i = 0;
  for (auto _ : state) {
    UploadRing& ring = *Video::UploadsLocked();
    constants[0] = (i & 1) ? 1.0f : 0.5f;
    const UploadRing::Allocation ps = ring.AllocateWithRoom(sizeof constants, 4112, 256);
    std::memcpy(ps.host, constants, sizeof constants);
    const UploadRing::Allocation sc = ring.Upload(shared, sizeof shared, 256);
    const uint64_t push[3] = {vs.device_address, ps.device_address, sc.device_address};
    list->setGraphicsPushConstants(0, push, 0, sizeof push);
    const uint32_t off6 = static_cast<uint32_t>(ps.offset), off7 = static_cast<uint32_t>(sc.offset);
    list->setGraphicsDescriptorSetDynamic(ps.set_a, 6, &off6, 1);
    list->setGraphicsDescriptorSetDynamic(sc.set_b, 7, &off7, 1);
    list->drawInstanced(6, 1, 0, 0);
    if ((i & 1023) == 1023) {
      state.PauseTiming();
      detail::SubmitAndWaitLocked(State());
      // Binds are forgotten with the list: the next draw through the
      // translation binds everything again, and the list is its own.
      d->Draw(0, 6);
      list = Video::CommandListLocked();
      vs = Video::UploadsLocked()->AllocateWithRoom(64, 4112, 256);
      state.ResumeTiming();
    }
    ++i;
  }
}

BENCHMARK(BM_ChainDrawConstantsOnly);
BENCHMARK(BM_DrawOutsideAChain);
BENCHMARK(BM_DirectRecording);

}  // namespace

int main(int argc, char** argv) {
  morvex::bench::GoalReporter runs;
  if (!morvex::bench::RunBenchmarks(argc, argv, runs)) return 1;
  const char* chain = "BM_ChainDrawConstantsOnly";
  if (runs.Has(chain) && runs.Has("BM_DirectRecording") && runs.Ns("BM_DirectRecording") > 0) {
    morvex::bench::PrintRatio("chain_draw_constants_only_vs_direct_recording", runs.Ns(chain) / runs.Ns("BM_DirectRecording"), "<=", 3);
  }
  if (runs.Has(chain) && runs.Has("BM_DrawOutsideAChain") && runs.Ns("BM_DrawOutsideAChain") > 0) {
    morvex::bench::PrintRatio("chain_draw_vs_reuse_off", runs.Ns(chain) / runs.Ns("BM_DrawOutsideAChain"), "<=", 0.5);
  }
  if (TitleDraws* d = Draws()) d->Close();
  return 0;
}
