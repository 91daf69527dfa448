// Stand-in for the recompilation kit: the kit's own configuration keys.
#include "rex/kit_flags.h"

#include "rex/path_config.h"

namespace rex::flags {

// Defines the kit's configuration keys and turns the folder keys into a path set. Each entry gives
// a key its default, its category and its help text, and a few numeric ones also a permitted
// range. An entry makes an accessor of the same name in rex::flags, which is how the start-up,
// window and logging code reads the current value. PathConfigFromFlags relies on those accessors,
// so a renamed key must be renamed there too.
REX_FLAG_INT32(window_width, 1280, "Kit/Display", "Window width in pixels",
               ::rex::cvar::FlagRegistrar::range(1, 16384))
REX_FLAG_INT32(window_height, 720, "Kit/Display", "Window height in pixels",
               ::rex::cvar::FlagRegistrar::range(1, 16384))
REX_FLAG_BOOL(fullscreen, false, "Kit/Display", "Start in full screen")
REX_FLAG_BOOL(vsync, true, "Kit/Display", "Pace the guest at the video mode's refresh rate")
REX_FLAG_BOOL(present_vsync, true, "Kit/Display", "Wait for the display's refresh when presenting")
REX_FLAG_DOUBLE(video_mode_refresh_rate, 60.0, "Kit/Display", "Guest video mode refresh rate (Hz)")
REX_FLAG_BOOL(present_letterbox, true, "Kit/Display", "Keep the guest's aspect ratio when scaling")
REX_FLAG_STRING(present_effect, "bilinear", "Kit/Display", "Output scaling effect")
REX_FLAG_DOUBLE(present_cas_additional_sharpness, 0.0, "Kit/Display", "Extra sharpness of the CAS effect",
                ::rex::cvar::FlagRegistrar::range(0.0, 1.0))
REX_FLAG_BOOL(present_dither, false, "Kit/Display", "Dither the output")
REX_FLAG_STRING(log_level, "info", "Kit/Logging", "trace, debug, info, warn, error, critical, off")
REX_FLAG_STRING(log_file, "", "Kit/Logging", "Also write the log to this file (empty: off)")
REX_FLAG_BOOL(mnk_mode, false, "Kit/Input", "Mouse and keyboard mode")
REX_FLAG_BOOL(mnk_mouse_capture, false, "Kit/Input", "Capture the mouse in mouse and keyboard mode")
REX_FLAG_STRING(gpu_plugin, "", "Kit/GPU", "GPU plug-in the runtime loads (empty: built-in)")
REX_FLAG_STRING(game_data_root, "", "Kit/Paths", "Game data folder")
REX_FLAG_STRING(user_data_root, "", "Kit/Paths", "Saves and user data folder")
REX_FLAG_STRING(update_data_root, "", "Kit/Paths", "Title update folder")
REX_FLAG_STRING(cache_root, "", "Kit/Paths", "Cache folder")
REX_FLAG_STRING(metadata_root, "", "Kit/Paths", "Metadata folder")

}  // namespace rex::flags

namespace rex {

// Copies the five folder keys as they stand at the call, so a key changed later does not alter a
// PathConfig already returned. Folders left unset arrive as empty paths. config_file is not filled
// from a key, which leaves it to the caller to supply before it looks for a file to load.
PathConfig PathConfigFromFlags() {
  PathConfig p;
  p.game_data_root = flags::game_data_root();
  p.user_data_root = flags::user_data_root();
  p.update_data_root = flags::update_data_root();
  p.cache_root = flags::cache_root();
  p.metadata_root = flags::metadata_root();
  return p;
}

}  // namespace rex
