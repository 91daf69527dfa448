// Ending a tool run's process at once, logs and standard streams flushed.
#include <unistd.h>

#include <cstdio>

#include "rex/logging.h"
#include "shader_package/translate_tool.h"

namespace morvex::norvi_tool {

void EndProcess(int status) {
  rex::FlushLogs();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

}  // namespace morvex::norvi_tool
