// The translate tool run for a build without the shader translator: it
// fails with its reason and ends the process like the real one.
#include <unistd.h>

#include <cstdio>

#include "rex/logging.h"
#include "shader_package/translate_tool.h"

namespace morvex::norvi_tool {

int Translate(const TranslateArgs&, std::string& error) {
  error = "the shader translator is not part of this build";
  return 2;
}

void EndProcess(int status) {
  rex::FlushLogs();
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace morvex::norvi_tool
