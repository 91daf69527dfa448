// Test fixture: the draw translation over plume's recording null backend, a guest space with surface and texture objects, device images and a log capture.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gpu/backend/render_interface.h"
#include "gpu/backend/video_state.h"
#include "gpu/draw_types.h"
#include "gpu/guest/guest_memory.h"
#include "util/byte_order.h"
#include "plume/plume_null.h"
#include "rex/logging.h"
#include "log_lines.h"
#include "null_renderer.h"

namespace norvi::gpu::testing {

// Keeps the renderer's log lines while it lives.
class RenderLog : public LogLines {
 public:
  RenderLog() : LogLines(rex::LogGpu()) {}
};

// Guest surface object fields (big-endian words from byte 24).
struct SurfaceSpec {
  uint32_t width = 1280, height = 720;
  uint32_t edram = 0, pitch = 1280, msaa = 0;
  uint32_t colour_format = 0;  // bits 16-19 of the word at 28
  uint32_t format_word = 6;    // 22 or 23: depth
};

class RenderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!space_) space_ = std::make_unique<guest::ReservedGuestSpace>();
  }
  void SetUp() override {
    ASSERT_TRUE(space_->ok());
    guest::SetGuestMemory(space_->view());
    null_ = UseNullRenderer(1280, 720);
    ASSERT_TRUE(Video::CreateHostDevice());
    lock_ = std::unique_lock<std::mutex>(State().mutex);
    image_.assign(kDeviceImageBytes, 0);
  }
  void TearDown() override {
    if (lock_.owns_lock()) lock_.unlock();
    StopNullRenderer();
  }

  void W(uint32_t a, uint32_t v) const { guest::Memory().Store32(a, v); }
  void Surface(uint32_t a, const SurfaceSpec& s) const {
    W(a + 24, (s.pitch & 0x3FFF) | (s.msaa << 16));
    W(a + 28, (s.edram & 0xFFF) | (s.colour_format << 16));
    W(a + 36, ((s.width - 1) << 18) | ((s.height - 1) << 3));
    W(a + 40, s.format_word);
  }
  // A 2D texture object: its fetch constant at +28 (type 2, base address,
  // size, swizzle identity 0x688 = X Y Z W).
  void Texture2D(uint32_t a, uint32_t width, uint32_t height, uint32_t base, uint32_t format = 6, uint32_t swizzle = 0x688) const {
    W(a + 28, 2u | (1u << 31));
    W(a + 32, (base & 0xFFFFF000u) | format);
    W(a + 36, (width - 1) | ((height - 1) << 13));
    W(a + 40, swizzle << 1);
    W(a + 44, 0);
    W(a + 48, 1u << 9);
  }
  void ImageWord(uint32_t offset, uint32_t v) { morvex::util::StoreBE32(image_.data() + offset, v); }
  void ImageFloat(uint32_t offset, float v) { morvex::util::StoreBEF32(image_.data() + offset, v); }
  void BindImageTargets(uint32_t c0, uint32_t c1 = 0, uint32_t depth = 0) {
    ImageWord(12616, c0);
    ImageWord(12620, c1);
    ImageWord(12632, depth);
  }
  void Viewport(float x, float y, float w, float h) {
    ImageFloat(12824, x);
    ImageFloat(12828, y);
    ImageFloat(12832, w);
    ImageFloat(12836, h);
  }
  // Commands recorded since the last call.
  std::vector<plume::null::NullCommand> Commands() {
    std::vector<plume::null::NullCommand> out(null_->commands.begin() + static_cast<std::ptrdiff_t>(seen_), null_->commands.end());
    seen_ = null_->commands.size();
    return out;
  }
  void Fail(plume::null::Kind kind, uint32_t nth) { null_->fail_at[static_cast<size_t>(kind)] = null_->created[static_cast<size_t>(kind)] + nth; }
  uint32_t Created(plume::null::Kind kind) const { return null_->created[static_cast<size_t>(kind)]; }
  int32_t Live(plume::null::Kind kind) const { return null_->live[static_cast<size_t>(kind)]; }

  std::shared_ptr<plume::null::NullState> null_;
  std::unique_lock<std::mutex> lock_;
  std::vector<uint8_t> image_;
  size_t seen_ = 0;
  static inline std::unique_ptr<guest::ReservedGuestSpace> space_;
};

}  // namespace norvi::gpu::testing
