/*
 * Guards the log lines and the fraction with one mutex; a snapshot copies both before releasing
 * it, so neither changes midway.
 */
#include "launcher/import/progress.h"

#include <utility>

namespace morvex::launcher {

void Progress::Log(std::string line) {
  std::lock_guard lock(mutex);
  lines.push_back(std::move(line));
}

void Progress::SetFraction(float value) {
  std::lock_guard lock(mutex);
  fraction = value;
}

std::vector<std::string> Progress::Snapshot(float& fraction_out) {
  std::lock_guard lock(mutex);
  fraction_out = fraction;
  return lines;
}

}  // namespace morvex::launcher
