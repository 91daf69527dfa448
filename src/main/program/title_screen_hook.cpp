// The replacement of the title screen's per-frame handler. Linked as an
// object into the program with the default module, so it wins over the
// module's weak generated function of the same name.
#include "main/morvex_app.h"
#include "main/title_exit.h"

// The title screen's per-frame handler: the title's own body, then whether
// the screen still idles.
PPC_FUNC(sub_821CBFF0) {
  const uint32_t screen = ctx.r3.u32;
  __imp__sub_821CBFF0(ctx, base);
  const uint32_t state = PPC_LOAD_U32(screen + morvex::title_exit::kStateWordOffset);
  morvex::MorvexApp::OnTitleIdleFrame(state == morvex::title_exit::kTitleScreenHandler);
}
