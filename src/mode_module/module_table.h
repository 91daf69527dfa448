// The mode modules' data (module_table.inc) as constants, with the
// per-module address rule checked at compile time.
#pragma once

#include <cstdint>
#include <string_view>

namespace morvex::mode_module {

inline constexpr uint32_t kSlotCount = 45;
inline constexpr int kGroupCount = 4;
inline constexpr uint32_t kLineTextureLockRectSlot = 18;
inline constexpr uint32_t kResourceDestroySlot = 19;
inline constexpr uint32_t kResourceReleaseSlot = 21;

enum class Call : uint8_t { kPlain, kWithFree };

struct SlotRow {
  uint32_t slot;
  std::string_view function;     // the Direct3D function's name
  Call call;
  uint32_t address[kGroupCount]; // guest address per address group
};

struct ModeRow {
  std::string_view name;         // "vesk_normal"
  int group;
  uint32_t image_base;
  uint32_t image_size;
  uint32_t code_base;
  uint32_t code_size;
};

#define MORVEX_CALL_PLAIN Call::kPlain
#define MORVEX_CALL_WITH_FREE Call::kWithFree
inline constexpr SlotRow kSlots[] = {
#define MORVEX_SLOT(slot, fn, call, a0, a1, a2, a3) {slot, #fn, MORVEX_CALL_##call, {0x##a0, 0x##a1, 0x##a2, 0x##a3}},
#include "mode_module/module_table.inc"
#undef MORVEX_SLOT
};
#undef MORVEX_CALL_PLAIN
#undef MORVEX_CALL_WITH_FREE

inline constexpr ModeRow kModes[] = {
#define MORVEX_MODE(name, group, image_base, image_size, code_base, code_size) \
  {#name, group, image_base, image_size, code_base, code_size},
#include "mode_module/module_table.inc"
#undef MORVEX_MODE
};

inline constexpr uint32_t kFreeRoutine[kGroupCount] = {
#define MORVEX_FREE_ROUTINE(a0, a1, a2, a3) 0x##a0, 0x##a1, 0x##a2, 0x##a3
#include "mode_module/module_table.inc"
#undef MORVEX_FREE_ROUTINE
};

// The rule: group 0 (mirt) is the reference; group 1 (tamsel) equals it but
// for slot 18, eight bytes lower; group 2 (vesk_normal, dulan) adds 0x10;
// group 3 (vesk_abnormal) adds 0x10000. The free routine follows it too.
constexpr uint32_t RuleAddress(int group, uint32_t slot, uint32_t reference) {
  switch (group) {
    case 1: return slot == kLineTextureLockRectSlot ? reference - 8 : reference;
    case 2: return reference + 0x10;
    case 3: return reference + 0x10000;
    default: return reference;
  }
}

constexpr bool SlotsFollowRule() {
  for (uint32_t i = 0; i < sizeof(kSlots) / sizeof(kSlots[0]); ++i) {
    const SlotRow& row = kSlots[i];
    if (row.slot != i) return false;
    if (i > 0 && !(kSlots[i - 1].function < row.function)) return false;  // ascending byte order
    const bool with_free = i == kResourceDestroySlot || i == kResourceReleaseSlot;
    if ((row.call == Call::kWithFree) != with_free) return false;
    for (int g = 0; g < kGroupCount; ++g) {
      if (row.address[g] != RuleAddress(g, i, row.address[0])) return false;
    }
  }
  for (int g = 0; g < kGroupCount; ++g) {
    if (kFreeRoutine[g] != RuleAddress(g, kSlotCount, kFreeRoutine[0])) return false;
  }
  return true;
}

// Every bridged address and the free routine lie in the module's code range.
constexpr bool SlotsInsideCode() {
  for (const ModeRow& mode : kModes) {
    if (mode.group < 0 || mode.group >= kGroupCount) return false;
    const uint64_t end = uint64_t{mode.code_base} + mode.code_size;
    for (const SlotRow& row : kSlots) {
      const uint32_t a = row.address[mode.group];
      if (a <= mode.code_base || a >= end || (a & 3) != 0) return false;
    }
    if (kFreeRoutine[mode.group] <= mode.code_base || kFreeRoutine[mode.group] >= end) return false;
  }
  return true;
}

static_assert(sizeof(kSlots) / sizeof(kSlots[0]) == kSlotCount);
static_assert(sizeof(kModes) / sizeof(kModes[0]) == 8);
static_assert(SlotsFollowRule());
static_assert(SlotsInsideCode());
// Spot checks of the rule's own examples.
static_assert(kSlots[0].address[3] == 0x88088308);  // vesk_abnormal slot 0
static_assert(kSlots[0].address[2] == 0x88078318);  // vesk_normal and dulan slot 0
static_assert(kSlots[18].address[1] == 0x88079940); // tamsel slot 18
static_assert(kSlots[18].address[0] == 0x88079948); // mirt slot 18
static_assert(kSlots[19].address[0] == 0x8807F360 && kSlots[21].address[0] == 0x8807F8C8);
static_assert(kFreeRoutine[0] == 0x88086268 && kFreeRoutine[1] == 0x88086268 &&
              kFreeRoutine[2] == 0x88086278 && kFreeRoutine[3] == 0x88096268);

constexpr const ModeRow* FindMode(std::string_view name) {
  for (const ModeRow& mode : kModes) {
    if (mode.name == name) return &mode;
  }
  return nullptr;
}

}  // namespace morvex::mode_module
