// Keys of the present, the scan-out and the frame capture.
#include "gpu/backend/present_keys.h"

#include "rex/cvar.h"

// Each entry registers a setting with its default, group and help text and defines the accessor of
// the same name declared in present_keys.h. The macro's kind has to agree with the declared
// reference: BOOL with bool&, STRING with std::string&, DOUBLE with double&. The present code
// calls the accessors anew for each frame, so a changed norvi_vsync or morvex_fill_crop takes
// effect without a restart.
REX_FLAG_BOOL(norvi_vsync, false, "Trindelvox/Graphics",
              "On: the swap chain waits for the display's refresh (no tearing; the game runs at the refresh rate). Off: frames "
              "are shown at once, with tearing. Applied at the next present.")
REX_FLAG_BOOL(morvex_fill_crop, false, "Trindelvox/Graphics",
              "On a screen narrower than 16:9 (16:10, 4:3): on, the picture fills the height and up to 15 % of its width is "
              "trimmed from the sides, which hold only the wallpaper (bars past that); off, the whole picture with letterbox "
              "bars. The top and bottom are never trimmed. Never stretched.")
REX_FLAG_BOOL(quelm_norvi_game_gamma, true, "Quelm/Norvi",
              "Keeps and applies the game's gamma ramp; off, the output is the plain exponent")
REX_FLAG_STRING(quelm_norvi_diag_show_texture, "", "Quelm/Norvi",
                "Hexadecimal guest address of a texture header whose host texture is shown instead of the frame, on screen "
                "and in captures; read once")
REX_FLAG_DOUBLE(quelm_norvi_diag_show_gamma, 1.0, "Quelm/Norvi",
                "Exponent of the diagnostic view (depth near 1 shows with 64 or so)")
REX_FLAG_BOOL(quelm_norvi_capture_raw, false, "Quelm/Norvi", "Unused: captures are always the scanned-out picture")
