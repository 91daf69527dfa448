// Hook tests over the renderer's own render queue: a fresh kit, the hooks
// bound to the real queue with the gate opened by hand (no host device
// here), and a guest call helper that puts arguments in registers.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <mutex>

#include "gpu/backend/render_thread.h"
#include "gpu/backend/video_state.h"
#include "guest_memory.h"
#include "kit_seam.h"
#include "latch.h"
#include "records.h"
#include "render_queue_binding.h"
#include "render_queue_ops.h"
#include "test_kit.h"
#include "texture_layout.h"

#define REAL_QUEUE_ENTRY(name) extern "C" void morvex_norvi_entry_##name(norvi::gpu::kit::PPCContext&, uint8_t*);

REAL_QUEUE_ENTRY(Direct3D_CreateDevice)

namespace norvi::gpu::testing {

class RealQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quelm::norvi_gpu::detail::g_active.store(1);
    State().ready.store(true, std::memory_order_release);
    BindRenderQueue();
    ASSERT_TRUE(records::Init());
    // 32-bit colour (format 6) and depth (0x16) in the title's format table.
    guest::Memory().Store16(native::kFormatTable + 2 * 6, 32);
    guest::Memory().Store16(native::kFormatTable + 2 * 0x16, 32);
  }
  void TearDown() override {
    render_thread::Drain();
    SetRenderQueueOps(RenderQueueOps{});
    State().ready.store(false, std::memory_order_release);
    Video::SetGuestDevice(0);
  }

  void W(uint32_t a, uint32_t v) const { guest::Memory().Store32(a, v); }
  uint32_t R(uint32_t a) const { return guest::Memory().Load32(a); }

  // Calls an entry with r3.. set from `gpr`; answers r3.
  uint32_t Call(void (*fn)(kit::PPCContext&, uint8_t*), std::initializer_list<uint32_t> gpr) {
    kit::PPCContext& ctx = kit.context();
    for (int i = 3; i <= 10; ++i) kit::Gpr(ctx, i) = 0;
    int n = 3;
    for (uint32_t v : gpr) kit::Gpr(ctx, n++) = v;
    fn(ctx, kit.base());
    return static_cast<uint32_t>(kit::Gpr(ctx, 3));
  }
  // A device through its entry; answers the block address.
  uint32_t CreateDevice() {
    const uint32_t out = 0x83001000;
    W(out, 0xFFFFFFFF);
    Call(&morvex_norvi_entry_Direct3D_CreateDevice, {0, 1, 0, 0, 0, out});
    return R(out);
  }
  // Everything queued so far has run; the caller then holds the state mutex.
  std::unique_lock<std::mutex> Settled() {
    render_thread::Drain();
    return std::unique_lock<std::mutex>(State().mutex);
  }

  TestKit kit;
};

}  // namespace norvi::gpu::testing
