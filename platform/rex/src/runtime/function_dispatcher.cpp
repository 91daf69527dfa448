// Stand-in for the recompilation kit's function table and guest interrupts.
#include "rex/runtime/function_dispatcher.h"

#include <cstring>
#include <memory>

#include "rex/logging.h"
#include "rex/memory/memory.h"
#include "rex/runtime.h"
#include "rex/runtime/thread_state.h"
#include "rex/system/global_lock.h"

namespace rex::runtime {

// Finds host functions for guest code addresses through a table of pointers kept in guest memory
// right behind each image, and calls guest code through them. AddImage clears and fills that table
// from the mapping records, then records the range; AddFilledImage only records a range whose
// table already holds its pointers. Find searches the recorded ranges, and both ExecuteInterrupt
// and CallIndirect reach it through ResolveIndirectFunction. A mutex guards the range list.
bool FunctionTable::AddImage(const rex::PPCImageInfo& info, uint8_t* membase, std::string* error) {
  const uint64_t table = uint64_t{info.image_base} + info.image_size;
  const uint64_t bytes = rex::IndirectTableBytes(info);
  // Summed in 64 bits: a table ending exactly at 0x100000000 is accepted, while a 32-bit sum would
  // wrap to 0 and hide an overrun.
  if (table + bytes > 0x100000000ull) {
    if (error) *error = "indirect-call table runs past the guest address space";
    return false;
  }
  std::memset(membase + table, 0, bytes);
  for (const rex::PPCFuncMapping* m = info.func_mappings;
       m != nullptr && (m->guest_address != 0 || m->host_function != nullptr); ++m) {
    const uint64_t g = m->guest_address;
    // Records outside the code range or off a 4-byte boundary are skipped without an error.
    // Testing g against code_base first keeps the subtraction from wrapping.
    if (g < info.code_base || g - info.code_base >= info.code_size || (g & 3) != 0) continue;
    PPCFunc* fn = m->host_function;
    std::memcpy(membase + rex::IndirectTableSlot(info, static_cast<uint32_t>(g)), &fn, sizeof(fn));
  }
  AddFilledImage(info, membase);
  return true;
}

void FunctionTable::AddFilledImage(const rex::PPCImageInfo& info, uint8_t* membase) {
  std::lock_guard lock(mutex_);
  ranges_.push_back({info, membase});
}

size_t FunctionTable::RemoveImage(uint32_t image_base) {
  std::lock_guard lock(mutex_);
  const size_t before = ranges_.size();
  // Drops each range with this base but leaves the pointers in guest memory as they are.
  std::erase_if(ranges_, [&](const Range& r) { return r.info.image_base == image_base; });
  return before - ranges_.size();
}

void FunctionTable::Clear() {
  std::lock_guard lock(mutex_);
  ranges_.clear();
}

PPCFunc* FunctionTable::Find(uint32_t guest) const {
  std::lock_guard lock(mutex_);
  for (const Range& r : ranges_) {
    const uint64_t end = uint64_t{r.info.code_base} + r.info.code_size + rex::kIndirectTableMargin;
    if (guest >= r.info.code_base && guest < end && (guest & 3) == 0) {
      PPCFunc* fn = nullptr;
      std::memcpy(&fn, r.membase + rex::IndirectTableSlot(r.info, guest), sizeof(fn));
      // The first matching range decides, even if its slot is null, so an old range over the same
      // addresses would hide a newer one.
      return fn;
    }
  }
  return nullptr;
}

FunctionTable& GetFunctionTable() {
  static FunctionTable table;
  return table;
}

PPCFunc* ResolveIndirectFunction(uint32_t guest) { return GetFunctionTable().Find(guest); }

bool FunctionDispatcher::ExecuteInterrupt(uint32_t cpu, uint32_t guest, uint64_t arg) {
  PPCFunc* fn = ResolveIndirectFunction(guest);
  Runtime* rt = GetRuntime();
  if (fn == nullptr || rt == nullptr) return false;
  // Held until return, so the guest routine runs inside the global critical region.
  auto lock = system::GlobalCriticalRegion::Acquire();
  std::unique_ptr<ThreadState> temporary;
  ThreadState* ts = ThreadState::Get();
  // The ThreadState constructor binds the temporary state to this thread, so guest code called
  // below finds it through Get.
  if (ts == nullptr) {
    temporary = std::make_unique<ThreadState>(rt->memory(), 0, 0x10000);
    ts = temporary.get();
  }
  PPCContext& outer = *ts->context();
  // The routine works on a copy, which leaves the interrupted registers unchanged. With r1 at
  // 0x4000FF08 its own frame starts at 0x4000FD00.
  PPCContext ctx = outer;
  // A fresh frame below the interrupted code's stack pointer.
  ctx.r1.u64 = (outer.r1.u32 - 0x200) & ~0xFull;
  ctx.r3.u64 = arg;
  ctx.lr = 0;
  fn(ctx, rt->memory()->virtual_membase());
  if (temporary) ThreadState::Bind(nullptr);
  return true;
}

}  // namespace rex::runtime

namespace rex::ppc {
void CallIndirect(PPCContext& ctx, uint8_t* base, uint32_t guest) {
  PPCFunc* fn = rex::runtime::ResolveIndirectFunction(guest);
  // A missing function is logged and the call returns with the registers untouched, so the calling
  // guest code carries on.
  if (fn == nullptr) {
    REX_ERROR(rex::LogCpu(), "Indirect call to {:#010x}: no function there", guest);
    return;
  }
  fn(ctx, base);
}
}  // namespace rex::ppc

namespace rex::system {
std::recursive_mutex& GlobalCriticalRegion::mutex() {
  static std::recursive_mutex m;
  return m;
}
}  // namespace rex::system
