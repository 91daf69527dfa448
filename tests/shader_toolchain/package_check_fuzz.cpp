// Fuzzes the launcher's package check with arbitrary files.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "launcher/shader_stamp.h"

// Writes each input to a file named after the process id under /tmp and runs CheckPackage on it,
// ignoring the verdict, so only a crash or sanitizer report counts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/morvex_package_fuzz_" + std::to_string(getpid()) + ".bin";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  uint32_t count = 0;
  std::string error;
  morvex::launcher::CheckPackage(path, count, error);
  return 0;
}
