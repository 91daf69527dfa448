#!/usr/bin/env python3
"""Writes the eight test modes under generated/<mode>/ in the recompiler's
form, from src/mode_module/module_table.inc. Run from anywhere; rewrites the
files in place.

Each test mode has, in address order: a caller at code_base that calls
three bridged functions directly, the 45 bridged Direct3D functions, the
module's free routine, and the 59 import thunks at the end of the code
range. Every generated body notes its address in the call trace."""
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]
TABLE = ROOT / "src" / "mode_module" / "module_table.inc"

IMPORTS = """RtlEnterCriticalSection RtlLeaveCriticalSection RtlInitializeCriticalSection
__C_specific_handler KeBugCheck KeTlsAlloc KeTlsGetValue KeTlsSetValue KeTlsFree
RtlInitializeCriticalSectionAndSpinCount KeGetCurrentProcessType KfReleaseSpinLock
KfAcquireSpinLock MmFreePhysicalMemory sprintf _vsnprintf ExRegisterTitleTerminateNotification
VdShutdownEngines ExGetXConfigSetting MmAllocatePhysicalMemoryEx RtlInitAnsiString
ObDereferenceObject KeSetBasePriorityThread ObReferenceObjectByHandle DbgPrint NtSetEvent
NtWaitForSingleObjectEx NtCreateEvent ExTerminateThread KeSetAffinityThread NtResumeThread
RtlRaiseException NtClearEvent NtWaitForMultipleObjectsEx RtlTimeToTimeFields
KeQuerySystemTime NtWriteFile RtlImageXexHeaderField NtAllocateVirtualMemory KeBugCheckEx
NtFreeVirtualMemory RtlCompareMemoryUlong NtQueryVirtualMemory NtFlushBuffersFile NtClose
NtQueryVolumeInformationFile NtOpenFile NtSetInformationFile NtQueryInformationFile
NtQueryFullAttributesFile NtQueryDirectoryFile NtReadFileScatter NtReadFile NtCreateFile
NtDuplicateObject RtlNtStatusToDosError KeDelayExecutionThread ExCreateThread
RtlTimeFieldsToTime""".split()
assert len(IMPORTS) == 59

# Slots the caller at code_base calls directly: a plain one, a with-free one
# and the plain one between them.
DIRECT_CALLS = (2, 19, 20)

HEADER = ("// Test mode {mode}, in the form the recompiler writes. Written by\n"
          "// generated/mode_common/write_test_modes.py; do not edit.\n")


def parse():
    text = TABLE.read_text()
    modes = [m.groups() for m in re.finditer(
        r"^MORVEX_MODE\((\w+), (\d), (0x[0-9A-F]+), (0x[0-9A-F]+), (0x[0-9A-F]+), (0x[0-9A-F]+)\)",
        text, re.M)]
    free = re.search(r"^MORVEX_FREE_ROUTINE\((\w+), (\w+), (\w+), (\w+)\)", text, re.M).groups()
    slots = [m.groups() for m in re.finditer(
        r"^MORVEX_SLOT\((\d+), (\w+), (\w+), (\w+), (\w+), (\w+), (\w+)\)", text, re.M)]
    assert len(modes) == 8 and len(slots) == 45
    return modes, free, slots


def write_mode(mode, group, image_base, image_size, code_base, code_size, free, slots):
    g = int(group)
    code_base_v = int(code_base, 16)
    code_end = code_base_v + int(code_size, 16)
    slot_addr = {int(s[0]): int(s[3 + g], 16) for s in slots}
    free_addr = int(free[g], 16)
    functions = sorted([code_base_v, free_addr] + list(slot_addr.values()))
    assert len(set(functions)) == len(functions)
    thunks = [(code_end - 64 - 16 * (58 - i), name) for i, name in enumerate(IMPORTS)]
    assert functions[-1] < thunks[0][0]

    out = ROOT / "generated" / mode
    out.mkdir(exist_ok=True)
    head = HEADER.format(mode=mode)

    (out / "ppc_config.h").write_text(
        head + "#pragma once\n\n"
        f"#define PPC_IMAGE_BASE {image_base}u\n"
        f"#define PPC_IMAGE_SIZE {image_size}u\n"
        f"#define PPC_CODE_BASE {code_base}u\n"
        f"#define PPC_CODE_SIZE {code_size}u\n")

    shared = [head, "#pragma once\n\n#include \"ppc_config.h\"\n#include \"rex/ppc/context.h\"\n\n"]
    for a in functions:
        shared.append(f"PPC_EXTERN_FUNC(sub_{a:08X});\nPPC_EXTERN_FUNC(__imp__sub_{a:08X});\n")
    shared.append("\n")
    for _, name in thunks:
        shared.append(f"PPC_EXTERN_FUNC(__imp__{name});\n")
    (out / "ppc_recomp_shared.h").write_text("".join(shared))

    recomp = [head, "#include \"ppc_recomp_shared.h\"\n#include \"test_trace.h\"\n"]
    for a in functions:
        body = [f"  ::morvex::test_title::NoteCall(base, 0x{a:08X});\n"]
        if a == code_base_v:
            body += [f"  sub_{slot_addr[s]:08X}(ctx, base);\n" for s in DIRECT_CALLS]
        recomp.append(f"\nPPC_FUNC_IMPL(__imp__sub_{a:08X}) {{\n{''.join(body)}}}\n\n"
                      f"PPC_WEAK_FUNC(sub_{a:08X}) {{\n  __imp__sub_{a:08X}(ctx, base);\n}}\n")
    (out / "ppc_recomp.0.cpp").write_text("".join(recomp))

    mapping = [head, "#include \"mode_module/module_image.h\"\n#include \"ppc_recomp_shared.h\"\n\n",
               "extern const rex::PPCFuncMapping PPCFuncMappings[] = {\n"]
    for a in functions:
        mapping.append(f"    {{0x{a:08X}, sub_{a:08X}}},\n")
    for a, name in thunks:
        mapping.append(f"    {{0x{a:08X}, __imp__{name}}},\n")
    mapping.append("    {0, nullptr},\n};\n\n")
    mapping.append("extern const rex::PPCImageInfo PPCImageConfig = {\n"
                   "    PPC_CODE_BASE, PPC_CODE_SIZE, PPC_IMAGE_BASE, PPC_IMAGE_SIZE,\n"
                   "    PPCFuncMappings, 0, nullptr,\n};\n")
    (out / "ppc_func_mapping.cpp").write_text("".join(mapping))


def main():
    modes, free, slots = parse()
    for m in modes:
        write_mode(*m, free, slots)


if __name__ == "__main__":
    main()
