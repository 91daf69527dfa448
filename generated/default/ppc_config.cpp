// Test title: the function-mapping table and the image information of the
// default module (the recompiler's output form).
#include "default/title_addresses.h"
#include "rex/ppc/image_info.h"

PPC_EXTERN_FUNC(sub_82088CE0);
PPC_EXTERN_FUNC(sub_82100000);
PPC_EXTERN_FUNC(sub_821CBFF0);
PPC_EXTERN_FUNC(sub_821CC100);

namespace {
// Ascending, ended by a record of zeros.
const rex::PPCFuncMapping kFuncMappings[] = {
    {test_title::kFreeRoutine, sub_82088CE0},
    {test_title::kMainThread, sub_82100000},
    {test_title::kTitleScreenHandler, sub_821CBFF0},
    {test_title::kMenuHandler, sub_821CC100},
    {0, nullptr},
};
}  // namespace

extern const rex::PPCImageInfo PPCImageConfig = {
    test_title::kCodeBase, test_title::kCodeSize, test_title::kImageBase, test_title::kImageSize,
    kFuncMappings,         0,                     nullptr,
};
