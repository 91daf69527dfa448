// Stand-in for the recompilation kit's per-guest-thread state.
#include "rex/runtime/thread_state.h"

#include "rex/memory/memory.h"

namespace rex::runtime {
namespace {
// Gives a host thread what guest code needs: a register context, a guest stack and a small guest
// block addressed by r13. The constructor allocates them and binds the state to the calling
// thread, so it must run on the thread that will use it. Get and Bind touch only the current
// thread's pointer.
thread_local ThreadState* t_state = nullptr;
}

ThreadState::ThreadState(memory::Memory* memory, uint32_t thread_id, uint32_t stack_size)
    : memory_(memory), thread_id_(thread_id), context_(std::make_unique<PPCContext>()) {
  *context_ = PPCContext{};
  if (memory_ != nullptr) {
    // Stacks come from the 64 KiB-page heap at 0x40000000, like the guest's.
    if (auto* heap = memory_->LookupHeapByType(false, 0x10000)) {
      // stack_size_ is set only on success, as the destructor uses it to decide whether there is a
      // stack to release.
      if (heap->Alloc(stack_size, 0x10000, true, &stack_base_)) stack_size_ = stack_size;
    }
    if (auto* heap = memory_->LookupHeapByType(false, 0x1000)) heap->Alloc(0x1000, 0x1000, false, &pcr_);
  }
  // The stack grows down, so r1 starts 0x100 below the top: base 0x40000000 with size 0x10000
  // gives 0x4000FF00.
  context_->r1.u64 = stack_size_ != 0 ? stack_base_ + stack_size_ - 0x100 : 0;
  context_->r13.u64 = pcr_;
  Bind(this);
}

ThreadState::~ThreadState() {
  if (t_state == this) t_state = nullptr;
  if (memory_ != nullptr) {
    if (stack_size_ != 0) {
      if (auto* heap = memory_->LookupHeap(stack_base_)) heap->Release(stack_base_);
    }
    if (pcr_ != 0) {
      if (auto* heap = memory_->LookupHeap(pcr_)) heap->Release(pcr_);
    }
  }
}

ThreadState* ThreadState::Get() { return t_state; }
void ThreadState::Bind(ThreadState* state) { t_state = state; }

}  // namespace rex::runtime
