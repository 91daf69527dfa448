// The order in which the render thread reaches the renderer services: the
// present task's frame upkeep around the present, and the destroy hook's
// release tasks, as the draw translation's placeholder reports them.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "draw_observer.h"
#include "gpu/draw_types.h"
#include "gpu/render/draw_translation.h"
#include "real_queue_fixture.h"
#include "shader_records.h"

REAL_QUEUE_ENTRY(D3DDevice_Swap)
REAL_QUEUE_ENTRY(D3DDevice_CreateSurface)
REAL_QUEUE_ENTRY(D3DDevice_CreateTexture)
REAL_QUEUE_ENTRY(D3DResource_Destroy)
REAL_QUEUE_ENTRY(D3DResource_Release)

namespace norvi::gpu::testing {
namespace {

// One service call: F front-buffer image, T texture frame, L scale latch,
// P pipeline list sync, s host surface release, t host texture release.
// The stream cache's frame upkeep is the real one: each event notes its
// frame count.
struct Event {
  char kind = 0;
  uint32_t address = 0;
  uint64_t stream_frame = 0;
  uint64_t presents = 0;  // presents done when it ran
  bool render_thread = false;
  bool guest_shader_kept = false;  // the address still had a guest shader
};

std::mutex g_events_mutex;
std::vector<Event> g_events;

void Note(char kind, uint32_t address = 0) {
  std::lock_guard<std::mutex> lock(g_events_mutex);
  // The release services run under the state mutex, as the map needs.
  const bool kept = (kind == 's' || kind == 't') && GuestShaderRecordForTesting(address) != nullptr;
  g_events.push_back({kind, address, StreamCacheFrameLocked(), Video::PresentCount(), render_thread::OnRenderThread(), kept});
}

}  // namespace
}  // namespace norvi::gpu::testing

namespace norvi::gpu::testing {
namespace {

class UpkeepOrderTest : public RealQueueTest {
 protected:
  void SetUp() override {
    RealQueueTest::SetUp();
    DrawObserver observer;
    // The kick flush is not part of the upkeep.
    observer.service = [](ServiceCall call, uint32_t address) {
      if (call != ServiceCall::kFlushVertexFills) Note(static_cast<char>(call), address);
    };
    SetDrawObserverForTesting(observer);
    dev = CreateDevice();
    ASSERT_NE(0u, dev);
    render_thread::Drain();
    std::lock_guard<std::mutex> lock(g_events_mutex);
    g_events.clear();
  }
  void TearDown() override {
    render_thread::Drain();
    SetDrawObserverForTesting({});
    RealQueueTest::TearDown();
  }
  std::vector<Event> Events() {
    render_thread::Drain();
    std::lock_guard<std::mutex> lock(g_events_mutex);
    return g_events;
  }
  static std::string Kinds(const std::vector<Event>& events) {
    std::string s;
    for (const Event& e : events) s += e.kind;
    return s;
  }

  uint32_t dev = 0;
};

TEST_F(UpkeepOrderTest, EachPresentedFrameRunsTheUpkeepOnceAroundThePresent) {
  const uint64_t presents = Video::PresentCount();
  const uint32_t fronts[] = {0x830A0000, 0x830A4000, 0x830A8000};
  Call(&morvex_norvi_entry_D3DDevice_Swap, {dev, fronts[0]});
  Call(&morvex_norvi_entry_D3DDevice_Swap, {0, fronts[1]});  // device 0 still presents
  Call(&morvex_norvi_entry_D3DDevice_Swap, {dev, fronts[2]});
  const std::vector<Event> ev = Events();
  ASSERT_EQ("FTLPFTLPFTLP", Kinds(ev));
  for (size_t frame = 0; frame < 3; ++frame) {
    const Event* f = &ev[4 * frame];
    EXPECT_EQ(fronts[frame], f[0].address) << frame;
    // The image and the upkeep come before the frame's present, the
    // pipeline list's sync after it.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(presents + frame, f[i].presents) << frame << " " << f[i].kind;
    EXPECT_EQ(presents + frame + 1, f[3].presents) << frame;
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(f[i].render_thread) << frame << " " << f[i].kind;
    // The stream cache's frame advances once, between the texture frame
    // and the scale latch.
    EXPECT_EQ(f[1].stream_frame + 1, f[2].stream_frame) << frame;
    EXPECT_EQ(f[0].stream_frame, f[1].stream_frame) << frame;
  }
}

TEST_F(UpkeepOrderTest, DestroyReleasesTheHostObjectsBehindEarlierWork) {
  enum Make { kTexture, kSurface, kNone };
  struct Case {
    const char* what;
    Make make;
    bool release_to_zero;  // through Release instead of Destroy
    const char* releases;  // after the frame queued before
  };
  const Case cases[] = {
      {"texture", kTexture, false, "st"},
      {"texture released to 0", kTexture, true, "st"},
      // A surface the system made is a record: only its host surface goes.
      {"surface record", kSurface, false, "s"},
      {"address 0", kNone, false, "st"},
  };
  for (const Case& c : cases) {
    uint32_t a = 0;
    if (c.make == kTexture) a = Call(&morvex_norvi_entry_D3DDevice_CreateTexture, {64, 64, 1, 0, 0, 6, 0, 3});
    if (c.make == kSurface) a = Call(&morvex_norvi_entry_D3DDevice_CreateSurface, {64, 64, 6, 0, 0});
    if (c.make != kNone) {
      ASSERT_NE(0u, a) << c.what;
    }
    {
      // A guest shader the title registered at the same address goes last.
      auto lock = Settled();
      RegisterGuestShaderLocked({a, false, 0x1234});
    }
    {
      std::lock_guard<std::mutex> lock(g_events_mutex);
      g_events.clear();
    }
    // A frame queued before the destruction runs before the releases.
    Call(&morvex_norvi_entry_D3DDevice_Swap, {dev, 0x830A0000});
    Call(c.release_to_zero ? &morvex_norvi_entry_D3DResource_Release : &morvex_norvi_entry_D3DResource_Destroy, {a});
    const std::vector<Event> ev = Events();
    EXPECT_EQ(std::string("FTLP") + c.releases, Kinds(ev)) << c.what;
    const bool shader_released = c.make != kSurface;  // a record has no guest shader to drop
    for (size_t i = 5; i < ev.size(); ++i) {
      EXPECT_EQ(a, ev[i].address) << c.what << " " << ev[i].kind;
      EXPECT_TRUE(ev[i].render_thread) << c.what << " " << ev[i].kind;
      EXPECT_TRUE(ev[i].guest_shader_kept) << c.what << " " << ev[i].kind;
    }
    {
      auto lock = Settled();
      EXPECT_EQ(!shader_released, GuestShaderRecordForTesting(a) != nullptr) << c.what;
      ReleaseGuestShaderLocked(a);
    }
    // The surface record's own task (behind its release) gave it back.
    RecordKind kind;
    EXPECT_FALSE(a != 0 && records::Lookup(a, &kind)) << c.what;
  }
}

}  // namespace
}  // namespace norvi::gpu::testing
