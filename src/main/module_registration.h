// The default module's image information as the application hands it to
// the framework, the mode-module registration and the guest trap handler.
#pragma once

#include <cstdint>

#include "rex/ppc/context.h"
#include "rex/ppc/image_info.h"

namespace rex::system {
class KernelState;
}

// The generated default module's image information.
extern const rex::PPCImageInfo PPCImageConfig;

namespace morvex {

struct ModuleRow {
  const char* image_name;
  const char* guest_path;
  const char* library_stem;
};
// The eight mode modules, in registration order.
inline constexpr ModuleRow kModeModules[] = {
    {"mirt_normal.xex", "media/module/mirt_normal.xex", "morvex_mirt_normal"},
    {"mirt_abnormal.xex", "media/module/mirt_abnormal.xex", "morvex_mirt_abnormal"},
    {"vesk_normal.xex", "media/module/vesk_normal.xex", "morvex_vesk_normal"},
    {"vesk_abnormal.xex", "media/module/vesk_abnormal.xex", "morvex_vesk_abnormal"},
    {"dulan_normal.xex", "media/module/dulan_normal.xex", "morvex_dulan_normal"},
    {"dulan_abnormal.xex", "media/module/dulan_abnormal.xex", "morvex_dulan_abnormal"},
    {"tamsel_normal.xex", "media/module/tamsel_normal.xex", "morvex_tamsel_normal"},
    {"tamsel_abnormal.xex", "media/module/tamsel_abnormal.xex", "morvex_tamsel_abnormal"},
};
static_assert(sizeof(kModeModules) / sizeof(kModeModules[0]) == 8);

// The runtime calls this once, while it is constructed (UI thread).
void RegisterRecompiledModules(rex::system::KernelState* state);

// A copy of PPCImageConfig whose module registration is the one above
// (main.cpp: it needs the default module linked in).
rex::PPCImageInfo DefaultImageConfig();

}  // namespace morvex
