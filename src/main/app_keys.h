// The application shell's own configuration keys (category "Morvex").
// None is written back to the settings file: they steer one start.
#pragma once

#include <cstdint>
#include <string>

#include "rex/cvar.h"

namespace morvex::flags {

REX_DECLARE_FLAG_BOOL(morvex_setup);
REX_DECLARE_FLAG_BOOL(morvex_setup_fresh_process);
REX_DECLARE_FLAG_STRING(morvex_setup_source);
REX_DECLARE_FLAG_BOOL(morvex_setup_settings);
REX_DECLARE_FLAG_STRING(morvex_input_script);
REX_DECLARE_FLAG_STRING(morvex_norvi_capture_path);
REX_DECLARE_FLAG_INT32(morvex_norvi_capture_after_s);
REX_DECLARE_FLAG_STRING(morvex_norvi_dump_shaders);
REX_DECLARE_FLAG_STRING(morvex_norvi_stamp);
REX_DECLARE_FLAG_STRING(morvex_norvi_translate);
REX_DECLARE_FLAG_STRING(morvex_norvi_translate_out);
REX_DECLARE_FLAG_STRING(morvex_norvi_translate_common);
REX_DECLARE_FLAG_STRING(morvex_norvi_translate_hlsl);
REX_DECLARE_FLAG_STRING(morvex_norvi_dxcompiler);

}  // namespace morvex::flags
