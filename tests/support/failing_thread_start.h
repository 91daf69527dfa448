// While alive, every thread the launcher starts fails to start the way
// std::thread does when the system is out of threads.
#pragma once

#include <cerrno>
#include <system_error>

#include "launcher/thread_start.h"

namespace morvex::testing {

class ThreadsCannotStart {
 public:
  ThreadsCannotStart() : previous_(launcher::SetThreadStarter(&Refuse)) {}
  ~ThreadsCannotStart() { launcher::SetThreadStarter(previous_); }
  ThreadsCannotStart(const ThreadsCannotStart&) = delete;
  ThreadsCannotStart& operator=(const ThreadsCannotStart&) = delete;

 private:
  static std::thread Refuse(std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  launcher::ThreadStarter previous_;
};

}  // namespace morvex::testing
