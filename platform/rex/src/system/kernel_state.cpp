// Stand-in for the recompilation kit's kernel state and guest threads.
#include "rex/system/kernel_state.h"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

#include "rex/logging.h"
#include "rex/memory/memory.h"
#include "rex/runtime/function_dispatcher.h"
#include "rex/runtime/image_file.h"
#include "rex/runtime/module_loader.h"
#include "rex/runtime/thread_state.h"

namespace rex::system {
namespace {
// Runs the guest threads of a title and swaps its recompiled modules. CreateGuestThread stores an
// XThread and starts it; Run then builds a ThreadState on the new host thread and Execute calls
// the guest function. LoadUserModule matches a guest path to a registered module, loads its
// library, replaces the range in the function table and copies in the module's data. load_mutex_
// serializes loading and unloading and is taken before mutex_, which guards the lists and module
// references. This pointer gives other code the current state.
std::atomic<KernelState*> g_kernel_state{nullptr};
}

KernelState* kernel_state() { return g_kernel_state.load(std::memory_order_acquire); }
void SetKernelState(KernelState* state) { g_kernel_state.store(state, std::memory_order_release); }

// Only records the settings, with at least 0x4000 bytes of stack: a request for 0x1000 becomes
// 0x4000. No host thread exists until Create.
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
    // Set before the thread starts. Set afterwards, it could overwrite the false stored by a
    // thread that had already finished, which would then count as running for good.
    running_.store(true, std::memory_order_release);
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    // std::thread throws when the system cannot start a thread; the flag is taken back so
    // HasRunningThreads does not count this one.
    running_.store(false, std::memory_order_release);
    REX_ERROR(rex::LogCore(), "Guest thread '{}' could not start: {}", name_, e.what());
    return false;
  }
  return true;
}

void XThread::Join() {
  // A thread that joined itself would wait forever or throw, and a second join finds nothing
  // joinable, so both cases return at once.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void XThread::Run() {
  // Linux allows 15 characters plus the terminator and rejects a longer name outright, so it is
  // cut first.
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

// Passes start_context_ in r3 and takes the result from r3 as well. It relies on the state that
// Run has bound to this thread, so it must not be called from elsewhere.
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

// The start address is 0 because the overridden Execute never looks it up. Run still builds a
// ThreadState, so the host function has a guest stack and context.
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
    // A thread still running is not waited for; the XThread destructor detaches it.
    if (!t->running()) t->Join();
  }
}

// A thread counts as running from Create until Run has destroyed its guest state, which includes
// the time before its function is entered.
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
  // Null pointers become empty text. Entries are appended without a duplicate check, and
  // LoadUserModule takes the first that matches.
  modules_.push_back({image_name ? image_name : "", guest_path ? guest_path : "",
                      library_stem ? library_stem : ""});
}

std::vector<KernelState::RecompiledModule> KernelState::recompiled_modules() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so the caller can walk it while other modules are
  // registered.
  return modules_;
}

// KernelState keeps ownership and the caller gets a plain pointer it must not delete. A thread
// that fails to start stays in the list, not running, and null is returned.
XThread* KernelState::CreateGuestThread(uint32_t stack_size, uint32_t start_address,
                                        uint32_t start_context, std::string name) {
  auto thread = std::make_unique<XThread>(this, stack_size, start_address, start_context, std::move(name));
  XThread* raw = thread.get();
  {
    std::lock_guard lock(mutex_);
    threads_.push_back(std::move(thread));
  }
  // Called after mutex_ is released, so the new thread can use the kernel state at once.
  if (!raw->Create()) return nullptr;
  return raw;
}

namespace {

// "game:\\media\\module\\X.xex" and "media/module/X.xex" name the same file;
// the guest file system ignores case.
std::string NormalizeGuestPath(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // plain char can hold for bytes above 0x7F.
  std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) { return std::tolower(c); });
  // Comes after the lowercasing, so "GAME:\Media\X.xex" also loses its prefix and ends as
  // "media/x.xex".
  if (p.rfind("game:", 0) == 0) p.erase(0, 5);
  while (!p.empty() && p.front() == '/') p.erase(0, 1);
  return p;
}

// Leaves slashes and prefixes alone, as it is meant for bare image names.
std::string Lower(std::string_view text) {
  std::string t(text);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  return t;
}

}  // namespace

object_ref<UserModule> KernelState::GetExecutableModule() {
  std::lock_guard lock(mutex_);
  return executable_;
}

void KernelState::SetExecutableModule(std::string name, std::string path, uint32_t image_base,
                                      uint32_t image_size) {
  std::lock_guard lock(mutex_);
  // Handles come from the counter that LoadUserModule also uses, so the executable and a mode
  // module never share one by starting from separate counts.
  executable_ = object_ref<UserModule>(
      new UserModule(std::move(name), std::move(path), image_base, image_size, next_module_handle_++));
}

void KernelState::SetGameDataRoot(std::filesystem::path root) {
  std::lock_guard lock(mutex_);
  game_data_root_ = std::move(root);
}

// Knows only the executable and the current mode module; the handle of a module that has been
// replaced or unloaded gives an empty reference.
object_ref<UserModule> KernelState::GetModuleByHandle(uint32_t handle) {
  std::lock_guard lock(mutex_);
  if (executable_ && executable_->handle() == handle) return executable_;
  if (mode_module_ && mode_module_->handle() == handle) return mode_module_;
  return {};
}

// Holds load_mutex_ throughout, so two loads cannot mix their functions in the shared table.
// mutex_ is taken only for short steps, which keeps thread and module queries from waiting on
// library and file reads.
object_ref<UserModule> KernelState::LoadUserModule(std::string_view path, bool /*call_entry*/) {
  std::lock_guard load_lock(load_mutex_);
  const std::string wanted = NormalizeGuestPath(path);
  RecompiledModule found;
  bool known = false;
  std::filesystem::path root;
  {
    std::lock_guard lock(mutex_);
    for (const RecompiledModule& m : modules_) {
      // A request may give the full guest path or just the image name: "game:\X.xex" is reduced to
      // "x.xex" and matches an image named "X.xex".
      if (NormalizeGuestPath(m.guest_path) == wanted || Lower(m.image_name) == wanted) {
        found = m;
        known = true;
        break;
      }
    }
    // Asking for the module already in place returns it without a reload, so its guest data keeps
    // the current contents.
    if (known && mode_module_ && mode_module_->path() == found.guest_path) return mode_module_;
    root = game_data_root_;
  }
  if (!known) {
    REX_ERROR(rex::LogCore(), "LoadUserModule: {} is no registered module", path);
    return {};
  }
  if (memory_ == nullptr) return {};
  uint8_t* membase = memory_->virtual_membase();
  runtime::LoadedModule loaded;
  std::string error;
  // The empty folder selects the executable's own folder.
  if (!runtime::LoadModuleLibrary(found.library, {}, {membase, 0x100000000ull}, nullptr, &loaded,
                                  &error)) {
    // The loader fails only before it clears the call table, so the previous module remains in
    // place and usable.
    REX_ERROR(rex::LogCore(), "LoadUserModule: {}: {}", found.guest_path, error);
    return {};
  }
  // All modes share one image range: the previous mode's functions go
  // before this one's are added.
  runtime::GetFunctionTable().RemoveImage(loaded.info->image_base);
  // AddFilledImage is needed here because the library has just written its functions; AddImage
  // would clear the table first.
  runtime::GetFunctionTable().AddFilledImage(*loaded.info, membase);
  // The image's data, when the game data carries it (the shader containers
  // and tables the code reads).
  if (!root.empty()) {
    const std::filesystem::path file = root / found.guest_path;
    std::ifstream in(file, std::ios::binary);
    // The data file is optional. If it is absent or cannot be parsed, the module still loads with
    // its code alone.
    if (in) {
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      runtime::Image img;
      std::string why;
      if (!runtime::ParseImageFile(bytes, &img, &why)) {
        REX_WARN(rex::LogCore(), "LoadUserModule: {}: {}", file.string(), why);
      } else {
        const uint64_t lo = loaded.info->image_base;
        const uint64_t hi = lo + loaded.info->image_size;
        for (const auto& sec : img.sections) {
          // Sections are tested against the range the library reports, not the one in the file.
          // With lo 0x88000000 and hi 0x88010000, a section of 0x200 bytes at 0x8800FF00 would end
          // at 0x88010100 and is skipped.
          if (sec.address < lo || sec.address + sec.bytes.size() > hi) continue;
          std::copy(sec.bytes.begin(), sec.bytes.end(), membase + sec.address);
        }
      }
    }
  }
  object_ref<UserModule> module;
  {
    std::lock_guard lock(mutex_);
    module = object_ref<UserModule>(new UserModule(found.image_name, found.guest_path,
                                                   loaded.info->image_base, loaded.info->image_size,
                                                   next_module_handle_++));
    mode_module_ = module;
  }
  REX_INFO(rex::LogCore(), "Loaded module {} from lib{}.so ({} functions)", found.guest_path,
           found.library, loaded.registered_count);
  return module;
}

void KernelState::UnloadUserModule(const object_ref<UserModule>& module, bool /*call_entry*/) {
  if (!module) return;
  std::lock_guard load_lock(load_mutex_);
  std::lock_guard lock(mutex_);
  // Only the current mode module can be unloaded; a reference to one replaced earlier must not
  // remove its successor, which may share the image base.
  if (mode_module_.get() != module.get()) return;
  // With the range gone Find no longer returns the module's functions, though its pointers stay in
  // guest memory until a later load clears them.
  runtime::GetFunctionTable().RemoveImage(module->guest_image_base());
  mode_module_ = {};
}

// Only raises a flag; no thread is stopped here.
void KernelState::TerminateTitle() { terminating_.store(true, std::memory_order_release); }

}  // namespace rex::system
