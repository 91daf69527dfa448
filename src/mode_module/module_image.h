// The two objects a module's generated code defines for the runtime.
#pragma once

#include "rex/ppc/image_info.h"

extern const rex::PPCImageInfo PPCImageConfig;
extern const rex::PPCFuncMapping PPCFuncMappings[];
