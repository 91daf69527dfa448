// The one exit request of a run, from any thread.
#include "main/morvex_app.h"
#include "rex/logging.h"
#include "rex/ui/window.h"
#include "rex/ui/windowed_app_context.h"

namespace morvex {

std::atomic<MorvexApp*> MorvexApp::instance_{nullptr};

std::atomic<bool>& ExitRequestedFlag() {
  static std::atomic<bool> flag{false};
  return flag;
}

void MorvexApp::RequestExit(const std::string& reason) {
  // The exchange hands back the old value, so when several threads ask at once just one of them
  // goes on to post the close.
  if (ExitRequestedFlag().exchange(true)) return;
  REX_INFO(rex::LogCore(), "Title screen: exit requested ({})", reason);
  app_context().CallInUIThread([this] {
    // The window may be gone or closed by the time this runs.
    if (rex::ui::Window* w = window(); w != nullptr && w->IsOpen()) w->RequestClose();
  });
}

}  // namespace morvex
