// Stand-in for the recompilation kit's kernel state and guest threads.
#include "rex/system/kernel_state.h"

#include <pthread.h>

#include "rex/logging.h"
#include "rex/memory/memory.h"
#include "rex/runtime/function_dispatcher.h"
#include "rex/runtime/thread_state.h"

namespace rex::system {
namespace {
std::atomic<KernelState*> g_kernel_state{nullptr};
}

KernelState* kernel_state() { return g_kernel_state.load(std::memory_order_acquire); }
void SetKernelState(KernelState* state) { g_kernel_state.store(state, std::memory_order_release); }

XThread::XThread(KernelState* state, uint32_t stack_size, uint32_t start_address,
                 uint32_t start_context, std::string name)
    : kernel_state_(state),
      stack_size_(stack_size < 0x4000 ? 0x4000 : stack_size),
      start_address_(start_address),
      start_context_(start_context),
      thread_id_(state != nullptr ? state->AllocateThreadId() : 0),
      name_(std::move(name)) {}

XThread::~XThread() {
  // Threads are normally left running when the process ends; a destroyed
  // object must not leave a joinable handle behind.
  if (thread_.joinable()) thread_.detach();
}

bool XThread::Create() {
  try {
    running_.store(true, std::memory_order_release);
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    running_.store(false, std::memory_order_release);
    REX_ERROR(rex::LogCore(), "Guest thread '{}' could not start: {}", name_, e.what());
    return false;
  }
  return true;
}

void XThread::Join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void XThread::Run() {
  std::string short_name = name_.substr(0, 15);
  pthread_setname_np(pthread_self(), short_name.c_str());
  {
    // The state (and its guest stack) goes before the thread counts as
    // finished, so a finished thread no longer touches guest memory.
    runtime::ThreadState state(kernel_state_ != nullptr ? kernel_state_->memory() : nullptr,
                               thread_id_, stack_size_);
    Execute();
    runtime::ThreadState::Bind(nullptr);
  }
  running_.store(false, std::memory_order_release);
}

int XThread::Execute() {
  PPCFunc* fn = runtime::ResolveIndirectFunction(start_address_);
  if (fn == nullptr) {
    REX_ERROR(rex::LogCore(), "Guest thread '{}': no function at {:#010x}", name_, start_address_);
    return -1;
  }
  PPCContext& ctx = *runtime::ThreadState::Get()->context();
  ctx.r3.u64 = start_context_;
  fn(ctx, kernel_state_->memory()->virtual_membase());
  return static_cast<int>(ctx.r3.u32);
}

XHostThread::XHostThread(KernelState* state, uint32_t stack_size, uint32_t creation_flags,
                         std::function<int()> host_fn, std::string name)
    : XThread(state, stack_size, 0, 0, std::move(name)), host_fn_(std::move(host_fn)) {}

int XHostThread::Execute() { return host_fn_ ? host_fn_() : 0; }

KernelState::KernelState(memory::Memory* memory) : memory_(memory) {}

KernelState::~KernelState() {
  if (kernel_state() == this) SetKernelState(nullptr);
  // Finished threads are joined; running ones are left to the process end.
  std::lock_guard lock(mutex_);
  for (auto& t : threads_) {
    if (!t->running()) t->Join();
  }
}

bool KernelState::HasRunningThreads() const {
  std::lock_guard lock(mutex_);
  for (const auto& t : threads_) {
    if (t->running()) return true;
  }
  return false;
}

void KernelState::RegisterRecompiledModule(const char* image_name, const char* guest_path,
                                           const char* library_stem) {
  std::lock_guard lock(mutex_);
  modules_.push_back({image_name ? image_name : "", guest_path ? guest_path : "",
                      library_stem ? library_stem : ""});
}

std::vector<KernelState::RecompiledModule> KernelState::recompiled_modules() const {
  std::lock_guard lock(mutex_);
  return modules_;
}

XThread* KernelState::CreateGuestThread(uint32_t stack_size, uint32_t start_address,
                                        uint32_t start_context, std::string name) {
  auto thread = std::make_unique<XThread>(this, stack_size, start_address, start_context, std::move(name));
  XThread* raw = thread.get();
  {
    std::lock_guard lock(mutex_);
    threads_.push_back(std::move(thread));
  }
  if (!raw->Create()) return nullptr;
  return raw;
}

void KernelState::TerminateTitle() { terminating_.store(true, std::memory_order_release); }

}  // namespace rex::system
