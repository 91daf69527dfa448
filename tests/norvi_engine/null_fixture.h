// Test fixture: the renderer over plume's recording null backend, with a fake window.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "../support/null_renderer.h"
#include "gpu/backend/render_interface.h"
#include "gpu/backend/video_state.h"
#include "plume/plume_null.h"

namespace norvi::gpu::testing {

class NullRendererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    null_ = UseNullRenderer(640, 360);
  }
  void TearDown() override { StopNullRenderer(); }
  void Fail(plume::null::Kind kind, uint32_t nth) { null_->fail_at[static_cast<size_t>(kind)] = nth; }
  int32_t Live(plume::null::Kind kind) { return null_->live[static_cast<size_t>(kind)]; }

  std::shared_ptr<plume::null::NullState> null_;
};

}  // namespace norvi::gpu::testing
