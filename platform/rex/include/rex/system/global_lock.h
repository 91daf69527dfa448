// Stand-in for the recompilation kit's process-wide interrupt-disable lock.
#pragma once

#include <mutex>

namespace rex::system {

// One recursive lock for the whole process, shared by the main program and
// every module: the guest's "interrupts disabled" region.
class GlobalCriticalRegion {
 public:
  static std::recursive_mutex& mutex();
  static std::unique_lock<std::recursive_mutex> Acquire() {
    return std::unique_lock<std::recursive_mutex>(mutex());
  }
};

}  // namespace rex::system
