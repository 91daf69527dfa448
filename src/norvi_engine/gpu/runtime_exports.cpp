// Runtime-facing exports and the device, thread and pipeline hooks.
#include "gpu/runtime_exports.h"

#include <xxhash.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "gpu/backend/render_interface.h"
#include "gpu/record_proxy.h"
#include "gpu/tuning.h"
#include "vulkan_ext.h"
#include "rex/filesystem.h"
#include "rex/logging.h"

// Connects the renderer to the runtime through hooks around device creation and teardown, thread
// starts and pipeline builds, along with a few path, hash and clock helpers. Several hooks do
// nothing here and exist so that their callers link. The main work happens before the device is
// created, when the tuning keys are logged and, on Vulkan, the barrier and robustness choices are
// passed to the render layer. The barrier choice is also kept in an atomic for the statistics code
// to read later.
extern "C" __attribute__((visibility("default"))) uint64_t RexStoreCardsHostBytes(int32_t) { return 0; }

namespace quelm {

__attribute__((visibility("default"))) void CodegenChecksReport(int) {}

namespace norvi_gpu {
namespace {
std::atomic<bool> g_precise_answer{false};
std::atomic<uint64_t> g_pipelines_built{0};
std::atomic<int64_t> g_last_build_ms{0};

const char* TF(bool v) { return v ? "true" : "false"; }
}  // namespace

bool PreciseBarriersAnswer() { return g_precise_answer.load(std::memory_order_relaxed); }

// Must run before the device exists, since it sets the options the device is created under. The
// log line is written on any backend.
void BeforeDeviceCreated() {
  std::string poison = quelm_norvi_diag_poison_slots() ? " (TEST: quelm_norvi_diag_poison_slots)" : "";
  std::string policy;
  if (quelm_norvi_memory_policy()) {
    policy = fmt::format(" (textures reserve {} MB, stream cache {} MB and {} s idle, upload trim {} frames)", quelm_norvi_textures_reserve_mb(),
                         quelm_norvi_stream_cache_mb(), quelm_norvi_stream_cache_idle_s(), quelm_norvi_upload_trim_frames());
  }
  REX_INFO(rex::LogCore(), "[norvi] quelm_norvi_exact_streams {}; quelm_norvi_keep_gpu_written {}{}; quelm_norvi_memory_policy {}{}",
           TF(quelm_norvi_exact_streams()), TF(quelm_norvi_keep_gpu_written()), poison, TF(quelm_norvi_memory_policy()), policy);
  // On other backends the stored barrier answer stays false.
  if (norvi::gpu::detail::LatchBackend() != norvi::gpu::Backend::kVulkan) return;
  const bool precise = EnhancementActive(EnhancementGroup::kGpu, quelm_norvi_precise_barriers());
  // Kept so that the A/B step, after switching precise barriers off, can bring back this answer
  // instead of forcing them on.
  g_precise_answer.store(precise, std::memory_order_relaxed);
  plume::SetVulkanPreciseBarriers(precise);
  plume::SetVulkanPipelineRobustnessOff(EnhancementActive(EnhancementGroup::kGpu, quelm_gpu_robustness_off()));
  // The pipeline cache file would be configured here; its key is gated off.
  if (!EnhancementActive(EnhancementGroup::kGpu, quelm_norvi_pipeline_cache())) return;
}

void OnDeviceCreated(plume::RenderDevice* device) {
  if (device == nullptr || norvi::gpu::detail::LatchBackend() != norvi::gpu::Backend::kVulkan) return;
  const bool off = EnhancementActive(EnhancementGroup::kGpu, quelm_gpu_robustness_off());
  REX_INFO(rex::LogCore(), "[norvi] pipeline robustness (quelm_gpu_robustness_off): {}",
           off ? "off where the device allows it" : "as the device has it (key off)");
  if (!EnhancementActive(EnhancementGroup::kGpu, quelm_norvi_pipeline_cache())) return;
}

void BeforeDeviceDestroyed() {
  record::Shutdown();
  // No pipeline-cache saver was started (its key is gated off).
}

void StartLongLivedThread(void (*body)(), size_t) {
  // Detached: the thread runs until it returns or the process ends.
  std::thread(body).detach();
}

void OnRenderThreadStart() {}
void OnBackgroundThreadStart(const char*) {}
void OnPrebuildWorkerStart() {}
unsigned PrebuildWorkers(unsigned n) { return n; }
void BeforePipelineBind(plume::RenderPipeline*) {}

void NotePipelineBuilt() {
  g_pipelines_built.fetch_add(1, std::memory_order_relaxed);
  g_last_build_ms.store(SteadyMs(), std::memory_order_relaxed);
}

void ReportNvk() {}
void ControlNvkLocked() {}

std::filesystem::path NextToExecutable(const std::string& path) {
  std::filesystem::path p(path);
  // A path with a root directory is returned unchanged, while a relative one such as "cache/a.bin"
  // is placed under the executable's folder, whatever the working directory is.
  if (p.has_root_directory()) return p;
  return rex::filesystem::GetExecutableFolder() / p;
}

// This is XXH3 with a 64-bit result, so equal data, size and seed give equal hashes.
uint64_t PmullHash(const void* data, size_t size, uint64_t seed) { return XXH3_64bits_withSeed(data, size, seed); }

int64_t SteadyMs() {
  // The steady clock has no fixed starting point, so only differences between two values mean
  // anything.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace norvi_gpu
}  // namespace quelm
