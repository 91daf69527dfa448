// Test title: hand-written guest functions in the recompiler's output form
// (a weak sub_XXXXXXXX forwarding to its body __imp__sub_XXXXXXXX).
#include "default/d3d_scenario.h"
#include "default/title_addresses.h"
#include "default/title_shaders.h"
#include "default/title_textures.h"
#include "rex/kernel/xboxkrnl.h"
#include "rex/ppc/context.h"
#include "rex/runtime/function_dispatcher.h"

using namespace test_title;

PPC_EXTERN_FUNC(sub_82088CE0);
PPC_EXTERN_FUNC(sub_82100000);
PPC_EXTERN_FUNC(sub_82110C00);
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

// The status line, composed in guest memory and handed to DbgPrint:
// "test title: frame F: own Direct3D code N, vertical blanks V".
namespace {
uint32_t PutText(uint8_t* base, uint32_t at, const char* text) {
  for (; *text != 0 && at + 1 < kStatusText + kStatusTextBytes; ++text) PPC_STORE_U8(at++, static_cast<uint8_t>(*text));
  return at;
}
uint32_t PutNumber(uint8_t* base, uint32_t at, uint32_t v) {
  char digits[11];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  char text[11];
  for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
  text[n] = 0;
  return PutText(base, at, text);
}
void PrintStatus(PPCContext& ctx, uint8_t* base) {
  uint32_t at = PutText(base, kStatusText, "test title: frame ");
  at = PutNumber(base, at, PPC_LOAD_U32(kScenarioFrames));
  at = PutText(base, at, ": own Direct3D code ");
  at = PutNumber(base, at, PPC_LOAD_U32(kOwnD3DCalls));
  at = PutText(base, at, ", vertical blanks ");
  at = PutNumber(base, at, PPC_LOAD_U32(kVblankCount));
  PPC_STORE_U8(at, 0);
  ctx.r3.u64 = kStatusText;
  __imp__DbgPrint(ctx, base);
}

// Waits 16 ms (relative, in 100 ns units) with the interval at `interval`.
void DelayFrame(PPCContext& ctx, uint8_t* base, uint32_t interval) {
  const int64_t delay = -160000;
  PPC_STORE_U32(interval, static_cast<uint32_t>(static_cast<uint64_t>(delay) >> 32));
  PPC_STORE_U32(interval + 4, static_cast<uint32_t>(delay));
  ctx.r3.u64 = 1;
  ctx.r4.u64 = 0;
  ctx.r5.u64 = interval;
  __imp__KeDelayExecutionThread(ctx, base);
}
}  // namespace

// Drawing thread: one Direct3D frame per 16 ms frame, with a status line
// after the first frame and every kStatusEveryFrames frames. The title
// screen keeps its own pace on the main thread whatever the presents cost.
PPC_FUNC_IMPL(__imp__sub_82110C00) {
  ctx.r1.u64 = ctx.r1.u32 - 0x60;
  const uint32_t interval = ctx.r1.u32 + 0x50;
  for (;;) {
    // A clear of every target through the function table (flags in r6,
    // ARGB in r7, depth in f1, stencil in r9), then the scenario's frame,
    // also reached through the table.
    ctx.r3.u64 = PPC_LOAD_U32(kScenarioResult + 4);
    ctx.r4.u64 = 0;
    ctx.r5.u64 = 0;
    ctx.r6.u64 = 0x31;
    ctx.r7.u64 = 0xFF102030u;
    ctx.f1.f64 = 1.0;
    ctx.r9.u64 = 0;
    PPC_CALL_INDIRECT_FUNC(kD3DDeviceClear);
    SetTitleShaders(ctx, base, PPC_LOAD_U32(kScenarioResult + 4));
    PPC_CALL_INDIRECT_FUNC(kScenarioFrameFn);
    const uint32_t frames = PPC_LOAD_U32(kScenarioFrames);
    if (frames == 1 || frames % kStatusEveryFrames == 0) PrintStatus(ctx, base);
    DelayFrame(ctx, base, interval);
  }
}
PPC_WEAK_FUNC(sub_82110C00) { __imp__sub_82110C00(ctx, base); }

// Main thread: announce itself, enter the title screen, set up Direct3D
// and start the drawing thread, then run the current state's handler once
// per 16 ms frame.
PPC_FUNC_IMPL(__imp__sub_82100000) {
  ctx.r3.u64 = kBannerText;
  ctx.r4.u64 = sizeof(kBanner) - 1;
  ppc_trap(ctx, base, 20);
  ctx.r1.u64 = ctx.r1.u32 - 0x60;
  // Load the mode and call its Clear once; its own code notes the call,
  // a call the mode hands to the system's hook leaves no note.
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
    } else if (after == before) {
      // The mode's bridge handed the call to the system's hook.
      ctx.r3.u64 = kModeBridgedText;
      ctx.r4.u64 = sizeof(kModeBridged) - 1;
      ppc_trap(ctx, base, 20);
    }
  }
  const uint32_t obj = kTitleScreenObject;
  PPC_STORE_U32(obj + kObjState, kTitleScreenHandler);
  // Direct3D: the device and the scenario's resources for the whole run
  // (the process ends without a way back into the title, so nothing is
  // released) and the device caps read through the function table; the
  // drawing thread does the frames.
  sub_82110000(ctx, base);
  CreateTitleShaders(ctx, base, PPC_LOAD_U32(kScenarioResult + 4));
  CreateTitleTextures(ctx, base);
  ctx.r3.u64 = PPC_LOAD_U32(kScenarioResult + 4);
  ctx.r4.u64 = kScenarioCaps;
  PPC_CALL_INDIRECT_FUNC(kD3DDeviceGetDeviceCaps);
  // ExCreateThread(handle out, stack size, id out, startup, start, context, flags)
  ctx.r3.u64 = 0;
  ctx.r4.u64 = 0x40000;
  ctx.r5.u64 = 0;
  ctx.r6.u64 = 0;
  ctx.r7.u64 = kDrawThread;
  ctx.r8.u64 = 0;
  ctx.r9.u64 = 0;
  __imp__ExCreateThread(ctx, base);
  const uint32_t interval = ctx.r1.u32 + 0x50;
  for (;;) {
    ctx.r3.u64 = obj;
    const uint32_t handler = PPC_LOAD_U32(obj + kObjState);
    PPC_CALL_INDIRECT_FUNC(handler);
    DelayFrame(ctx, base, interval);
  }
}
PPC_WEAK_FUNC(sub_82100000) { __imp__sub_82100000(ctx, base); }
