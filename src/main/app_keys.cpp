// Registration of the application shell's keys, in the order the tools and
// the launcher document them. Every one is lifecycle 0: a start-up switch.
#include "main/app_keys.h"

namespace morvex::flags {
namespace {
using Reg = ::rex::cvar::FlagRegistrar;
}

// Each name must match its declaration in app_keys.h. MakeShaderPackage spells
// morvex_norvi_dump_shaders, morvex_norvi_translate, its _out and _common forms and
// morvex_norvi_dxcompiler as text in the command lines of its children, so renaming one here means
// changing it there too; the compiler does not notice a difference. An empty string is the default
// of every string key and means off or a fallback, as its help text says; StartNorviCapture, for
// one, returns at once on an empty capture path. The capture delay is in seconds: the default 20
// becomes 200 waits of 100 ms there.
REX_FLAG_BOOL(morvex_setup, false, "Morvex",
              "Open the setup screen at start even when the game data is in place",
              Reg::lifecycle(0))
REX_FLAG_BOOL(morvex_setup_fresh_process, false, "Morvex",
              "After the setup screen's extraction, always start the game in a new process (dev aid)",
              Reg::lifecycle(0))
REX_FLAG_STRING(morvex_setup_source, "", "Morvex",
                "Setup: extract this disc image or folder at start without asking, then play (empty: off)",
                Reg::lifecycle(0))
REX_FLAG_BOOL(morvex_setup_settings, false, "Morvex",
              "With morvex_setup: open on the settings page instead of the setup page",
              Reg::lifecycle(0))
REX_FLAG_STRING(morvex_input_script, "", "Morvex",
                "Dev: press these virtual-gamepad buttons at these times, 'ms:button[:hold_ms],...' (empty: off)",
                Reg::lifecycle(0))
REX_FLAG_STRING(morvex_norvi_capture_path, "", "Morvex",
                "Norvi: write the presented frame to this .ppm file once (empty: off)",
                Reg::lifecycle(0))
REX_FLAG_INT32(morvex_norvi_capture_after_s, 20, "Morvex",
               "Norvi: seconds after the runtime is up to take morvex_norvi_capture_path",
               Reg::range(1.0, 600.0), Reg::lifecycle(0))
REX_FLAG_STRING(morvex_norvi_dump_shaders, "", "Morvex",
                "Tool: dump the game's shader containers to this folder and exit (empty: off)",
                Reg::lifecycle(0))
REX_FLAG_STRING(morvex_norvi_stamp, "", "Morvex",
                "Tool: write vulkan_spirv.stamp for the vulkan_spirv.bin in this folder and exit (empty: off)",
                Reg::lifecycle(0))
REX_FLAG_STRING(morvex_norvi_translate, "", "Morvex",
                "Tool: translate this shader dump folder to SPIR-V and exit (empty: off)",
                Reg::lifecycle(0))
REX_FLAG_STRING(morvex_norvi_translate_out, "", "Morvex",
                "Tool: the shader-cache .cpp the translation writes (empty: beside the dump)",
                Reg::lifecycle(0))
REX_FLAG_STRING(morvex_norvi_translate_common, "", "Morvex",
                "Tool: shader_common.h for the translation (empty: norvi_tools/ beside the exe)",
                Reg::lifecycle(0))
REX_FLAG_STRING(morvex_norvi_translate_hlsl, "", "Morvex",
                "Tool: the HLSL dump folder of the early-alpha pass (empty: none)",
                Reg::lifecycle(0))
REX_FLAG_STRING(morvex_norvi_dxcompiler, "", "Morvex",
                "Tool: dxcompiler.dll for the translation (empty: norvi_tools/ beside the exe)",
                Reg::lifecycle(0))

}  // namespace morvex::flags
