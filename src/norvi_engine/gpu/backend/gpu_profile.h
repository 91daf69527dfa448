// GPU profile (timestamps by kind of work per frame) and the periodic memory report.
//
// Every profile operation runs with the renderer state mutex held.
// MaybeReportMemory runs on the render thread without it and takes it itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace norvi::gpu {
struct VideoState;

namespace gpu_profile {
extern bool g_recording_timed;
uint32_t Label(std::string_view text);
std::string_view Name(uint32_t id);
void Mark(VideoState& state, uint32_t label);
void CountDraw(VideoState& state, uint32_t label);
void BeginList(VideoState& state);
void EndList(VideoState& state, bool final);
void Collect(VideoState& state, uint32_t slot);
// The last report's text (tests).
std::string LastReport();
}  // namespace gpu_profile

void MaybeReportMemory();
// The three lines of the last memory report (tests).
std::string LastMemoryReport();

}  // namespace norvi::gpu
