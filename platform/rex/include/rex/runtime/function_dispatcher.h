// Stand-in for the recompilation kit's function table: guest address to
// host function, indirect calls, and guest interrupts.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "rex/ppc/image_info.h"

namespace rex::runtime {

// The images whose indirect-call tables lie in guest memory (one 8-byte
// host pointer per 4-byte instruction, right after image_base + image_size,
// see image_info.h). Images are added before their code runs; lookups take
// no lock on the table itself.
class FunctionTable {
 public:
  // Claims the image's table range in guest memory, clears it and writes
  // the image's mappings (up to the record of zeros) into it. False with a
  // reason when the range is not free.
  bool AddImage(const rex::PPCImageInfo& info, uint8_t* membase, std::string* error);
  // Registers an image whose table someone else filled (a mode module).
  void AddFilledImage(const rex::PPCImageInfo& info, uint8_t* membase);
  // Drops the images at `image_base` (the previous mode before the next
  // one is loaded into the same range). Answers how many were dropped.
  size_t RemoveImage(uint32_t image_base);
  void Clear();
  // The host function at `guest`, or null.
  PPCFunc* Find(uint32_t guest) const;

 private:
  struct Range {
    rex::PPCImageInfo info;
    uint8_t* membase;
  };
  mutable std::mutex mutex_;
  std::vector<Range> ranges_;  // guarded by mutex_
};

// The process-wide table the runtime fills.
FunctionTable& GetFunctionTable();

// The host function of the generated code at `guest`, or null.
PPCFunc* ResolveIndirectFunction(uint32_t guest);

class FunctionDispatcher {
 public:
  // Runs a guest function on the calling thread in a fresh call frame
  // below the thread's stack pointer, with r3 = arg, under the
  // process-wide interrupt-disable lock. Host threads without a guest
  // state get a temporary one. False when nothing is at `guest`.
  static bool ExecuteInterrupt(uint32_t cpu, uint32_t guest, uint64_t arg);
};

}  // namespace rex::runtime

// Call through the image's function table, as the generated code does for
// bctrl/blrl. An address with no function is logged and skipped.
namespace rex::ppc {
void CallIndirect(PPCContext& ctx, uint8_t* base, uint32_t guest);
}
#define PPC_CALL_INDIRECT_FUNC(addr) ::rex::ppc::CallIndirect(ctx, base, static_cast<uint32_t>(addr))
