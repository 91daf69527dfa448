// Renderer tuning keys of the shim unit, in registration order.
#include "gpu/tuning.h"

// Defines the renderer's tuning keys, each with a default, a group, a description and, for the
// integers, an allowed range; no other logic runs here. Other units read a key by calling the
// function of the same name, as the device hooks do with quelm_gpu_robustness_off. Keys described
// as going through the enhancement gate can be on and still have no effect, because the reader
// passes the value through EnhancementActive first. Definitions in one unit initialise from top to
// bottom, so moving a line can change the registration order.
REX_FLAG_BOOL(morvex_norvi_double_buffer, true, "Morvex/Norvi", "Swap chain of 2 images (off: 3)", ::rex::cvar::FlagRegistrar::lifecycle(0))
REX_FLAG_INT32(quelm_ring_core, 1, "Morvex/Norvi", "Processor core of the render thread (not pinned on this platform)", ::rex::cvar::FlagRegistrar::range(-1, 3))
REX_FLAG_INT32(quelm_background_compile_core, 2, "Morvex/Norvi", "Processor core of background compiles (no effect)", ::rex::cvar::FlagRegistrar::range(-1, 3))
REX_FLAG_INT32(quelm_prewarm_threads, 1, "Morvex/Norvi", "Prewarm threads (nothing reads it)", ::rex::cvar::FlagRegistrar::range(1, 3))
REX_FLAG_BOOL(quelm_cpu_verify, false, "Morvex/Norvi", "CPU verification (nothing reads it)", ::rex::cvar::FlagRegistrar::lifecycle(0))
REX_FLAG_BOOL(quelm_gpu_blend_skip, true, "Morvex/Norvi", "Blend skip (through the enhancement gate)")
REX_FLAG_BOOL(quelm_gpu_bool_spec, true, "Morvex/Norvi", "Boolean constants as specialisation constants (through the enhancement gate)")
REX_FLAG_BOOL(quelm_gpu_tess_grid, true, "Morvex/Norvi", "Tessellation grid (through the enhancement gate)")
REX_FLAG_BOOL(quelm_gpu_robustness_off, true, "Morvex/Norvi", "Pipelines without robustness (through the enhancement gate)")
REX_FLAG_BOOL(quelm_gpu_nvk_draw_contract, true, "Morvex/Norvi", "Console driver draw contract (no effect)")
REX_FLAG_BOOL(lorvantide_native_nvk_emission, true, "Morvex/Norvi", "Console driver option (no effect)")
REX_FLAG_BOOL(lorvantide_native_nvk_cbufs, true, "Morvex/Norvi", "Console driver option (no effect)")
REX_FLAG_BOOL(lorvantide_native_nvk_dynamic, true, "Morvex/Norvi", "Console driver option (no effect)")
REX_FLAG_BOOL(lorvantide_native_nvk_preload, true, "Morvex/Norvi", "Console driver option (no effect)")
REX_FLAG_INT32(lorvantide_native_nvk_measure, 0, "Morvex/Norvi", "Console driver option (no effect)", ::rex::cvar::FlagRegistrar::range(0, 4096))
REX_FLAG_BOOL(lorvantide_native_set4_differences, true, "Morvex/Norvi", "Console driver option (no effect)")
