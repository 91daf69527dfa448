// A mode library beside the real entry table: this test binary holds the
// renderer choice unit and every hook entry, as the program does, and
// exports them. With Norvi chosen a bridged call reaches the real hook;
// with it off the module runs its own code. Each case runs in a child with
// a fresh copy of the library, so both start undecided.
#include <memory>
#include <string>

#include "fmt/format.h"
#include "gpu/renderer_choice.h"
#include "gtest/gtest.h"
#include "kit_seam.h"
#include "mode_fixture.h"
#include "recording_queue.h"
#include "records.h"
#include "rex/cvar.h"
#include "test_kit.h"
#include "test_trace.h"

namespace morvex::mode_test {
namespace {

using morvex::mode_module::kModes;
using norvi::gpu::RecordKind;

constexpr uint32_t kElements = 0x82120000;  // the title's declaration elements
constexpr uint32_t kResource = 0x82130000;  // a resource the title made itself
constexpr uint32_t kSlotCreateDeclaration = 6;
constexpr uint32_t kSlotDestroy = 19;

std::string Hex(const std::vector<uint32_t>& trace) {
  std::string out;
  for (uint32_t a : trace) out += fmt::format("{}{:08X}", out.empty() ? "" : " ", a);
  return out;
}

std::vector<uint32_t> GuestTrace(uint8_t* base) {
  const uint32_t n = rex::ppc::LoadU32(base, morvex::test_title::kTraceAddress);
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < n && i < morvex::test_title::kTraceCapacity; ++i) {
    out.push_back(rex::ppc::LoadU32(base, morvex::test_title::kTraceAddress + 4 + 4 * i));
  }
  rex::ppc::StoreU32(base, morvex::test_title::kTraceAddress, 0);
  return out;
}

// Creates a declaration through slot 6 and destroys it and a title resource
// through slot 19 of a fresh copy of `mode`; answers what happened.
std::string RunMode(const ModeRow& mode, const char* renderer) {
  return RunInChild([&]() -> std::string {
    rex::cvar::SetFlagByName("morvex_renderer", renderer);
    norvi::gpu::testing::TestKit kit;
    norvi::gpu::testing::RecordingQueue queue;
    if (!norvi::gpu::records::Init()) return "no record heap";
    OpenedModule m;
    std::string error;
    if (!OpenFreshModule(mode, &m, &error)) return error;
    const auto& mem = norvi::gpu::guest::Memory();
    // One element, then the end marker.
    mem.Store32(kElements, 0);
    mem.Store32(kElements + 4, 0x002A23B9);
    mem.Store32(kElements + 8, 0);
    mem.Store32(kElements + 16, 0xFFFFFFFF);
    PPCContext& ctx = kit.context();
    uint8_t* base = kit.base();
    std::string out;

    int32_t count = 0;
    const bool table = MorvexNorviEntries(&count) != nullptr;
    out += fmt::format("table {} count {}; ", table ? "yes" : "no", count);

    norvi::gpu::kit::Gpr(ctx, 3) = kElements;
    MappedFunction(*m.info, SlotAddress(mode, kSlotCreateDeclaration))(ctx, base);
    const uint32_t d = static_cast<uint32_t>(norvi::gpu::kit::Gpr(ctx, 3));
    RecordKind kind{};
    const bool record = d != kElements && norvi::gpu::records::Lookup(d, &kind);
    out += fmt::format("create: record {} [{}]; ", record && kind == RecordKind::VertexDeclaration ? "yes" : "no",
                       Hex(GuestTrace(base)));

    if (record) {
      norvi::gpu::kit::Gpr(ctx, 3) = d;
      MappedFunction(*m.info, SlotAddress(mode, kSlotDestroy))(ctx, base);
      out += fmt::format("destroy record: {} [{}]; ", norvi::gpu::records::Lookup(d, &kind) ? "kept" : "gone",
                         Hex(GuestTrace(base)));
    }
    mem.Store32(kResource, 0x00000000);  // a header of no type: only its memory is freed
    norvi::gpu::kit::Gpr(ctx, 3) = kResource;
    MappedFunction(*m.info, SlotAddress(mode, kSlotDestroy))(ctx, base);
    out += fmt::format("destroy resource: [{}] title free {}", Hex(GuestTrace(base)), kit.title_freed.size());
    return out;
  });
}

TEST(RealEntries, WithNorviABridgedCallReachesTheProgramsHook) {
  for (const ModeRow& mode : {kModes[0], kModes[2], kModes[7]}) {
    SCOPED_TRACE(mode.name);
    EXPECT_EQ(fmt::format("table yes count 45; create: record yes []; destroy record: gone []; "
                          "destroy resource: [{:08X}] title free 0",
                          FreeRoutineAddress(mode)),
              RunMode(mode, "norvi"));
  }
}

TEST(RealEntries, WithTheRendererOffTheModuleRunsItsOwnCode) {
  const ModeRow& mode = kModes[1];
  EXPECT_EQ(fmt::format("table no count 45; create: record no [{:08X}]; destroy resource: [{:08X}] title free 0",
                        SlotAddress(mode, kSlotCreateDeclaration), SlotAddress(mode, kSlotDestroy)),
            RunMode(mode, "default"));
}

}  // namespace
}  // namespace morvex::mode_test
