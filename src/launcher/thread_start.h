// Starts the launcher's own threads (workers, release check, picker).
// Tests swap the starter to see how the screen copes with a thread that
// cannot start; the program never does.
#pragma once

#include <functional>
#include <thread>

namespace morvex::launcher {

using ThreadStarter = std::thread (*)(std::function<void()> body);

// Throws std::system_error when the thread cannot start.
std::thread StartThread(std::function<void()> body);

// Installs `starter` (nullptr: the plain std::thread) and returns the one
// it replaces.
ThreadStarter SetThreadStarter(ThreadStarter starter);

}  // namespace morvex::launcher
