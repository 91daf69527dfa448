/*
 * Starts threads through one atomic function pointer, so the way they start can be swapped at run
 * time without a lock.
 */
#include "launcher/thread_start.h"

#include <atomic>

namespace morvex::launcher {
namespace {

std::thread PlainStart(std::function<void()> body) { return std::thread(std::move(body)); }

std::atomic<ThreadStarter> g_starter{&PlainStart};

}  // namespace

std::thread StartThread(std::function<void()> body) { return g_starter.load()(std::move(body)); }

ThreadStarter SetThreadStarter(ThreadStarter starter) {
  // Null becomes PlainStart, so the pointer StartThread calls is never null.
  return g_starter.exchange(starter != nullptr ? starter : &PlainStart);
}

}  // namespace morvex::launcher
