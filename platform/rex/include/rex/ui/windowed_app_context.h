// Stand-in for the recompilation kit's UI-thread context: the thread that
// owns the window, its event loop and the work posted to it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

union SDL_Event;

namespace rex::ui {

class WindowedAppContext {
 public:
  // Binds the context to the calling thread, which becomes the UI thread.
  WindowedAppContext();
  ~WindowedAppContext();
  WindowedAppContext(const WindowedAppContext&) = delete;
  WindowedAppContext& operator=(const WindowedAppContext&) = delete;

  bool IsInUIThread() const { return std::this_thread::get_id() == ui_thread_; }

  // Queues `fn` to run on the UI thread, in posting order, from the main
  // loop. Any thread. Work posted after the loop ended is dropped.
  void CallInUIThread(std::function<void()> fn);
  // Like CallInUIThread, but never runs within the current batch of posted
  // work: the step runs after what the UI thread is doing now has returned.
  void CallInUIThreadDeferred(std::function<void()> fn);
  // UI thread: runs the work posted so far (and what it posts in turn
  // through CallInUIThread).
  void ExecutePendingFunctionsFromUIThread();

  // UI thread: ends the main loop after the current iteration.
  void QuitFromUIThread();
  bool HasQuitFromUIThread() const { return quit_.load(std::memory_order_acquire); }

  // UI thread: runs the loop until QuitFromUIThread. Each iteration waits
  // up to 10 ms for an SDL event, hands every event to the handlers, runs
  // the posted work, then the per-iteration ticks.
  void RunMainLoop();

  using EventHandler = std::function<void(const SDL_Event&)>;
  using Tick = std::function<void()>;
  // UI thread. Handlers and ticks stay for the context's life.
  void AddEventHandler(EventHandler handler);
  void AddTick(Tick tick);

 private:
  void Wake();
  std::thread::id ui_thread_;
  std::mutex mutex_;
  std::deque<std::function<void()>> pending_;   // guarded by mutex_
  std::deque<std::function<void()>> deferred_;  // guarded by mutex_
  std::atomic<bool> quit_{false};
  uint32_t wake_event_ = 0;
  std::vector<EventHandler> handlers_;  // UI thread
  std::vector<Tick> ticks_;             // UI thread
};

}  // namespace rex::ui
