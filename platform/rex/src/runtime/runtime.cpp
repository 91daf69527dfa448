// Stand-in for the recompilation kit's runtime.
#include "rex/runtime.h"

#include <atomic>
#include <fstream>
#include <iterator>

#include "rex/input/input_system.h"
#include "rex/logging.h"
#include "rex/memory/memory.h"
#include "rex/runtime/function_dispatcher.h"
#include "rex/runtime/image_file.h"
#include "rex/system/kernel_state.h"

namespace rex {
namespace {
// Owns the guest memory, kernel state and input system of a title and brings it from nothing to a
// running main thread. Setup comes first and claims the image range, LoadXexImage then copies the
// title's data into it and sets the entry point, and LaunchModule starts a guest thread there.
// This pointer is published by Setup once memory, function table and kernel state are ready, and
// GetRuntime reads it with acquire order to see them complete.
std::atomic<Runtime*> g_runtime{nullptr};
}

Runtime* GetRuntime() { return g_runtime.load(std::memory_order_acquire); }

Runtime::Runtime(PathConfig paths, RuntimeConfig config)
    : paths_(std::move(paths)), config_(std::move(config)) {}

Runtime::~Runtime() {
  // The tables point into this runtime's guest memory.
  if (memory_) runtime::GetFunctionTable().Clear();
  // Cleared only if it still points here, so another runtime that has published itself since keeps
  // its place.
  if (GetRuntime() == this) g_runtime.store(nullptr, std::memory_order_release);
  // Done before the members are destroyed, so later callers get null and not a dying kernel state.
  if (system::kernel_state() == kernel_state_.get()) system::SetKernelState(nullptr);
}

bool Runtime::Setup(const PPCImageInfo& image, std::string* error) {
  // memory_ is set early in the first attempt, so a second call is refused even if the first one
  // failed.
  if (memory_) {
    if (error) *error = "runtime: set up twice";
    return false;
  }
  image_ = image;
  memory_ = std::make_unique<memory::Memory>();
  if (!memory_->Initialize(error)) return false;
  kernel_state_ = std::make_unique<system::KernelState>(memory_.get());
  input_system_ = config_.input_system ? config_.input_system : std::make_shared<input::InputSystem>();
  // The image and its indirect-call table are claimed before any guest
  // allocation can land there.
  memory::BaseHeap* heap = memory_->LookupHeap(image_.image_base);
  const uint64_t span = uint64_t{image_.image_size} + IndirectTableBytes(image_);
  // AllocFixed takes a 32-bit size, so the span is tested before the cast: 0xFFFFFFF0 plus a table
  // of 0x20 would otherwise shrink to 0x10.
  if (heap == nullptr || span > 0xFFFFFFFFull ||
      !heap->AllocFixed(image_.image_base, static_cast<uint32_t>(span))) {
    if (error) *error = "runtime: the image range is not free";
    return false;
  }
  if (!runtime::GetFunctionTable().AddImage(image_, memory_->virtual_membase(), error)) return false;
  system::SetKernelState(kernel_state_.get());
  g_runtime.store(this, std::memory_order_release);
  // Runs last, when kernel_state() and GetRuntime() already return this setup's objects.
  if (image_.register_modules != nullptr) image_.register_modules(kernel_state_.get());
  return true;
}

bool Runtime::LoadXexImage(const std::filesystem::path& path, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (!memory_) return fail("runtime: not set up");
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open " + path.string());
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  runtime::Image img;
  std::string why;
  if (!runtime::ParseImageFile(bytes, &img, &why)) return fail(path.string() + ": " + why);
  // The recompiled code and its call table are tied to one address range, so both base and size
  // must match before a byte is written.
  if (img.image_base != image_.image_base || img.image_size != image_.image_size) {
    return fail(path.string() + ": image range does not match the recompiled code");
  }
  for (const auto& s : img.sections) {
    // The parser has placed each section inside the image range, which is the range that Setup
    // claimed.
    std::copy(s.bytes.begin(), s.bytes.end(), memory_->TranslateVirtual(s.address));
  }
  entry_point_ = img.entry_point;
  // The executable's folder becomes the root under which LoadUserModule looks for module data.
  kernel_state_->SetGameDataRoot(path.parent_path());
  kernel_state_->SetExecutableModule(path.filename().string(), path.string(), image_.image_base,
                                     image_.image_size);
  REX_INFO(LogCore(), "Loaded {} ({} sections, entry {:#010x})", path.string(), img.sections.size(),
           entry_point_);
  return true;
}

bool Runtime::LaunchModule(std::string* error) {
  if (!kernel_state_ || entry_point_ == 0) {
    if (error) *error = "runtime: no module loaded";
    return false;
  }
  // Success means only that the host thread started. The entry function is looked up later on that
  // thread, and a missing one is just logged there.
  if (kernel_state_->CreateGuestThread(0x100000, entry_point_, 0, "Main XThread") == nullptr) {
    if (error) *error = "runtime: the main thread could not start";
    return false;
  }
  return true;
}

}  // namespace rex
