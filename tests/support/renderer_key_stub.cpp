// Stand-in of the renderer foundation's choice key, for binaries that test
// the launcher without linking the renderer.
#include "rex/cvar.h"

REX_FLAG_STRING(morvex_renderer, "default", "Morvex", "Renderer: 'default' or 'norvi'",
                ::rex::cvar::FlagRegistrar::lifecycle(0), ::rex::cvar::FlagRegistrar::allowed({"default", "norvi"}))
