// Test fixture: the renderer over plume's recording null backend, with a fake window.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "gpu/backend/native_window.h"
#include "gpu/backend/render_interface.h"
#include "gpu/backend/video_state.h"
#include "plume/plume_null.h"

namespace norvi::gpu::testing {

class NullRendererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::ResetStateForTesting();
    null_ = std::make_shared<plume::null::NullState>();
    auto state = null_;
    detail::SetInterfaceFactoryForTesting([state] { return plume::null::CreateNullInterface(state); });
    SetNativeWindowSource({[](plume::RenderWindow* w) {
                             w->window = 1;
                             return true;
                           },
                           [](uint32_t* w, uint32_t* h) {
                             *w = 640;
                             *h = 360;
                             return true;
                           }});
  }
  void TearDown() override {
    detail::ResetStateForTesting();
    detail::SetInterfaceFactoryForTesting({});
    SetNativeWindowSource({});
  }
  void Fail(plume::null::Kind kind, uint32_t nth) { null_->fail_at[static_cast<size_t>(kind)] = nth; }
  int32_t Live(plume::null::Kind kind) { return null_->live[static_cast<size_t>(kind)]; }

  std::shared_ptr<plume::null::NullState> null_;
};

}  // namespace norvi::gpu::testing
