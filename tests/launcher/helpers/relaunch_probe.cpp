// Runs the relaunch from a process of its own, so that its command line is
// the one the test chose; the program it starts is MORVEX_RELAUNCH_TARGET.
// Prints "pid <id> <error text>" or "error: <text>".
#include <cstdio>
#include <cstdlib>

#include "launcher/relaunch.h"

int main() {
  const char* target = std::getenv("MORVEX_RELAUNCH_TARGET");
  if (target == nullptr) return 2;
  std::string error = "untouched";
  const int pid = morvex::launcher::RelaunchWithoutSetup(target, error);
  if (pid > 0) {
    std::printf("pid %d %s\n", pid, error.c_str());
  } else {
    std::printf("error: %s\n", error.c_str());
  }
  return pid > 0 ? 0 : 1;
}
