// Vertical-blank keys, and the guest-thread layout key of the device unit.
// Only the first two change what this program does; the others are kept
// for settings files written by builds for other platforms.
#include <rex/cvar.h>

#include "vblank.h"

// Declares the settings this unit registers, each with a default, a group and a help text, and the
// numeric ones with a permitted range. The two vertical-blank switches are then read through
// accessors of the same name by LatchKeys, which copies them into the plain struct behind Keys().
// Code that reads Keys() therefore sees the values as they stood at the last LatchKeys call, not
// later changes to the flags.
REX_FLAG_BOOL(morvex_vblank_sleep_exact, true, "Morvex", "Sleep until the exact next vblank (200 us to 50 ms) instead of 1 ms steps")
REX_FLAG_BOOL(morvex_vblank_display_sync, true, "Morvex", "Follow the display's refresh; here it only adds a 10 s wait before the timer takes over")
REX_FLAG_INT32(morvex_vblank_delay_us, 0, "Morvex", "Phase of the display-following mode (no effect)", ::rex::cvar::FlagRegistrar::range(0, 12000))
REX_FLAG_BOOL(morvex_vblank_phase_auto, true, "Morvex", "Phase search of the display-following mode (no effect)")
REX_FLAG_INT32(morvex_vblank_phase_max_us, 9000, "Morvex", "Ceiling of the phase search (no effect)", ::rex::cvar::FlagRegistrar::range(0, 14000))
REX_FLAG_BOOL(morvex_vblank_wait_shown, true, "Morvex", "Wait for the newest image to be shown (no effect)")
REX_FLAG_BOOL(morvex_late_input, true, "Morvex", "Late controller reads on the render thread")
REX_FLAG_INT32(morvex_norvi_vblank_core, 2, "Morvex/Norvi", "Core and priority of the vblank thread (no effect here)", ::rex::cvar::FlagRegistrar::range(-1, 2))
REX_FLAG_BOOL(quelm_display_sync, false, "Quelm/Enhancements", "Display synchronisation thread (no effect here)")
REX_FLAG_BOOL(quelm_display_phase_auto, true, "Quelm/Enhancements", "Display phase search (no effect here)")
REX_FLAG_INT32(quelm_display_phase_max_us, 12000, "Quelm/Enhancements", "Ceiling of the display phase search (no effect here)", ::rex::cvar::FlagRegistrar::range(0, 16000))
REX_FLAG_INT32(quelm_display_phase_us, 0, "Quelm/Enhancements", "Display phase (no effect here)", ::rex::cvar::FlagRegistrar::range(0, 16000))
REX_FLAG_BOOL(quelm_norvi_core_layout, true, "Quelm/Enhancements", "Core layout of guest threads (no effect here)")

namespace morvex::norvi_vblank {
// Needs to run before Keys() is relied on; until then the struct holds its own initialisers, both
// true like the flag defaults above. The copy goes one way: a value written into Keys() by hand
// does not reach the flag and is overwritten by the next call.
void LatchKeys() {
  Keys().sleep_exact = morvex_vblank_sleep_exact();
  Keys().display_sync = morvex_vblank_display_sync();
}
}  // namespace morvex::norvi_vblank
