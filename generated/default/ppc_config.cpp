// Test title: the function-mapping table and the image information of the
// default module (the recompiler's output form).
#include <algorithm>
#include <array>
#include <string_view>

#include "default/d3d_scenario.h"
#include "default/d3d_title.h"
#include "default/title_frame.h"
#include "default/title_addresses.h"
#include "rex/ppc/image_info.h"

PPC_EXTERN_FUNC(sub_82088CE0);
PPC_EXTERN_FUNC(sub_82100000);
PPC_EXTERN_FUNC(sub_82110C00);
PPC_EXTERN_FUNC(sub_821CBFF0);
PPC_EXTERN_FUNC(sub_821CC100);

namespace {

// Every function of the image; the Direct3D rows come from the title's
// own list of them (d3d_functions.inc).
constexpr rex::PPCFuncMapping kUnsorted[] = {
    {test_title::kFreeRoutine, sub_82088CE0},
    {test_title::kCurrentThreadRoutine, sub_8208DA10},
    {test_title::kVblankHandler, sub_820A4C08},
    {test_title::kMainThread, sub_82100000},
    {test_title::kScenarioSetUpFn, sub_82110000},
    {test_title::kScenarioFrameFn, sub_82110400},
    {test_title::kScenarioReleaseFn, sub_82110800},
    {test_title::kScenarioCallbackFn, sub_82110A00},
    {test_title::kDrawThread, sub_82110C00},
    {test_title::kTitleFrameSetUpFn, sub_82110E00},
    {test_title::kTitleFrameDrawsFn, sub_82110F00},
    {test_title::kTitleScreenHandler, sub_821CBFF0},
    {test_title::kMenuHandler, sub_821CC100},
#define TITLE_D3D_FUNCTION(hex, name) {0x##hex##u, sub_##hex},
#define TITLE_D3D_DISPATCH(hex, name) TITLE_D3D_FUNCTION(hex, name)
#include "default/d3d_functions.inc"
#undef TITLE_D3D_DISPATCH
#undef TITLE_D3D_FUNCTION
};
constexpr size_t kCount = std::size(kUnsorted);

// Ascending, ended by a record of zeros, as the recompiler writes it.
constexpr std::array<rex::PPCFuncMapping, kCount + 1> Sorted() {
  std::array<rex::PPCFuncMapping, kCount + 1> out{};
  std::copy(std::begin(kUnsorted), std::end(kUnsorted), out.begin());
  std::sort(out.begin(), out.begin() + kCount,
            [](const rex::PPCFuncMapping& a, const rex::PPCFuncMapping& b) { return a.guest_address < b.guest_address; });
  out[kCount] = {0, nullptr};
  return out;
}
constexpr std::array<rex::PPCFuncMapping, kCount + 1> kFuncMappings = Sorted();

constexpr bool StrictlyAscendingInCode() {
  for (size_t i = 0; i < kCount; ++i) {
    const uint64_t a = kFuncMappings[i].guest_address;
    if (a < test_title::kCodeBase || a >= uint64_t{test_title::kCodeBase} + test_title::kCodeSize || (a & 3) != 0) return false;
    if (i > 0 && a <= kFuncMappings[i - 1].guest_address) return false;
  }
  return true;
}
static_assert(StrictlyAscendingInCode(), "two functions share an address, or one lies outside the code");

// The Direct3D functions the title calls through the table by address are
// its own rows of those names.
constexpr bool TitleRow(uint32_t address, std::string_view name) {
#define TITLE_D3D_FUNCTION(hex, row) \
  if (address == 0x##hex##u && name == #row) return true;
#define TITLE_D3D_DISPATCH(hex, row) TITLE_D3D_FUNCTION(hex, row)
#include "default/d3d_functions.inc"
#undef TITLE_D3D_DISPATCH
#undef TITLE_D3D_FUNCTION
  return false;
}
static_assert(TitleRow(test_title::kD3DDeviceClear, "D3DDevice_Clear"));
static_assert(TitleRow(test_title::kD3DDeviceGetDeviceCaps, "D3DDevice_GetDeviceCaps"));

}  // namespace

extern const rex::PPCImageInfo PPCImageConfig = {
    test_title::kCodeBase, test_title::kCodeSize, test_title::kImageBase, test_title::kImageSize,
    kFuncMappings.data(),  0,                     nullptr,
};
