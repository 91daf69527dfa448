// Stand-in for the recompilation kit's program entry body.
#include "rex/ui/windowed_app.h"

#include <SDL.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "rex/cvar.h"
#include "rex/logging.h"
#include "rex/ui/keybinds.h"
#include "rex/ui/windowed_app_context.h"

namespace rex::ui {

void EndProcess(int status) {
  FlushLogs();
  std::fflush(nullptr);
  _exit(status);
}

int RunWindowedApp(int argc, char** argv, const WindowedAppCreator& creator) {
  SetUnparsedArguments(cvar::ParseCommandLine(argc, argv));
  // A driver offering only XCB surfaces makes SDL open libX11-xcb by its
  // development name, which only the -dev package installs; SDL reads the
  // name from the environment (a player's own setting stays). Set before
  // any other thread runs.
  setenv("SDL_X11_XCB_LIBRARY", "libX11-xcb.so.1", 0);
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
    std::fprintf(stderr, "SDL video could not start: %s\n", SDL_GetError());
    return 1;
  }
  WindowedAppContext context;
  std::unique_ptr<WindowedApp> app = creator ? creator(context) : nullptr;
  if (!app) {
    std::fprintf(stderr, "No application to run\n");
    return 1;
  }
  bool ok = app->OnInitialize() && !app->start_failed();
  if (ok) {
    context.RunMainLoop();
    ok = !app->start_failed();
  }
  if (!ok) {
    // Failed start-up: the only path on which the application's own
    // shutdown runs.
    context.ExecutePendingFunctionsFromUIThread();
    app->OnDestroy();
    app.reset();
    EndProcess(1);
  }
  EndProcess(0);
}

}  // namespace rex::ui
