// Least forms of the draw-translation and guest services the renderer foundation calls.
//
// These stand until the draw translation and the title interface's guest
// services land; each does what its callers rely on and no more. Every
// operation whose name ends in Locked needs the renderer state mutex.
#pragma once

#include <atomic>
#include <cstdint>

namespace norvi::gpu {

struct VideoState;
struct PresentImage;

// Draw translation.
bool GameShadersBuiltIn();
bool BuildDrawLayout(VideoState& state);
void StartPipelinePrebuild();
void StopPipelinePrebuild();
namespace detail {
void FinishRecordingLocked(VideoState& state);
void CompleteMemExportsLocked(uint32_t slot);
void ReleaseCacheCopiesLocked(uint32_t slot);
}  // namespace detail
bool FrontBufferWrittenLocked(uint32_t guest_address);
PresentImage FrontBufferImageLocked(uint32_t guest_address);
void FlushVertexFillsLocked();
void FlushTextureFillsLocked();
uint64_t NextChainSeq();

struct MemoryCounts4 {
  uint64_t a = 0, b = 0, c = 0, d = 0;
};
void SurfaceMemoryLocked(uint64_t& count, uint64_t& bytes);
MemoryCounts4 TextureMemoryLocked();      // textures, bytes, resolve targets, their bytes
MemoryCounts4 StreamCacheMemoryLocked();  // pool bytes, used bytes, streams, index ranges
MemoryCounts4 PipelineCountsLocked();     // built, prebuilt unused, waiting, listed
uint64_t ShaderCacheHostBytes();
uint32_t ResolutionScale();
namespace RenderScale {
inline constexpr uint32_t kNumerators[] = {1, 3, 2, 5, 3};
inline constexpr uint32_t kDenominators[] = {1, 2, 1, 2, 1};
}  // namespace RenderScale

// Guest services (command buffers, callbacks).
// 0 not yet read, 1 on, -1 off.
extern std::atomic<int32_t> g_hook_fast_paths;
bool HookFastPathsInit();
void FlushRecordedVertices(uint32_t device);
void RunReadyCallbacks();
struct CommandBufferUsage {
  uint64_t bytes = 0, count = 0, spare_bytes = 0, spare_count = 0, live = 0;
};
CommandBufferUsage CommandBufferMemoryUsage();

}  // namespace norvi::gpu
