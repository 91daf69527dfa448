// Frame capture to file: one presented frame, scanned out at its own size, handed to a waiting thread and written as a PPM.
//
// CaptureFrame may be called from any thread but the presenting one. The
// answer is made by the present (AnswerFrameCaptureLocked) with the
// renderer state mutex held.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "gpu/backend/video_state.h"
#include "gpu/draw_types.h"

namespace norvi::gpu {

// A captured picture: 8-bit red, green, blue, alpha (255) a pixel, rows
// top to bottom, `stride` = 4 x width.
struct RawImage {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stride = 0;
  std::vector<uint8_t> data;
};

// Waits up to `timeout_ms` for a present with an image to answer; true with
// `image` filled, false with `image` untouched.
bool CaptureFrame(RawImage& image, int32_t timeout_ms);

// The present's capture step: answers the pending request when `image` is
// presentable.
void AnswerFrameCaptureLocked(VideoState& state, const PresentImage* image);

// The readback row pitch in pixels for a width: a multiple of 64.
inline uint32_t CapturePitch(uint32_t width) { return (width + 63u) & ~63u; }

// Writes `image` as a binary PPM ("P6"), replacing the file. False (logged
// by the caller) when the file cannot be created or written.
bool WritePpm(const std::filesystem::path& path, const RawImage& image);

namespace detail {
// The requests made and served so far (tests).
uint64_t CaptureRequests();
uint64_t CaptureServed();
}  // namespace detail

}  // namespace norvi::gpu
