// A stand-in mode module: finds the main program's exports by name and calls through them.
#include <dlfcn.h>

#include <cstdint>

// Looks up the two exports by name in the global symbol scope on each call, so this library has no
// link-time reference to them; -1 reports an export that was not found.
struct PPCContext;
using GuestFunction = void (*)(PPCContext&, uint8_t*);
using EntriesFn = const GuestFunction* (*)(int32_t*);
using CallWithFreeFn = void (*)(uint32_t, PPCContext&, uint8_t*, GuestFunction);

extern "C" __attribute__((visibility("default"))) int TestModuleEntryCount() {
  auto entries = reinterpret_cast<EntriesFn>(dlsym(RTLD_DEFAULT, "MorvexNorviEntries"));
  if (entries == nullptr) return -1;
  int32_t count = 0;
  return entries(&count) != nullptr ? count : 0;
}

extern "C" __attribute__((visibility("default"))) int TestModuleCall(uint32_t slot, PPCContext* ctx, GuestFunction free_routine) {
  auto call = reinterpret_cast<CallWithFreeFn>(dlsym(RTLD_DEFAULT, "MorvexNorviCallWithFree"));
  if (call == nullptr) return -1;
  call(slot, *ctx, nullptr, free_routine);
  // The struct is incomplete here, so this read relies on r3 being its first member, at offset 0.
  return *reinterpret_cast<uint32_t*>(ctx);
}
