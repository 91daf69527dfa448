// Stand-in for the recompilation kit's UI-thread context.
#include "rex/ui/windowed_app_context.h"

#include <SDL.h>

namespace rex::ui {

// Runs the UI loop and lets other threads hand it work. Posted functions are queued under mutex_,
// then Wake pushes a registered SDL event to cut the loop's wait short. Each round passes events
// to the handlers, runs the queued functions and then the ticks, until quit_ is set.
WindowedAppContext::WindowedAppContext() : ui_thread_(std::this_thread::get_id()) {
  wake_event_ = SDL_RegisterEvents(1);
}

WindowedAppContext::~WindowedAppContext() = default;

void WindowedAppContext::Wake() {
  // SDL returns -1 when it has no event ids left; queued work then waits for the loop's timeout.
  if (wake_event_ == static_cast<uint32_t>(-1) || !SDL_WasInit(SDL_INIT_EVENTS)) return;
  SDL_Event e{};
  e.type = wake_event_;
  SDL_PushEvent(&e);
}

void WindowedAppContext::CallInUIThread(std::function<void()> fn) {
  if (!fn) return;
  {
    std::lock_guard lock(mutex_);
    // Once quit is set, new work is dropped.
    if (quit_.load(std::memory_order_acquire)) return;
    pending_.push_back(std::move(fn));
  }
  Wake();
}

void WindowedAppContext::CallInUIThreadDeferred(std::function<void()> fn) {
  if (!fn) return;
  {
    std::lock_guard lock(mutex_);
    if (quit_.load(std::memory_order_acquire)) return;
    deferred_.push_back(std::move(fn));
  }
  Wake();
}

void WindowedAppContext::ExecutePendingFunctionsFromUIThread() {
  // Deferred work waits one round: it was posted by what ran before.
  std::deque<std::function<void()>> deferred;
  {
    std::lock_guard lock(mutex_);
    deferred.swap(deferred_);
  }
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      if (pending_.empty()) break;
      fn = std::move(pending_.front());
      pending_.pop_front();
    }
    // Runs with the mutex released, so fn can post more work; new pending entries still run in
    // this call.
    fn();
  }
  for (auto& fn : deferred) fn();
}

void WindowedAppContext::QuitFromUIThread() {
  quit_.store(true, std::memory_order_release);
  Wake();
}

void WindowedAppContext::AddEventHandler(EventHandler handler) {
  handlers_.push_back(std::move(handler));
}
void WindowedAppContext::AddTick(Tick tick) { ticks_.push_back(std::move(tick)); }

void WindowedAppContext::RunMainLoop() {
  while (!quit_.load(std::memory_order_acquire)) {
    SDL_Event e;
    // The 10 ms limit keeps ticks running when no events arrive.
    if (SDL_WaitEventTimeout(&e, 10)) {
      do {
        if (e.type != wake_event_) {
          for (size_t i = 0; i < handlers_.size(); ++i) handlers_[i](e);
        }
      } while (SDL_PollEvent(&e));
    }
    ExecutePendingFunctionsFromUIThread();
    for (size_t i = 0; i < ticks_.size(); ++i) ticks_[i]();
  }
}

}  // namespace rex::ui
