// Stand-in for the recompilation kit's kernel state: registered modules,
// guest threads, content and the title's end.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rex/system/xam_content.h"

namespace rex::memory {
class Memory;
}
namespace rex::runtime {
class ThreadState;
}

namespace rex::system {

class KernelState;

// A guest thread: a host thread with its own guest state that runs a guest
// function (start address, r3 = start context) or a host function.
class XThread {
 public:
  XThread(KernelState* state, uint32_t stack_size, uint32_t start_address, uint32_t start_context,
          std::string name);
  virtual ~XThread();
  XThread(const XThread&) = delete;
  XThread& operator=(const XThread&) = delete;

  // Starts the host thread; false when it can't be created.
  bool Create();
  uint32_t thread_id() const { return thread_id_; }
  const std::string& name() const { return name_; }
  bool running() const { return running_.load(std::memory_order_acquire); }
  // Joins the host thread when it is joinable (not from itself).
  void Join();

 protected:
  // The thread's body; the default runs the guest function.
  virtual int Execute();
  KernelState* kernel_state_;

 private:
  void Run();
  uint32_t stack_size_;
  uint32_t start_address_;
  uint32_t start_context_;
  uint32_t thread_id_;
  std::string name_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

// A host function that runs as a guest-visible thread: it may call guest
// code and raise guest interrupts.
class XHostThread : public XThread {
 public:
  XHostThread(KernelState* state, uint32_t stack_size, uint32_t creation_flags,
              std::function<int()> host_fn, std::string name = "XHostThread");

 protected:
  int Execute() override;

 private:
  std::function<int()> host_fn_;
};

class KernelState {
 public:
  explicit KernelState(memory::Memory* memory);
  ~KernelState();

  memory::Memory* memory() const { return memory_; }
  xam::ContentManager* content_manager() { return &content_manager_; }

  struct RecompiledModule {
    std::string image_name;  // "mirt_normal.xex"
    std::string guest_path;  // "media/module/mirt_normal.xex"
    std::string library;     // "morvex_mirt_normal"
  };
  // Tells the runtime that the image `image_name`, loaded from `guest_path`,
  // is recompiled into the host library `library_stem` (no "lib", no
  // extension). The texts must live for the whole process.
  void RegisterRecompiledModule(const char* image_name, const char* guest_path,
                                const char* library_stem);
  std::vector<RecompiledModule> recompiled_modules() const;

  // Guest threads the kernel owns (created by the title or the runtime).
  XThread* CreateGuestThread(uint32_t stack_size, uint32_t start_address, uint32_t start_context,
                             std::string name);
  // True while a guest thread of this kernel still runs its body.
  bool HasRunningThreads() const;
  uint32_t AllocateThreadId() { return next_thread_id_.fetch_add(1); }

  // Ends the title: guest threads see `terminating` at their next kernel
  // call and park there; nothing is joined (the process is about to end).
  void TerminateTitle();
  bool terminating() const { return terminating_.load(std::memory_order_acquire); }

 private:
  memory::Memory* memory_;
  xam::ContentManager content_manager_;
  mutable std::mutex mutex_;
  std::vector<RecompiledModule> modules_;             // guarded by mutex_
  std::vector<std::unique_ptr<XThread>> threads_;     // guarded by mutex_
  std::atomic<uint32_t> next_thread_id_{1};
  std::atomic<bool> terminating_{false};
};

// The running kernel state, or null before the runtime is set up.
KernelState* kernel_state();
void SetKernelState(KernelState* state);

}  // namespace rex::system
