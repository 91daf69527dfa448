// Test title: hand-written guest functions in the recompiler's output form
// (a weak sub_XXXXXXXX forwarding to its body __imp__sub_XXXXXXXX).
#include "default/title_addresses.h"
#include "rex/kernel/xboxkrnl.h"
#include "rex/ppc/context.h"
#include "rex/runtime/function_dispatcher.h"

using namespace test_title;

PPC_EXTERN_FUNC(sub_82088CE0);
PPC_EXTERN_FUNC(sub_82100000);
PPC_EXTERN_FUNC(sub_821CBFF0);
PPC_EXTERN_FUNC(sub_821CC100);

// Free routine: r3 the block (physical memory).
PPC_FUNC_IMPL(__imp__sub_82088CE0) {
  ctx.r4.u64 = ctx.r3.u32;
  ctx.r3.u64 = 0;
  __imp__MmFreePhysicalMemory(ctx, base);
}
PPC_WEAK_FUNC(sub_82088CE0) { __imp__sub_82088CE0(ctx, base); }

// Title screen state: reads pad 0; Start leaves for the menu.
PPC_FUNC_IMPL(__imp__sub_821CBFF0) {
  const uint32_t obj = ctx.r3.u32;
  PPC_STORE_U32(obj + kObjFrames, PPC_LOAD_U32(obj + kObjFrames) + 1);
  ctx.r3.u64 = 0;
  ctx.r4.u64 = 0;
  ctx.r5.u64 = obj + kObjPadState;
  __imp__XamInputGetState(ctx, base);
  const uint16_t buttons = ctx.r3.u32 == 0 ? PPC_LOAD_U16(obj + kObjPadState + 4) : 0;
  if (buttons & kPadStart) PPC_STORE_U32(obj + kObjState, kMenuHandler);
  ctx.r3.u64 = obj;
}
PPC_WEAK_FUNC(sub_821CBFF0) { __imp__sub_821CBFF0(ctx, base); }

// Menu state: B goes back to the title screen.
PPC_FUNC_IMPL(__imp__sub_821CC100) {
  const uint32_t obj = ctx.r3.u32;
  PPC_STORE_U32(obj + kObjMenuFrames, PPC_LOAD_U32(obj + kObjMenuFrames) + 1);
  ctx.r3.u64 = 0;
  ctx.r4.u64 = 0;
  ctx.r5.u64 = obj + kObjPadState;
  __imp__XamInputGetState(ctx, base);
  const uint16_t buttons = ctx.r3.u32 == 0 ? PPC_LOAD_U16(obj + kObjPadState + 4) : 0;
  if (buttons & kPadB) PPC_STORE_U32(obj + kObjState, kTitleScreenHandler);
  ctx.r3.u64 = obj;
}
PPC_WEAK_FUNC(sub_821CC100) { __imp__sub_821CC100(ctx, base); }

// Main thread: announce itself, enter the title screen, then run the
// current state's handler once per 16 ms frame.
PPC_FUNC_IMPL(__imp__sub_82100000) {
  ctx.r3.u64 = kBannerText;
  ctx.r4.u64 = sizeof(kBanner) - 1;
  ppc_trap(ctx, base, 20);
  ctx.r1.u64 = ctx.r1.u32 - 0x60;
  // Load the mode and call its Clear once; its own code notes the call.
  const uint32_t handle_out = ctx.r1.u32 + 0x58;
  ctx.r3.u64 = kModePathText;
  ctx.r4.u64 = 8;
  ctx.r5.u64 = 0;
  ctx.r6.u64 = handle_out;
  __imp__XexLoadImage(ctx, base);
  if (ctx.r3.u32 == 0) {
    const uint32_t before = PPC_LOAD_U32(kModeTrace);
    ctx.r3.u64 = 0;
    ctx.r4.u64 = 0;
    ctx.r5.u64 = 0;
    ctx.r6.u64 = 0;
    PPC_CALL_INDIRECT_FUNC(kModeClear);
    const uint32_t after = PPC_LOAD_U32(kModeTrace);
    if (after == before + 1 && PPC_LOAD_U32(kModeTrace + 4 + 4 * before) == kModeClear) {
      ctx.r3.u64 = kModeRanText;
      ctx.r4.u64 = sizeof(kModeRan) - 1;
      ppc_trap(ctx, base, 20);
    }
  }
  const uint32_t obj = kTitleScreenObject;
  PPC_STORE_U32(obj + kObjState, kTitleScreenHandler);
  const uint32_t interval = ctx.r1.u32 + 0x50;
  for (;;) {
    ctx.r3.u64 = obj;
    const uint32_t handler = PPC_LOAD_U32(obj + kObjState);
    PPC_CALL_INDIRECT_FUNC(handler);
    // -16 ms, relative, in 100 ns units.
    const int64_t delay = -160000;
    PPC_STORE_U32(interval, static_cast<uint32_t>(static_cast<uint64_t>(delay) >> 32));
    PPC_STORE_U32(interval + 4, static_cast<uint32_t>(delay));
    ctx.r3.u64 = 1;
    ctx.r4.u64 = 0;
    ctx.r5.u64 = interval;
    __imp__KeDelayExecutionThread(ctx, base);
  }
}
PPC_WEAK_FUNC(sub_82100000) { __imp__sub_82100000(ctx, base); }
