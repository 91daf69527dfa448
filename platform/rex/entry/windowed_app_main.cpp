// Stand-in for the recompilation kit's program entry: linked into the
// program, which supplies rex::ui::GetWindowedAppCreator.
#include "rex/ui/windowed_app.h"

int main(int argc, char** argv) {
  return rex::ui::RunWindowedApp(argc, argv, rex::ui::GetWindowedAppCreator());
}
