// Test fixture: a plume device of the recording null backend, for units that take a device of their own.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "plume/plume_null.h"

namespace norvi::gpu::testing {

class NullDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::make_shared<plume::null::NullState>();
    iface_ = plume::null::CreateNullInterface(state_);
    device_ = iface_->createDevice();
    ASSERT_NE(nullptr, device_);
  }
  int32_t Live(plume::null::Kind k) { return state_->live[static_cast<size_t>(k)]; }

  std::shared_ptr<plume::null::NullState> state_;
  std::unique_ptr<plume::RenderInterface> iface_;
  std::unique_ptr<plume::RenderDevice> device_;
};

}  // namespace norvi::gpu::testing
