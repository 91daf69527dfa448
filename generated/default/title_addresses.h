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
inline constexpr uint32_t kMainThread = 0x82100000;         // entry point
inline constexpr uint32_t kTitleScreenHandler = 0x821CBFF0; // idle title-screen state, replaced
inline constexpr uint32_t kMenuHandler = 0x821CC100;        // the state after Start

// Data the system's renderer reads (zero in the test title).
inline constexpr uint32_t kViewportRecord = 0x820031D0;
inline constexpr uint32_t kFormatTable = 0x82003430;
inline constexpr uint32_t kWord821ED308 = 0x821ED308;
inline constexpr uint32_t kWord821ED330 = 0x821ED330;

// Data of the test title itself.
inline constexpr uint32_t kBannerText = 0x82010000;        // service-trap text
inline constexpr uint32_t kTitleScreenObject = 0x82020000; // the title screen's object
inline constexpr uint32_t kShaderData = 0x82030000;        // the title's shader containers
inline constexpr uint32_t kModePathText = 0x82010040;      // the mode the title loads
inline constexpr uint32_t kModeRanText = 0x82010080;       // service-trap text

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

// Start (0x0010) leaves the title screen for the menu, B (0x2000) in the
// menu goes back.
inline constexpr uint16_t kPadStart = 0x0010;
inline constexpr uint16_t kPadB = 0x2000;

}  // namespace test_title
