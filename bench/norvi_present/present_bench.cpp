// Present cost per frame: the overlay-only path and a 1280 x 720 scan-out, against an empty submit-and-present loop, and that loop against vkcube.
//
// Needs an X server (DISPLAY) and a Vulkan driver. Every loop presents in
// the mode the renderer applies (norvi_vsync); vkcube runs on the same
// driver and display in that mode, its start-up taken out by timing two
// runs of different lengths. Goals: the presents at most 1.5x the empty
// loop, the empty loop at most 1.2x vkcube's frame. MORVEX_BENCH_DRIVER,
// when set, names the driver in the goal lines.
#include <SDL.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_goal.h"

#include "gpu/backend/native_window.h"
#include "test_window.h"
#include "gpu/backend/present.h"
#include "gpu/backend/render_interface.h"
#include "gpu/backend/video_state.h"
#include "rex/logging.h"

namespace {

using namespace norvi::gpu;

bool Ready() {
  static const bool ok = [] {
    if (!rex::LoggingStarted()) rex::StartLogging();
    if (!testing::OpenRendererWindow("norvi present bench", 1280, 720, false).empty()) return false;
    if (!Video::CreateHostDevice()) return false;
    // One present applies the renderer's present mode to the swap chain.
    presentation::PresentOverlayOnly();
    return true;
  }();
  return ok;
}

// Acquire, move the image to present, submit the slot and present.
void BM_EmptySubmitPresent(benchmark::State& st) {
  if (!Ready()) return st.SkipWithError("no device");
  VideoState& s = State();
  for (auto _ : st) {
    std::lock_guard<std::mutex> lock(s.mutex);
    uint32_t index = 0;
    if (!s.swap_chain->acquireTexture(s.slot_semaphores[s.slot].get(), &index)) return st.SkipWithError("acquire failed");
    plume::RenderCommandSemaphore* acquired = s.slot_semaphores[s.slot].get();
    plume::RenderCommandSemaphore* release = s.swap_semaphores[index].get();
    Video::EnsureCommandListLocked();
    s.list->barriers(plume::RenderBarrierStage::GRAPHICS, {s.swap_chain->getTexture(index), plume::RenderTextureLayout::PRESENT});
    detail::SubmitAndAdvance(s, acquired, release);
    s.swap_chain->present(index, &release, 1);
  }
}
BENCHMARK(BM_EmptySubmitPresent)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_OverlayOnlyPresent(benchmark::State& st) {
  if (!Ready()) return st.SkipWithError("no device");
  for (auto _ : st) presentation::PresentOverlayOnly();
}
BENCHMARK(BM_OverlayOnlyPresent)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_ScanOut1280x720(benchmark::State& st) {
  if (!Ready()) return st.SkipWithError("no device");
  VideoState& s = State();
  std::unique_ptr<plume::RenderTexture> texture;
  std::unique_ptr<plume::RenderTextureView> view;
  PresentImage image;
  uint32_t layout = 0;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    Video::EnsureCommandListLocked();
    texture = s.device->createTexture(plume::RenderTextureDesc::Texture2D(1280, 720, 1, plume::RenderFormat::R8G8B8A8_UNORM));
    view = texture->createTextureView(plume::RenderTextureViewDesc::Texture2D(plume::RenderFormat::R8G8B8A8_UNORM));
    std::vector<uint8_t> pixels(1280 * 720 * 4, 128);
    Video::UploadRGBA8Locked(texture.get(), 1280, 720, pixels.data());
    image.slot = static_cast<int32_t>(Video::AllocateTextureSlotLocked());
    Video::SetTextureSlotLocked(uint32_t(image.slot), texture.get(), view.get());
    layout = static_cast<uint32_t>(plume::RenderTextureLayout::SHADER_READ);
  }
  image.texture = texture.get();
  image.layout = &layout;
  image.width = 1280;
  image.height = 720;
  for (auto _ : st) presentation::PresentFrame(&image);
  std::lock_guard<std::mutex> lock(s.mutex);
  Video::FreeTextureSlotLocked(uint32_t(image.slot));
  Video::RetireLocked(std::move(view));
  Video::RetireLocked(std::move(texture));
}
BENCHMARK(BM_ScanOut1280x720)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// vkcube's milliseconds a frame at 1280 x 720 in the given present mode:
// runs of 60 and 360 frames, the difference over 300 frames. Negative when
// vkcube is missing or fails.
double VkcubeFrameMs(int present_mode) {
  auto run = [&](int frames) {
    const std::string cmd = "vkcube --width 1280 --height 720 --present_mode " + std::to_string(present_mode) + " --c " +
                            std::to_string(frames) + " >/dev/null 2>&1";
    const auto t0 = std::chrono::steady_clock::now();
    const int status = std::system(cmd.c_str());
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return status == 0 ? ms : -1.0;
  };
  const double a = run(60), b = run(360);
  if (a < 0 || b < 0 || b <= a) return -1.0;
  return (b - a) / 300.0;
}

}  // namespace

int main(int argc, char** argv) {
  morvex::bench::GoalReporter runs;
  if (!morvex::bench::RunBenchmarks(argc, argv, runs)) return 1;
  const std::string suffix = morvex::bench::DriverSuffix();
  const std::string empty = "BM_EmptySubmitPresent/min_time:2.000/real_time";
  for (const auto& [name, what] : {std::pair{"BM_OverlayOnlyPresent/min_time:2.000/real_time", "present_overlay_only"},
                                   std::pair{"BM_ScanOut1280x720/min_time:2.000/real_time", "present_scan_out_1280x720"}}) {
    if (runs.Has(name) && runs.Has(empty)) {
      morvex::bench::PrintRatio(what + std::string("_vs_empty") + suffix, runs.Ns(name) / runs.Ns(empty), "<=", 1.5);
    }
  }
  if (runs.Has(empty) && State().swap_chain) {
    // The swap chain's mode: FIFO with vertical sync, else immediate.
    const int mode = State().swap_chain->presentWaitsForRefresh() ? 2 : 0;
    const double cube = VkcubeFrameMs(mode);
    if (cube > 0) {
      std::printf("vkcube %.2f ms a frame (present mode %d), empty present %.2f ms\n", cube, mode, runs.Ns(empty) / 1e6);
      morvex::bench::PrintRatio("present_empty_vs_vkcube" + suffix, runs.Ns(empty) / 1e6 / cube, "<=", 1.2);
    } else {
      std::printf("vkcube did not run: no ratio against it\n");
    }
  }
  return 0;
}
