// Render thread and work queue: one process-wide queue of closures run in push order on one render thread.
//
// Any thread may push. The render thread is started by the first push and
// is never joined. Locked items run with the renderer state mutex held; no
// item runs while the queue mutex is held. After Stop, queued work still
// runs on the render thread, and so does anything pushed while it drains;
// once it has ended, pushes run on the pushing thread. Nothing overtakes
// queued work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

namespace norvi::gpu::render_thread {

// A queued closure: any callable taking nothing, moved in (move-only, so a
// closure may own what it captures). Callables of up to kInlineBytes that
// move without throwing are kept inside, so queueing one allocates nothing;
// larger ones live on the heap. Calling an empty closure is not allowed.
class Closure {
 public:
  static constexpr size_t kInlineBytes = 48;

  Closure() noexcept = default;
  template <typename F, typename D = std::decay_t<F>,
            typename = std::enable_if_t<!std::is_same_v<D, Closure> && std::is_invocable_r_v<void, D&>>>
  Closure(F&& f) {  // implicit, as a lambda is handed over where a closure is asked for
    if constexpr (kInline<D>) {
      ::new (static_cast<void*>(storage_)) D(std::forward<F>(f));
    } else {
      D* heap = new D(std::forward<F>(f));
      std::memcpy(storage_, &heap, sizeof(heap));
    }
    ops_ = &kOps<D>;
  }
  Closure(Closure&& other) noexcept { Take(other); }
  Closure& operator=(Closure&& other) noexcept {
    if (this != &other) {
      Reset();
      Take(other);
    }
    return *this;
  }
  Closure(const Closure&) = delete;
  Closure& operator=(const Closure&) = delete;
  ~Closure() { Reset(); }

  void operator()() { ops_->invoke(storage_); }
  explicit operator bool() const noexcept { return ops_ != nullptr; }

 private:
  struct Ops {
    void (*invoke)(void* storage);
    void (*relocate)(void* to, void* from) noexcept;  // null: the bytes move as they are
    void (*destroy)(void* storage) noexcept;          // null: nothing to destroy
  };
  template <typename D>
  static constexpr bool kInline = sizeof(D) <= kInlineBytes && alignof(D) <= alignof(std::max_align_t) && std::is_nothrow_move_constructible_v<D>;
  template <typename D>
  static D* Held(void* storage) {
    if constexpr (kInline<D>) {
      return std::launder(static_cast<D*>(storage));
    } else {
      D* heap;
      std::memcpy(&heap, storage, sizeof(heap));
      return heap;
    }
  }
  template <typename D>
  static constexpr Ops kOps = {
      [](void* s) { (*Held<D>(s))(); },
      kInline<D> && !std::is_trivially_copyable_v<D> ? +[](void* to, void* from) noexcept {
        D* f = Held<D>(from);
        ::new (to) D(std::move(*f));
        f->~D();
      }
                                                     : nullptr,
      !kInline<D> ? +[](void* s) noexcept { delete Held<D>(s); }
      : std::is_trivially_destructible_v<D> ? nullptr
                                            : +[](void* s) noexcept { Held<D>(s)->~D(); },
  };

  void Take(Closure& other) noexcept {
    ops_ = other.ops_;
    if (ops_ == nullptr) return;
    if (ops_->relocate) {
      ops_->relocate(storage_, other.storage_);
    } else {
      std::memcpy(storage_, other.storage_, kInlineBytes);
    }
    other.ops_ = nullptr;
  }
  void Reset() noexcept {
    if (ops_ != nullptr && ops_->destroy != nullptr) ops_->destroy(storage_);
    ops_ = nullptr;
  }

  alignas(std::max_align_t) unsigned char storage_[kInlineBytes];
  const Ops* ops_ = nullptr;
};

void Queue(Closure closure);
void QueueUnlocked(Closure closure);
void QueuePrefetched(const void* first, const void* second, Closure closure);
void QueueFenceCompletion(uint32_t guest_address, uint32_t value, uint64_t marker);
void QueueCallbackMarker(uint64_t marker);
uint64_t CallbacksReached();
void CallbacksRun(uint64_t marker);
bool WaitForFenceProgress(uint32_t timeout_ms);
uint64_t QueueFrame(Closure closure);
uint64_t FramesDone();
void Drain();
// Asks the thread to end after the queued work. Off the render thread it
// also waits until the thread has ended.
void Stop();
// Installs LateInputDelay as the input layer's frame-read delay when the
// latched quelm_late_input is on and morvex_late_input off (the start makes
// the same test); LateInputWanted answers that test.
bool LateInputWanted();
void InstallLateInput();
uint32_t LateInputDelay();
std::string LateInputReport();

// True on the render thread only.
bool OnRenderThread();
// Whether the render thread is running (tests).
bool Running();

// Measures a wait inside render-thread work (subtracted from busy time).
class WaitScope {
 public:
  WaitScope();
  ~WaitScope();
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;

 private:
  uint64_t start_;
  bool on_render_thread_;
};

// The last figures the frame wrapper and QueueFrame reported (milliseconds),
// for the statistics report.
double LastRenderThreadFrameMs();
double LastGameThreadWaitMs();

}  // namespace norvi::gpu::render_thread
