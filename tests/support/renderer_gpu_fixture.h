// Test fixture: the renderer's host device on the driver ctest picks, a guest space, a device image, the state lock and an open command list; the validation log is checked after each test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "gpu/backend/render_interface.h"
#include "gpu/backend/video_state.h"
#include "gpu/draw_types.h"
#include "gpu/guest/guest_memory.h"
#include "gpu_environment.h"

namespace norvi::gpu::testing {

class RendererGpuTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!space_) space_ = std::make_unique<guest::ReservedGuestSpace>();
  }
  void SetUp() override {
    ASSERT_TRUE(GpuEnvironment::Get().ok()) << "host device set-up failed";
    guest::SetGuestMemory(space_->view());
    lock_ = std::unique_lock<std::mutex>(State().mutex);
    image_.assign(kDeviceImageBytes, 0);
    ASSERT_TRUE(Video::EnsureCommandListLocked());
  }
  // Under the lock, before the last submission.
  virtual void BeforeSubmitLocked() {}
  // Under the lock, once the GPU has finished.
  virtual void AfterSubmitLocked() {}
  void TearDown() override {
    if (!lock_.owns_lock()) return;
    BeforeSubmitLocked();
    detail::SubmitAndWaitLocked(State());
    AfterSubmitLocked();
    lock_.unlock();
    EXPECT_EQ("", GpuEnvironment::Get().ValidationLog());
  }

  std::unique_lock<std::mutex> lock_;
  std::vector<uint8_t> image_;
  static inline std::unique_ptr<guest::ReservedGuestSpace> space_;
};

}  // namespace norvi::gpu::testing
