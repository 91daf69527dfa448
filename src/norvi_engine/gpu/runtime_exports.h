// Runtime-facing exports and the device, thread and pipeline hooks.
//
// Device hooks run on the thread that starts or shuts the renderer down;
// BeforeDeviceDestroyed runs under the renderer state mutex. The thread and
// pipeline hooks may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "plume/plume_render_interface.h"

extern "C" uint64_t RexStoreCardsHostBytes(int32_t selector);

namespace quelm {
void CodegenChecksReport(int seconds);

namespace norvi_gpu {

void BeforeDeviceCreated();
void OnDeviceCreated(plume::RenderDevice* device);
void BeforeDeviceDestroyed();

// Starts a thread that lives until the process ends: never joined or
// destroyed. The stack size is not used on this platform.
void StartLongLivedThread(void (*body)(), size_t stack_size);
void OnRenderThreadStart();
void OnBackgroundThreadStart(const char* name);
void OnPrebuildWorkerStart();
unsigned PrebuildWorkers(unsigned n);
void BeforePipelineBind(plume::RenderPipeline* pipeline);
void NotePipelineBuilt();
void ReportNvk();
void ControlNvkLocked();

// The precise-barriers answer the A/B step reads (target 1).
bool PreciseBarriersAnswer();

std::filesystem::path NextToExecutable(const std::string& path);
uint64_t PmullHash(const void* data, size_t size, uint64_t seed);
int64_t SteadyMs();

}  // namespace norvi_gpu
}  // namespace quelm
