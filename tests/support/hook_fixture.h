// Hook tests: a fresh kit and recording queue per test, and a guest call
// helper that puts arguments in registers and stack words.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>

#include "device.h"
#include "device_block.h"
#include "fences.h"
#include "kit_seam.h"
#include "latch_stub.h"
#include "recording_queue.h"
#include "test_kit.h"

#define ENTRY(name) extern "C" void morvex_norvi_entry_##name(PPCContext&, uint8_t*);

namespace norvi::gpu::testing {

class HookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quelm::norvi_gpu::detail::g_active = 1;
    g_title_reset();
  }
  static void g_title_reset();

  const guest::GuestMemory& mem() const { return guest::Memory(); }
  void W(uint32_t a, uint32_t v) const { mem().Store32(a, v); }
  uint32_t R(uint32_t a) const { return mem().Load32(a); }

  // Calls a generated-signature function with r3.. set from `gpr`, stack
  // words (positions 8..) from `stack`, f1.. from `fpr`. Answers r3.
  uint32_t Call(PPCFunc* fn, std::initializer_list<uint32_t> gpr,
                std::initializer_list<uint32_t> stack = {}, std::initializer_list<double> fpr = {},
                uint64_t r3_before = 0xDEADBEEFCAFEull) {
    PPCContext& ctx = kit.context();
    for (int i = 3; i <= 10; ++i) kit::Gpr(ctx, i) = 0;
    kit::Gpr(ctx, 3) = r3_before;
    int n = 3;
    for (uint32_t v : gpr) kit::Gpr(ctx, n++) = v;
    const uint32_t sp = static_cast<uint32_t>(kit::Gpr(ctx, 1));
    uint32_t pos = 8;
    for (uint32_t v : stack) mem().Store32(sp + 0x14 + 8 * pos++, v);
    int f = 1;
    for (double v : fpr) kit::SetFpr(ctx, f++, v);
    fn(ctx, kit.base());
    last_r3 = kit::Gpr(ctx, 3);
    return static_cast<uint32_t>(last_r3);
  }

  // Presentation parameters for a 1280x720 device with a depth buffer.
  uint32_t Params(uint32_t front_format = 0, bool depth = true) {
    const uint32_t p = 0x83000000;
    for (uint32_t i = 0; i < 31; ++i) W(p + 4 * i, 0);
    W(p + 0, 1280);
    W(p + 4, 720);
    W(p + 8, 6);  // colour format
    W(p + 36, depth ? 1 : 0);
    W(p + 40, 0x16);  // depth format
    W(p + 64, front_format);
    return p;
  }
  // Creates a device through its entry; answers the block address.
  uint32_t CreateDevice(uint32_t type = 1, uint32_t params = 0) {
    const uint32_t out = 0x83001000;
    W(out, 0xFFFFFFFF);
    result = Call(morvex_norvi_entry_Direct3D_CreateDevice_ptr(), {0, type, 0, 0, params, out});
    return R(out);
  }
  static PPCFunc* morvex_norvi_entry_Direct3D_CreateDevice_ptr();

  TestKit kit;
  RecordingQueue queue;
  uint64_t last_r3 = 0;
  uint32_t result = 0;
};

}  // namespace norvi::gpu::testing
