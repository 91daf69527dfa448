// Stand-in for the recompilation kit's kernel state: registered modules,
// guest threads, content and the title's end.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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

// A kernel object with a reference count; the last Release deletes it.
class XObject {
 public:
  XObject() = default;
  virtual ~XObject() = default;
  XObject(const XObject&) = delete;
  XObject& operator=(const XObject&) = delete;
  void Retain() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 private:
  std::atomic<int> refs_{1};
};

// A counted reference to a kernel object; an empty one holds nothing.
template <typename T>
class object_ref {
 public:
  object_ref() = default;
  // Takes over one reference the caller holds.
  explicit object_ref(T* adopted) : value_(adopted) {}
  object_ref(const object_ref& o) : value_(o.value_) {
    if (value_) value_->Retain();
  }
  object_ref(object_ref&& o) noexcept : value_(o.value_) { o.value_ = nullptr; }
  object_ref& operator=(object_ref o) noexcept {
    std::swap(value_, o.value_);
    return *this;
  }
  ~object_ref() {
    if (value_) value_->Release();
  }
  T* get() const { return value_; }
  T* operator->() const { return value_; }
  explicit operator bool() const { return value_ != nullptr; }
  // Hands the reference to the caller, who then owes its Release.
  T* release() {
    T* v = value_;
    value_ = nullptr;
    return v;
  }

 private:
  T* value_ = nullptr;
};

// A module image the title runs: the executable or a loaded mode module.
class UserModule : public XObject {
 public:
  UserModule(std::string name, std::string path, uint32_t image_base, uint32_t image_size,
             uint32_t handle)
      : name_(std::move(name)), path_(std::move(path)), guest_image_base_(image_base),
        guest_image_size_(image_size), handle_(handle) {}
  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }
  uint32_t guest_image_base() const { return guest_image_base_; }
  uint32_t guest_image_size() const { return guest_image_size_; }
  uint32_t handle() const { return handle_; }

 private:
  std::string name_;
  std::string path_;
  uint32_t guest_image_base_;
  uint32_t guest_image_size_;
  uint32_t handle_;
};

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

  // The executable (default.xex) once its image is loaded, else empty.
  object_ref<UserModule> GetExecutableModule();
  void SetExecutableModule(std::string name, std::string path, uint32_t image_base,
                           uint32_t image_size);
  // Where guest paths of module images are found on the host.
  void SetGameDataRoot(std::filesystem::path root);
  // Loads a registered module by guest path ("media/module/x.xex", also
  // with "game:\" and backslashes) or image name: its image file's
  // sections from the game data, its recompiled library, and its functions
  // into the function table, dropping the module loaded before it (all
  // modes share one image range). Answers the loaded module, the same one
  // again when it is already loaded, or empty when the path names no
  // registered module or the library can't be used. The entry point is not
  // run by this runtime; `call_entry` is accepted for the kit's signature.
  object_ref<UserModule> LoadUserModule(std::string_view path, bool call_entry = true);
  // Takes the module's functions out of the function table. The library
  // stays open (guest threads may still be in its code).
  void UnloadUserModule(const object_ref<UserModule>& module, bool call_entry = true);
  // The loaded module with this guest handle, or empty.
  object_ref<UserModule> GetModuleByHandle(uint32_t handle);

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
  object_ref<UserModule> executable_;                 // guarded by mutex_
  object_ref<UserModule> mode_module_;                // guarded by mutex_
  std::filesystem::path game_data_root_;              // guarded by mutex_
  std::mutex load_mutex_;                             // one module load at a time
  uint32_t next_module_handle_ = 0xF8000000;          // guarded by mutex_
  std::vector<std::unique_ptr<XThread>> threads_;     // guarded by mutex_
  std::atomic<uint32_t> next_thread_id_{1};
  std::atomic<bool> terminating_{false};
};

// The running kernel state, or null before the runtime is set up.
KernelState* kernel_state();
void SetKernelState(KernelState* state);

}  // namespace rex::system
