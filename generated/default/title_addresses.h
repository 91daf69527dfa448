// Every guest address of the test title that the system relies on, in one
// table: the image layout, the functions the title and the system call by
// address, and the data the system reads.
#pragma once

#include <cstdint>

namespace test_title {

// Image layout (default.xex).
inline constexpr uint32_t kImageBase = 0x82000000;
inline constexpr uint32_t kImageSize = 0x00200000;
inline constexpr uint32_t kCodeBase = 0x82080000;
inline constexpr uint32_t kCodeSize = 0x00160000;

// Functions.
inline constexpr uint32_t kFreeRoutine = 0x82088CE0;        // the module's guest free routine
inline constexpr uint32_t kCurrentThreadRoutine = 0x8208DA10;  // answers the calling thread's id
inline constexpr uint32_t kVblankHandler = 0x820A4C08;      // Direct3D's vertical-blank interrupt handler
inline constexpr uint32_t kMainThread = 0x82100000;         // entry point
inline constexpr uint32_t kScenarioSetUpFn = 0x82110000;    // the Direct3D scenario: device and resources
inline constexpr uint32_t kScenarioFrameFn = 0x82110400;    // one frame of it
inline constexpr uint32_t kScenarioReleaseFn = 0x82110800;  // releases what the set-up made
inline constexpr uint32_t kScenarioCallbackFn = 0x82110A00; // the guest GPU callback each frame inserts
inline constexpr uint32_t kDrawThread = 0x82110C00;         // the title's drawing thread
inline constexpr uint32_t kTitleFrameSetUpFn = 0x82110E00;  // the frame's buffers and declaration
inline constexpr uint32_t kTitleFrameDrawsFn = 0x82110F00;  // the frame's draws
inline constexpr uint32_t kTitleScreenHandler = 0x821CBFF0; // idle title-screen state, replaced
inline constexpr uint32_t kMenuHandler = 0x821CC100;        // the state after Start
// Direct3D functions the title calls by address (all of its replaced
// Direct3D functions are listed in d3d_functions.inc).
inline constexpr uint32_t kD3DDeviceClear = 0x820F0500;
inline constexpr uint32_t kD3DDeviceGetDeviceCaps = 0x820A5B68;

// Data of the title's Direct3D library that the system's renderer reads.
inline constexpr uint32_t kDevicePointerCell = 0x820005F8;  // holds kDeviceGlobal
inline constexpr uint32_t kDeviceGlobal = 0x82000600;       // the title's device
inline constexpr uint32_t kViewportRecord = 0x820031D0;     // x, y, width, height, min Z, max Z
inline constexpr uint32_t kFormatTable = 0x82003430;        // 64 16-bit entries
inline constexpr uint32_t kCapsRecord = 0x82003800;         // 304 bytes
inline constexpr uint32_t kCapsBytes = 304;
inline constexpr uint32_t kVblankHandlerBytes = 276;        // the handler's code
inline constexpr uint32_t kRenderStateTable = 0x821E14F0;   // 101 entries of 12 bytes
inline constexpr uint32_t kSamplerStateTable = 0x821E19B0;  // 20 entries of 12 bytes
inline constexpr uint32_t kRenderStateCount = 101;
inline constexpr uint32_t kSamplerStateCount = 20;
inline constexpr uint32_t kLibraryWordA = 0x821E1AF8;       // copied into each device block
inline constexpr uint32_t kLibraryWordB = 0x821E1AFC;
inline constexpr uint32_t kWord821ED308 = 0x821ED308;       // physical-protection switch (0: keep)
inline constexpr uint32_t kWord821ED330 = 0x821ED330;       // shared depth area taken (0: free)
static_assert(kRenderStateTable + 12 * kRenderStateCount <= kSamplerStateTable);
static_assert(kSamplerStateTable + 12 * kSamplerStateCount <= kLibraryWordA);

// Data of the test title itself.
inline constexpr uint32_t kBannerText = 0x82010000;        // service-trap text
inline constexpr uint32_t kTitleScreenObject = 0x82020000; // the title screen's object
inline constexpr uint32_t kShaderData = 0x82030000;        // the title's shader containers
inline constexpr uint32_t kModePathText = 0x82010040;      // the mode the title loads
inline constexpr uint32_t kModeRanText = 0x82010080;       // service-trap text
inline constexpr uint32_t kModeBridgedText = 0x820100C0;   // service-trap text

// The Direct3D scenario's data (guest layout, big-endian):
inline constexpr uint32_t kScenarioParams = 0x821F0000;    // presentation parameters, 124 bytes
inline constexpr uint32_t kScenarioOutCell = 0x821F0100;   // Direct3D_CreateDevice's out cell
inline constexpr uint32_t kScenarioRect = 0x821F0180;     // the frame's clear rectangle, 16 bytes
// Results: 0 create result, 4 device, 8 surface, 12 texture, 16 vertex
// buffer, 20 the fence waited for last, 24 release result, 28 the vertex
// buffer's data, 32 frames run, 36 and 40 the callbacks (below), 44 the
// depth resolve's texture.
inline constexpr uint32_t kScenarioResult = 0x821F0200;
inline constexpr uint32_t kScenarioFrames = kScenarioResult + 32;
// The scenario's guest callbacks run (count, then the last argument).
inline constexpr uint32_t kScenarioCallbacks = kScenarioResult + 36;
inline constexpr uint32_t kScenarioCallbackArg = kScenarioResult + 40;
// A function the scenario's frame calls before its front-buffer resolve
// (0: none).
inline constexpr uint32_t kScenarioFrameDraws = kScenarioResult + 60;
// A function the scenario's set-up calls once its resources exist, before
// it records its command buffer (0: none): what it binds is the state the
// recording starts from.
inline constexpr uint32_t kScenarioSetUpMore = kScenarioResult + 64;
// The command buffer recorded at set-up (its 176-byte object), run each frame.
inline constexpr uint32_t kScenarioCommandBuffer = 0x821F0300;
inline constexpr uint32_t kScenarioCommandBufferBytes = 176;
inline constexpr uint32_t kScenarioCaps = 0x821F0400;      // the device caps the title read
static_assert(kScenarioCallbackArg + 4 <= kScenarioCommandBuffer);
static_assert(kScenarioCommandBuffer + kScenarioCommandBufferBytes <= kScenarioCaps);
// The title's own Direct3D code notes each run: a count, then the address
// of the function that ran last. The vertical-blank handler counts too.
inline constexpr uint32_t kOwnD3DCalls = 0x821F0600;
inline constexpr uint32_t kOwnD3DLast = 0x821F0604;
inline constexpr uint32_t kVblankCount = 0x821F0608;
inline constexpr uint32_t kStatusText = 0x821F0700;        // the title's status line, 128 bytes
inline constexpr uint32_t kStatusTextBytes = 128;
inline constexpr uint32_t kStatusEveryFrames = 30;         // after the first frame and then every 30
// The frame's data (after the shader cells of title_shaders.h): its vertex
// buffer (+0), index buffer (+8), declaration (+24) and its elements
// (+0x40), and the user-pointer draw's vertices.
inline constexpr uint32_t kTitleFrame = 0x821F0A00;
inline constexpr uint32_t kTitleFrameUpVertices = 0x821F0B00;

// The mode loaded at start (vesk_normal) and its bridged D3DDevice_Clear,
// called once with nothing to clear; the test modes note each call at
// guest 0x10000 (count, then addresses).
inline constexpr uint32_t kModeClear = 0x8807D508;
inline constexpr uint32_t kModeTrace = 0x00010000;

// The title screen object (guest layout, big-endian):
// 0x00 frames run, 0x04 menu frames, 0x10 pad state (16 bytes),
// 0x48 state word: the address of the current state's handler.
inline constexpr uint32_t kObjFrames = 0x00;
inline constexpr uint32_t kObjMenuFrames = 0x04;
inline constexpr uint32_t kObjPadState = 0x10;
inline constexpr uint32_t kObjState = 0x48;
static_assert(kObjState == 72);

inline constexpr char kBanner[] = "test title: main thread up";
inline constexpr char kModePath[] = "game:\\media\\module\\vesk_normal.xex";
inline constexpr char kModeRan[] = "test title: mode code ran";
inline constexpr char kModeBridged[] = "test title: mode call went to the system";

// Start (0x0010) leaves the title screen for the menu, B (0x2000) in the
// menu goes back.
inline constexpr uint16_t kPadStart = 0x0010;
inline constexpr uint16_t kPadB = 0x2000;

}  // namespace test_title
