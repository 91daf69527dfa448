// Stand-in for the recompilation kit's per-guest-thread state.
#pragma once

#include <cstdint>
#include <memory>

#include "rex/ppc/context.h"

namespace rex::memory {
class Memory;
}

namespace rex::runtime {

// The register context and stack of one guest thread. Owned by the thread
// it belongs to; `Get` answers the calling thread's state.
class ThreadState {
 public:
  // Allocates a guest stack of `stack_size` bytes and binds the state to
  // the calling thread. r1 points 0x100 below the stack's top, r13 at the
  // thread's 4 KiB block.
  ThreadState(memory::Memory* memory, uint32_t thread_id, uint32_t stack_size);
  ~ThreadState();
  ThreadState(const ThreadState&) = delete;
  ThreadState& operator=(const ThreadState&) = delete;

  // The calling thread's state, or null on a host thread without one.
  static ThreadState* Get();
  // Makes `state` the calling thread's (null clears it).
  static void Bind(ThreadState* state);

  PPCContext* context() { return context_.get(); }
  uint32_t thread_id() const { return thread_id_; }
  uint32_t stack_base() const { return stack_base_; }
  uint32_t stack_size() const { return stack_size_; }
  memory::Memory* memory() const { return memory_; }

 private:
  memory::Memory* memory_;
  uint32_t thread_id_;
  uint32_t stack_base_ = 0;
  uint32_t stack_size_ = 0;
  uint32_t pcr_ = 0;
  std::unique_ptr<PPCContext> context_;
};

}  // namespace rex::runtime
