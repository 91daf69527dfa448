/*
 * Hands out mapped images of the executable and of one loaded module at a time.
 * HasKernelStateAndMemory has to succeed first, as it stores the two pointers the image calls
 * refuse to work without. LoadModule unloads the previous module, so that module's image has to be
 * read before the next load.
 */
#include "main/program/shader_dump_source.h"

#include "rex/memory/memory.h"

namespace morvex::norvi_tool {

bool KernelDumpSource::HasKernelStateAndMemory() {
  kernel_ = rex::system::kernel_state();
  membase_ = kernel_ != nullptr && kernel_->memory() != nullptr ? kernel_->memory()->virtual_membase() : nullptr;
  return membase_ != nullptr;
}

bool KernelDumpSource::ExecutableImage(MappedImage& image) {
  if (kernel_ == nullptr || membase_ == nullptr) return false;
  rex::system::object_ref<rex::system::UserModule> exe = kernel_->GetExecutableModule();
  if (!exe) return false;
  image = {membase_ + exe->guest_image_base(), exe->guest_image_base(), exe->guest_image_size()};
  return true;
}

bool KernelDumpSource::LoadModule(const std::string& guest_path, MappedImage& image) {
  if (kernel_ == nullptr || membase_ == nullptr) return false;
  UnloadModule();
  rex::system::object_ref<rex::system::UserModule> module = kernel_->LoadUserModule(guest_path, false);
  if (!module) return false;
  image = {membase_ + module->guest_image_base(), module->guest_image_base(), module->guest_image_size()};
  // The raw pointer now carries the reference that release gave up; UnloadModule puts it back into
  // an object_ref.
  module_ = module.release();
  return true;
}

void KernelDumpSource::UnloadModule() {
  if (module_ == nullptr) return;
  rex::system::object_ref<rex::system::UserModule> module(module_);
  module_ = nullptr;
  kernel_->UnloadUserModule(module, false);
}

}  // namespace morvex::norvi_tool
