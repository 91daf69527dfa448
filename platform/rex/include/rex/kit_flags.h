// Stand-in for the recompilation kit: the kit's own configuration keys.
#pragma once

#include <cstdint>
#include <string>

#include "rex/cvar.h"

namespace rex::flags {

// Declares the accessors of the kit's settings, each returning a reference to the key's own
// storage. Assigning through one, as in `vsync() = false`, takes effect at once but bypasses the
// parsing and range clamp of SetFlagByName.
REX_DECLARE_FLAG_INT32(window_width);
REX_DECLARE_FLAG_INT32(window_height);
REX_DECLARE_FLAG_BOOL(fullscreen);
REX_DECLARE_FLAG_BOOL(vsync);
REX_DECLARE_FLAG_BOOL(present_vsync);
// Also the refresh rate VdQueryVideoMode reports to the guest.
REX_DECLARE_FLAG_DOUBLE(video_mode_refresh_rate);
REX_DECLARE_FLAG_BOOL(present_letterbox);
REX_DECLARE_FLAG_STRING(present_effect);
REX_DECLARE_FLAG_DOUBLE(present_cas_additional_sharpness);
REX_DECLARE_FLAG_BOOL(present_dither);
REX_DECLARE_FLAG_STRING(log_level);
REX_DECLARE_FLAG_STRING(log_file);
REX_DECLARE_FLAG_BOOL(mnk_mode);
REX_DECLARE_FLAG_BOOL(mnk_mouse_capture);
REX_DECLARE_FLAG_STRING(gpu_plugin);
REX_DECLARE_FLAG_STRING(game_data_root);
REX_DECLARE_FLAG_STRING(user_data_root);
REX_DECLARE_FLAG_STRING(update_data_root);
REX_DECLARE_FLAG_STRING(cache_root);
REX_DECLARE_FLAG_STRING(metadata_root);

}  // namespace rex::flags
