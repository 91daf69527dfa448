// Stand-in for the recompilation kit's host implementations of the guest
// kernel imports that the mode modules' mapping tables bind by name.
//
// Weak, so that a real implementation elsewhere in the runtime takes the
// place of a stub without a duplicate definition.
#include <atomic>
#include <cstdint>

#include "rex/logging.h"
#include "rex/ppc/context.h"

#define REX_KERNEL_IMPORTS(X)                                                                        \
  X(RtlEnterCriticalSection) X(RtlLeaveCriticalSection) X(RtlInitializeCriticalSection)              \
  X(__C_specific_handler) X(KeBugCheck) X(KeTlsAlloc) X(KeTlsGetValue) X(KeTlsSetValue) X(KeTlsFree) \
  X(RtlInitializeCriticalSectionAndSpinCount) X(KeGetCurrentProcessType) X(KfReleaseSpinLock)        \
  X(KfAcquireSpinLock) X(MmFreePhysicalMemory) X(sprintf) X(_vsnprintf)                              \
  X(ExRegisterTitleTerminateNotification) X(VdShutdownEngines) X(ExGetXConfigSetting)                \
  X(MmAllocatePhysicalMemoryEx) X(RtlInitAnsiString) X(ObDereferenceObject)                          \
  X(KeSetBasePriorityThread) X(ObReferenceObjectByHandle) X(DbgPrint) X(NtSetEvent)                  \
  X(NtWaitForSingleObjectEx) X(NtCreateEvent) X(ExTerminateThread) X(KeSetAffinityThread)            \
  X(NtResumeThread) X(RtlRaiseException) X(NtClearEvent) X(NtWaitForMultipleObjectsEx)               \
  X(RtlTimeToTimeFields) X(KeQuerySystemTime) X(NtWriteFile) X(RtlImageXexHeaderField)               \
  X(NtAllocateVirtualMemory) X(KeBugCheckEx) X(NtFreeVirtualMemory) X(RtlCompareMemoryUlong)         \
  X(NtQueryVirtualMemory) X(NtFlushBuffersFile) X(NtClose) X(NtQueryVolumeInformationFile)           \
  X(NtOpenFile) X(NtSetInformationFile) X(NtQueryInformationFile) X(NtQueryFullAttributesFile)       \
  X(NtQueryDirectoryFile) X(NtReadFileScatter) X(NtReadFile) X(NtCreateFile) X(NtDuplicateObject)    \
  X(RtlNtStatusToDosError) X(KeDelayExecutionThread) X(ExCreateThread) X(RtlTimeFieldsToTime)

namespace {

// One line per import, the first time a module reaches it.
void ReportUnimplemented(std::atomic<bool>& reported, const char* name) {
  if (!reported.exchange(true, std::memory_order_relaxed)) {
    REX_WARN(rex::LogCpu(), "{}: unimplemented", name);
  }
}

}  // namespace

#define REX_KERNEL_STUB(name)                                                                   \
  extern "C" __attribute__((weak, visibility("default"))) void __imp__##name(PPCContext&, uint8_t*) { \
    static std::atomic<bool> reported{false};                                                    \
    ReportUnimplemented(reported, #name);                                                        \
  }
REX_KERNEL_IMPORTS(REX_KERNEL_STUB)
#undef REX_KERNEL_STUB
