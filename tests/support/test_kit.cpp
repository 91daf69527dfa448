#include "test_kit.h"

#include <cstring>

#include "fences.h"
#include "records.h"
#include "resources.h"
#include "device.h"
#include "draw_hooks.h"
#include "swap.h"

namespace norvi::gpu::testing {

TestKit* TestKit::current = nullptr;

namespace {
TestKit& K() { return *TestKit::current; }
uint32_t g_next_physical = 0;
uint32_t g_next_mm = 0;

// One reservation for the whole process: tests create kits many times.
guest::ReservedGuestSpace& Space() {
  static guest::ReservedGuestSpace space;
  return space;
}
void SetR3(PPCContext& ctx, uint32_t v) { kit::Gpr(ctx, 3) = v; }
uint32_t A(PPCContext& ctx, int n) { return static_cast<uint32_t>(kit::Gpr(ctx, n)); }
}  // namespace

TestKit::TestKit() {
  current = this;
  guest::SetGuestMemory(Space().view());
  // Fresh guest memory for every kit: the lazily backed pages are dropped.
  std::memset(Space().view().Translate(0x82000000, 0x00300000), 0, 0x00300000);
  g_next_physical = 0xA0000000;
  g_next_mm = 0xB0000000;
  kit::Gpr(context_, 1) = 0x70010000;  // guest stack
  kit::Gpr(context_, 13) = 0x7000F000;
  kit::KitServices s;
  s.current_context = [] { return &K().context_; };
  s.alloc_physical = [](uint32_t size) -> uint32_t {
    const uint32_t rounded = (size + 0xFFFFu) & ~0xFFFFu;
    if (K().physical_used + rounded > K().physical_limit || g_next_physical + uint64_t{rounded} > 0xB0000000ull) return 0;
    const uint32_t a = g_next_physical;
    g_next_physical += rounded;
    K().physical_used += rounded;
    std::memset(guest::Memory().Translate(a, rounded), 0, rounded);
    return a;
  };
  s.rtl_initialize_critical_section = [](PPCContext& ctx, uint8_t*) { K().critical_sections.push_back(A(ctx, 3)); };
  s.ke_query_performance_frequency = [](PPCContext& ctx, uint8_t*) { SetR3(ctx, K().perf_frequency); };
  s.vd_get_current_display_gamma = [](PPCContext& ctx, uint8_t*) {
    guest::Memory().Store32(A(ctx, 3), K().display_gamma_type);
    guest::Memory().StoreF32(A(ctx, 4), K().display_gamma);
  };
  s.ke_get_current_process_type = [](PPCContext& ctx, uint8_t*) { SetR3(ctx, K().process_type); };
  s.mm_free_physical_memory = [](PPCContext& ctx, uint8_t*) { K().mm_freed.push_back(A(ctx, 4)); };
  s.mm_allocate_physical_memory_ex = [](PPCContext& ctx, uint8_t*) {
    if (K().mm_alloc_calls++ >= K().fail_mm_alloc_after) {
      SetR3(ctx, 0);
      return;
    }
    const uint32_t size = A(ctx, 4), align = A(ctx, 8) < 4096 ? 4096 : A(ctx, 8);
    const uint32_t a = (g_next_mm + align - 1) & ~(align - 1);
    g_next_mm = a + ((size + 4095) & ~4095u);
    SetR3(ctx, a);
  };
  s.resolve_function = [](uint32_t guest) -> kit::GuestFunction {
    if (guest != 0x830C0000u) return nullptr;
    return [](PPCContext& ctx, uint8_t*) { K().callbacks_run.push_back(static_cast<uint32_t>(kit::Gpr(ctx, 3))); };
  };
  s.title_current_thread = [](PPCContext& ctx, uint8_t*) { SetR3(ctx, 0x1234); };
  s.title_free = [](PPCContext& ctx, uint8_t*) { K().title_freed.push_back(A(ctx, 3)); };
  s.query_video_mode = [](float* hz, uint32_t* w0, uint32_t* w1) {
    *hz = 59.94f;
    *w0 = 1280;
    *w1 = 720;
    return true;
  };
  kit::SetKitServices(s);
  records::ResetForTesting();
  native::ResetRingsForTesting();
  native::ResetEdramForTesting();
  native::ResetDevicesForTesting();
  native::ResetGammaCellForTesting();
  ResetVerticesScratchForTesting();
}

TestKit::~TestKit() {
  kit::SetKitServices(kit::KitServices{});
  current = nullptr;
}

}  // namespace norvi::gpu::testing
