// A stand-in of the kit's services for tests and benchmarks: a whole guest
// space, a physical bump allocator, guest kernel exports that record their
// calls, and the calling thread's guest context.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "guest_memory.h"
#include "kit_seam.h"

namespace norvi::gpu::testing {

using kit::PPCContext;

class TestKit {
 public:
  // Installs the services and the memory view. One at a time.
  TestKit();
  ~TestKit();

  uint8_t* base() const { return guest::Memory().base(); }
  PPCContext& context() { return context_; }

  // Physical allocations fail once this many bytes have been handed out.
  uint64_t physical_limit = 0x20000000;
  uint64_t physical_used = 0;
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
  std::unique_ptr<guest::ReservedGuestSpace> space_;
  alignas(64) PPCContext context_{};
};

}  // namespace norvi::gpu::testing
