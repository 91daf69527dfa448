// A whole guest space for tests, a synthetic device block in it, and small
// helpers to build the headers the hooks read.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "device_block.h"
#include "guest_memory.h"

namespace norvi::gpu::testing {

class GuestSpaceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!space_) space_ = std::make_unique<guest::ReservedGuestSpace>();
    guest::SetGuestMemory(space_->view());
  }
  void SetUp() override {
    ASSERT_TRUE(space_->ok());
    guest::SetGuestMemory(space_->view());
  }
  const guest::GuestMemory& mem() const { return guest::Memory(); }
  uint8_t* host(uint32_t a, uint32_t n) const { return mem().Translate(a, n); }
  void Zero(uint32_t a, uint32_t n) const { std::memset(host(a, n), 0, n); }
  void W(uint32_t a, uint32_t v) const { mem().Store32(a, v); }
  uint32_t R(uint32_t a) const { return mem().Load32(a); }

  static inline std::unique_ptr<guest::ReservedGuestSpace> space_;
};

// A zeroed device block at a fixed physical address with a surface and a
// depth surface of 1280x720 available for binding.
class DeviceTest : public GuestSpaceTest {
 protected:
  static constexpr uint32_t kDev = 0x40000000;
  static constexpr uint32_t kRt = 0x40010000;     // colour surface header
  static constexpr uint32_t kDepth = 0x40010100;  // depth surface header
  static constexpr uint32_t kTex = 0x40010200;    // texture header
  static constexpr uint32_t kVb = 0x40010300;     // vertex buffer header

  void SetUp() override {
    GuestSpaceTest::SetUp();
    Zero(kDev, native::blk::kSize);
    Zero(kRt, 0x1000);
    dev = native::DeviceAt(kDev);
    ASSERT_TRUE(dev);
    // Surface word 36: extent (width - 1) << 18 | (height - 1) << 3.
    W(kRt + 36, (1279u << 18) | (719u << 3));
    W(kRt + 28, 0x00060000);  // colour info, format 6
    W(kDepth + 36, (1279u << 18) | (719u << 3));
    W(kDepth + 28, 0x00010000);
    W(kDepth + 32, 0x1);
  }
  native::Device dev;
};

}  // namespace norvi::gpu::testing
