// A small module library for the loader's checks; BAD_CASE picks what is
// wrong with it (0: nothing).
#include "rex/ppc/image_info.h"
#include "rex/runtime/module_registrar.h"

namespace {

[[maybe_unused]] void F(PPCContext&, uint8_t*) {}
[[maybe_unused]] void G(PPCContext&, uint8_t*) {}

constexpr uint32_t kImageBase = 0x88000000;
constexpr uint32_t kImageSize = 0x10000;
constexpr uint32_t kCodeBase = 0x88010000;
constexpr uint32_t kCodeSize = 0x1000;

#if BAD_CASE == 1  // descending
const rex::PPCFuncMapping kMappings[] = {{kCodeBase, F}, {kCodeBase + 8, G}, {kCodeBase + 4, F}, {0, nullptr}};
#elif BAD_CASE == 2  // repeated address
const rex::PPCFuncMapping kMappings[] = {{kCodeBase, F}, {kCodeBase + 4, G}, {kCodeBase + 4, F}, {0, nullptr}};
#elif BAD_CASE == 3  // first record not at code_base
const rex::PPCFuncMapping kMappings[] = {{kCodeBase + 4, F}, {kCodeBase + 8, G}, {0, nullptr}};
#elif BAD_CASE == 4  // one past the code range
const rex::PPCFuncMapping kMappings[] = {{kCodeBase, F}, {kCodeBase + kCodeSize, G}, {0, nullptr}};
#elif BAD_CASE == 5  // null host function
const rex::PPCFuncMapping kMappings[] = {{kCodeBase, F}, {kCodeBase + 4, nullptr}, {0, nullptr}};
#elif BAD_CASE == 6  // guest address 0 that is no terminator
const rex::PPCFuncMapping kMappings[] = {{kCodeBase, F}, {0, G}, {0, nullptr}};
#elif BAD_CASE == 7  // nothing before the terminator
const rex::PPCFuncMapping kMappings[] = {{0, nullptr}};
#else  // 0 valid, 8 no ReXModule_Register, 9 no ReXModule_GetImageInfo, 10 registers outside
const rex::PPCFuncMapping kMappings[] = {{kCodeBase, F}, {kCodeBase + kCodeSize - 4, G}, {0, nullptr}};
#endif

const rex::PPCImageInfo kInfo = {kCodeBase, kCodeSize, kImageBase, kImageSize, kMappings, 0, nullptr};

}  // namespace

#if BAD_CASE != 9
extern "C" __attribute__((visibility("default"))) const rex::PPCImageInfo* ReXModule_GetImageInfo() { return &kInfo; }
#endif

#if BAD_CASE != 8
extern "C" __attribute__((visibility("default"))) void ReXModule_Register(rex::runtime::IModuleRegistrar* r) {
  for (const rex::PPCFuncMapping* m = kMappings; m->guest_address != 0; ++m) {
    r->RegisterFunction(static_cast<uint32_t>(m->guest_address), m->host_function);
  }
#if BAD_CASE == 10
  // Just below the code range and just past the indirect-call table.
  r->RegisterFunction(kCodeBase - 4, F);
  r->RegisterFunction(kCodeBase + kCodeSize + rex::kIndirectTableMargin, F);
#endif
}
#endif
