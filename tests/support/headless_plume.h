// Test fixture: a headless plume device, queue, command list and fence on
// the Vulkan driver ctest picks (VK_ICD_FILENAMES), with no window and no
// renderer. `Base` is the GoogleTest fixture type (Test or TestWithParam).
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "plume/plume_vulkan.h"

namespace morvex_test {

template <typename Base = ::testing::Test>
class HeadlessPlume : public Base {
 protected:
  void SetUp() override {
    iface_ = plume::CreateVulkanInterface();
    ASSERT_NE(nullptr, iface_);
    device_ = iface_->createDevice();
    ASSERT_NE(nullptr, device_);
    queue_ = device_->createCommandQueue(plume::RenderCommandListType::DIRECT);
    list_ = queue_->createCommandList();
    fence_ = device_->createCommandFence();
    ASSERT_NE(nullptr, list_);
    ASSERT_NE(nullptr, fence_);
  }
  // Ends the open list, submits it and waits for the GPU.
  void Run() {
    list_->end();
    queue_->executeCommandLists(list_.get(), fence_.get());
    queue_->waitForCommandFence(fence_.get());
  }

  std::unique_ptr<plume::RenderInterface> iface_;
  std::unique_ptr<plume::RenderDevice> device_;
  std::unique_ptr<plume::RenderCommandQueue> queue_;
  std::unique_ptr<plume::RenderCommandList> list_;
  std::unique_ptr<plume::RenderCommandFence> fence_;
};

}  // namespace morvex_test
