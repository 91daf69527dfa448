// The kit for tests and benchmarks: the kit's stand-in itself (its guest
// memory and physical heap, a kernel state, the calling thread's guest
// state, its function table with the title's routines the hooks call), and
// doubles of the guest kernel exports the hooks call, defined under the
// exports' own names, that record their calls.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <rex/memory/memory.h>
#include <rex/runtime/thread_state.h>
#include <rex/system/kernel_state.h>

#include "guest_memory.h"
#include "kit_seam.h"

namespace norvi::gpu::testing {

using kit::PPCContext;

class TestKit {
 public:
  // A fresh guest memory, kernel state and thread state for the calling
  // thread, installed for the hooks. One at a time.
  TestKit();
  ~TestKit();

  uint8_t* base() const { return guest::Memory().base(); }
  PPCContext& context();

  uint32_t perf_frequency = 50000000;
  uint32_t display_gamma_type = 0;
  float display_gamma = 2.2f;
  uint32_t process_type = 1;
  uint32_t fail_mm_alloc_after = 0xFFFFFFFF;  // MmAllocatePhysicalMemoryEx calls that succeed
  uint32_t mm_alloc_calls = 0;
  std::vector<uint32_t> mm_freed, title_freed, critical_sections;
  std::vector<uint32_t> callbacks_run;  // arguments of the callback at 0x830C0000
  static TestKit* current;

 private:
  std::unique_ptr<rex::memory::Memory> memory_;
  std::unique_ptr<rex::system::KernelState> kernel_;
  std::unique_ptr<rex::runtime::ThreadState> thread_;
};

}  // namespace norvi::gpu::testing
