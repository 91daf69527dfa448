// Command-buffer recording and replay over the renderer's own render queue
// with the draw translation faked. The property: a random sequence of
// states, constants, shaders, clears, resolves, draws and deferred
// vertices recorded into a guest command buffer and run yields the same
// draws, clears and resolves, in the same order, with the same device
// chunks, effective float constants and arguments, as the same calls made
// directly. Beside it, the nesting, predication and chain-hint cases.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "command_recording.h"
#include "device_block.h"
#include "gpu/draw_capture.h"
#include "gpu/draw_types.h"
#include "draw_observer.h"
#include "gpu/render/draw_translation.h"
#include "real_queue_fixture.h"
#include "util/byte_order.h"

REAL_QUEUE_ENTRY(D3DDevice_BeginCommandBuffer)
REAL_QUEUE_ENTRY(D3DDevice_EndCommandBuffer)
REAL_QUEUE_ENTRY(D3DDevice_RunCommandBuffer)
REAL_QUEUE_ENTRY(D3DDevice_DrawVertices)
REAL_QUEUE_ENTRY(D3DDevice_DrawIndexedVertices)
REAL_QUEUE_ENTRY(D3DDevice_DrawVerticesUP)
REAL_QUEUE_ENTRY(D3DDevice_BeginVertices)
REAL_QUEUE_ENTRY(D3DDevice_ClearF)
REAL_QUEUE_ENTRY(D3DDevice_Resolve)

namespace norvi::gpu::testing {
namespace {

namespace b = native::blk;

// What the faked draw translation was handed, with the float constants as
// the draw would upload them (groups not written by a recording taken from
// the outer image).
struct Event {
  char kind = 0;  // D draw, C clear, R resolve
  DrawCall call;
  std::vector<uint8_t> chunks;     // device bytes 1152..1919 and 10112..12887
  std::vector<uint8_t> constants;  // effective vertex then pixel constants
  std::vector<uint8_t> vertices, indices;
  bool has_vertices = false, has_indices = false;
  uint32_t flags = 0, stencil = 0, dest = 0, level = 0, slice = 0;
  int32_t x = 0, y = 0;
  float depth = 0;
  bool has_rect = false, has_colour = false, has_fetch = false;
  ClearRect rect;
  float colour[4] = {};
  uint8_t fetch[24] = {};
  uint32_t predication = 0;
  uint64_t chain_sequence = 0, chain_chunks[2] = {0, 0};
};

std::mutex g_mutex;
std::vector<Event> g_events;
// Vertex and index bytes each draw of the running sequence hands over, in
// draw order (the observer cannot know them from the call).
std::vector<std::pair<uint32_t, uint32_t>> g_draw_bytes;
size_t g_draw_index = 0;

// The device bytes the draw translation reads: the fetch constants and the
// words from 10112 on, without 10880..11775, which the render queue's
// narrow delta captures leave out of the rebuilt image.
void Chunks(Event& e, const uint8_t* image) {
  e.chunks.assign(image + 1152, image + 1920);
  e.chunks.insert(e.chunks.end(), image + 10112, image + 10880);
  e.chunks.insert(e.chunks.end(), image + 11776, image + kDeviceImageBytes);
}

void Constants(Event& e, const uint8_t* image, const ReplayConstants* rc) {
  e.constants.assign(8192, 0);
  for (int stage = 0; stage < 2; ++stage) {
    const uint32_t base = stage == 0 ? b::kVsConstants : b::kPsConstants;
    const uint64_t written = rc == nullptr ? ~0ull : (stage == 0 ? rc->written_vs : rc->written_ps);
    const uint8_t* outer = rc ? rc->outer_image : nullptr;
    for (uint32_t g = 0; g < 64; ++g) {
      const bool own = outer == nullptr || ((written >> (63 - g)) & 1);
      std::memcpy(e.constants.data() + 4096 * stage + 64 * g, (own ? image : outer) + base + 64 * g, 64);
    }
  }
}

DrawObserver Observer() {
  DrawObserver o;
  o.draw = [](const uint8_t* image, const DrawCall& call, const ReplayConstants* rc) {
    Event e;
    e.kind = 'D';
    e.call = call;
    Chunks(e, image);
    Constants(e, image, rc);
    const auto [vb, ib] = g_draw_index < g_draw_bytes.size() ? g_draw_bytes[g_draw_index] : std::pair<uint32_t, uint32_t>{0, 0};
    ++g_draw_index;
    e.has_vertices = call.up_vertices != nullptr;
    e.has_indices = call.up_indices != nullptr;
    if (call.up_vertices) e.vertices.assign(call.up_vertices, call.up_vertices + vb);
    if (call.up_indices) e.indices.assign(call.up_indices, call.up_indices + ib);
    e.predication = ReplayPredicationLocked();
    e.chain_sequence = g_chain_hint.sequence;
    e.chain_chunks[0] = g_chain_hint.chunks[0];
    e.chain_chunks[1] = g_chain_hint.chunks[1];
    std::lock_guard<std::mutex> lock(g_mutex);
    g_events.push_back(std::move(e));
  };
  o.clear = [](const uint8_t* image, uint32_t flags, const ClearRect* rect, const float* colour, float depth, uint32_t stencil) {
    Event e;
    e.kind = 'C';
    Chunks(e, image);
    e.flags = flags;
    e.has_rect = rect != nullptr;
    if (rect) e.rect = *rect;
    std::memcpy(e.colour, colour, sizeof(e.colour));
    e.depth = depth;
    e.stencil = stencil;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_events.push_back(std::move(e));
  };
  o.resolve = [](const uint8_t* image, uint32_t flags, const ClearRect* rect, uint32_t dest, const uint8_t* fetch, int32_t x, int32_t y,
                 uint32_t level, uint32_t slice, const float* colour, float depth, uint32_t stencil) {
    Event e;
    e.kind = 'R';
    Chunks(e, image);
    e.flags = flags;
    e.has_rect = rect != nullptr;
    if (rect) e.rect = *rect;
    e.dest = dest;
    e.has_fetch = fetch != nullptr;
    if (fetch) std::memcpy(e.fetch, fetch, 24);
    e.x = x;
    e.y = y;
    e.level = level;
    e.slice = slice;
    e.has_colour = colour != nullptr;
    if (colour) std::memcpy(e.colour, colour, sizeof(e.colour));
    e.depth = depth;
    e.stencil = stencil;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_events.push_back(std::move(e));
  };
  return o;
}

// One call of the random sequence.
struct Step {
  char kind;  // S state, V/P constants, H shaders, D draw, I indexed draw, U inline draw, B deferred draw, C clear, R resolve
  uint32_t a = 0, b = 0, c = 0, d = 0;
  std::vector<uint8_t> bytes;
  float f = 0;
};

constexpr uint32_t kCommandBuffer = 0x830A0000;
constexpr uint32_t kMasks = 0x830A1000;
constexpr uint32_t kInline = 0x83100000;   // inline vertex data
constexpr uint32_t kArgs = 0x83110000;     // rectangles, colours, points
constexpr uint32_t kTexture = 0x83120000;  // a resolve destination object

std::vector<Step> RandomSteps(uint32_t seed, int count) {
  std::mt19937 rng(seed);
  std::vector<Step> steps;
  auto bytes = [&](size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& x : v) x = static_cast<uint8_t>(rng());
    return v;
  };
  for (int i = 0; i < count; ++i) {
    Step s;
    const uint32_t r = rng() % 100;
    if (r < 20) {
      s.kind = 'S';
      s.a = rng() % 24;  // device chunks 0..23 (fetch, boolean and integer constants, register words)
      s.b = rng() % 64;
      s.bytes = bytes(1 + rng() % (64 - s.b));
    } else if (r < 38) {
      s.kind = rng() % 2 ? 'V' : 'P';
      s.a = rng() % 256;  // constant register
      s.b = 1 + rng() % 8;
      if (s.a + s.b > 256) s.b = 256 - s.a;
      s.bytes = bytes(16 * s.b);
    } else if (r < 43) {
      s.kind = 'H';
      s.a = 0x8F000000u + (rng() % 16) * 0x100;
      s.b = 0x8F100000u + (rng() % 16) * 0x100;
    } else if (r < 58) {
      s.kind = 'D';
      s.a = 1 + rng() % 6;
      s.b = rng() % 100;
      s.c = 1 + rng() % 300;
    } else if (r < 64) {
      s.kind = 'I';
      s.a = 4;
      s.b = rng() % 50;
      s.c = rng() % 100;
      s.d = 3 + rng() % 90;
    } else if (r < 72) {
      s.kind = 'U';
      s.a = 4;
      s.b = 1 + rng() % 12;      // vertices
      s.c = 4 * (1 + rng() % 8);  // stride
      s.bytes = bytes(s.b * s.c);
    } else if (r < 80) {
      s.kind = 'B';
      s.a = 5;
      s.b = 1 + rng() % 12;
      s.c = 4 * (1 + rng() % 6);
      s.bytes = bytes(s.b * s.c);
    } else if (r < 90) {
      s.kind = 'C';
      s.a = 1 + rng() % 7;  // flags: colour, depth, stencil
      s.b = rng() % 2;      // with a rectangle
      s.c = rng() % 256;    // stencil
      s.f = static_cast<float>(rng() % 1000) / 999.0f;
      s.bytes = bytes(32);  // rectangle words and colour
    } else {
      s.kind = 'R';
      s.a = rng() % 2 ? 0 : 0x200;
      s.b = rng() % 2;  // with a destination
      s.c = rng() % 4;  // level
      s.d = rng() % 2;  // with a colour
      s.f = static_cast<float>(rng() % 1000) / 999.0f;
      s.bytes = bytes(24 + 8);  // destination words, point
    }
    steps.push_back(std::move(s));
  }
  // A plain draw last: it flushes a deferred draw before it.
  Step last;
  last.kind = 'D';
  last.a = 4;
  last.c = 3;
  steps.push_back(last);
  return steps;
}

class ReplayTest : public RealQueueTest {
 protected:
  void SetUp() override {
    RealQueueTest::SetUp();
    dev = CreateDevice();
    ASSERT_NE(0u, dev);
    d = native::DeviceAt(dev);
    SetDrawObserverForTesting(Observer());
    for (uint32_t i = 0; i < 176; i += 4) W(kCommandBuffer + i, 0);
    for (uint32_t k = 0; k < 10; ++k) W(kMasks + 4 * k, 0xFFFFFFFFu);  // nothing dirty once begun
  }
  void TearDown() override {
    render_thread::Drain();
    SetDrawObserverForTesting({});
    RealQueueTest::TearDown();
  }

  // Calls an entry with r3.. from `gpr`, stack words from position 8 and f1.
  void Call2(void (*fn)(kit::PPCContext&, uint8_t*), std::initializer_list<uint32_t> gpr, std::initializer_list<uint32_t> stack = {},
             double f1 = 0) {
    kit::PPCContext& ctx = kit.context();
    for (int i = 3; i <= 10; ++i) kit::Gpr(ctx, i) = 0;
    int n = 3;
    for (uint32_t v : gpr) kit::Gpr(ctx, n++) = v;
    const uint32_t sp = static_cast<uint32_t>(kit::Gpr(ctx, 1));
    uint32_t pos = 8;
    for (uint32_t v : stack) W(sp + 0x14 + 8 * pos++, v);
    kit::SetFpr(ctx, 1, f1);
    fn(ctx, kit.base());
  }

  void Apply(const Step& s, std::vector<std::pair<uint32_t, uint32_t>>& draw_bytes) {
    switch (s.kind) {
      case 'S':
        std::memcpy(d.host + DeviceChunkOffset(s.a) + s.b, s.bytes.data(), s.bytes.size());
        break;
      case 'V':
      case 'P': {
        const uint32_t base = s.kind == 'V' ? b::kVsConstants : b::kPsConstants;
        std::memcpy(d.host + base + 16 * s.a, s.bytes.data(), s.bytes.size());
        uint64_t dirty = d.Dirty(s.kind == 'V' ? 0 : 1);
        for (uint32_t r = s.a; r < s.a + s.b; ++r) dirty |= uint64_t{1} << (63 - r / 4);
        d.SetDirty(s.kind == 'V' ? 0 : 1, dirty);
        break;
      }
      case 'H':
        d.SetW(12868, s.b);
        d.SetW(12872, s.a);
        break;
      case 'D':
        draw_bytes.emplace_back(0, 0);
        Call2(&morvex_norvi_entry_D3DDevice_DrawVertices, {dev, s.a, s.b, s.c});
        break;
      case 'I':
        draw_bytes.emplace_back(0, 0);
        Call2(&morvex_norvi_entry_D3DDevice_DrawIndexedVertices, {dev, s.a, s.b, s.c, s.d});
        break;
      case 'U':
        std::memcpy(guest::Memory().Translate(kInline, 4096), s.bytes.data(), s.bytes.size());
        draw_bytes.emplace_back(static_cast<uint32_t>(s.bytes.size()), 0);
        Call2(&morvex_norvi_entry_D3DDevice_DrawVerticesUP, {dev, s.a, s.b, kInline, s.c});
        break;
      case 'B': {
        kit::PPCContext& ctx = kit.context();
        draw_bytes.emplace_back(static_cast<uint32_t>(s.bytes.size()), 0);
        Call2(&morvex_norvi_entry_D3DDevice_BeginVertices, {dev, s.a, s.b, s.c});
        const uint32_t block = static_cast<uint32_t>(kit::Gpr(ctx, 3));
        ASSERT_NE(0u, block);
        // The title writes the vertices after the call.
        std::memcpy(guest::Memory().Translate(block, 4096), s.bytes.data(), s.bytes.size());
        break;
      }
      case 'C': {
        std::memcpy(guest::Memory().Translate(kArgs, 64), s.bytes.data(), 32);
        // A sane rectangle: x0 < x1, y0 < y1.
        W(kArgs, s.bytes[0]);
        W(kArgs + 4, s.bytes[1]);
        W(kArgs + 8, 256u + s.bytes[2]);
        W(kArgs + 12, 256u + s.bytes[3]);
        Call2(&morvex_norvi_entry_D3DDevice_ClearF, {dev, s.a, s.b ? kArgs : 0, kArgs + 16, 0, s.c}, {}, s.f);
        break;
      }
      case 'R': {
        std::memcpy(guest::Memory().Translate(kTexture + 28, 24), s.bytes.data(), 24);
        W(kArgs + 32, s.bytes[24]);
        W(kArgs + 36, s.bytes[25]);
        W(kArgs + 48, 0x3F000000u | s.bytes[26]);
        Call2(&morvex_norvi_entry_D3DDevice_Resolve, {dev, s.a, 0, s.b ? kTexture : 0, kArgs + 32, s.c, 0, s.d ? kArgs + 48 : 0},
              {0, static_cast<uint32_t>(s.bytes[27]), 0}, s.f);
        break;
      }
    }
  }

  std::vector<Event> Take() {
    render_thread::Drain();
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<Event> out;
    out.swap(g_events);
    return out;
  }

  uint32_t dev = 0;
  native::Device d;
};

void ExpectSame(const Event& a, const Event& r, size_t i) {
  SCOPED_TRACE("event " + std::to_string(i) + " kind " + std::string(1, a.kind));
  ASSERT_EQ(a.kind, r.kind);
  ASSERT_EQ(a.chunks.size(), r.chunks.size());
  for (size_t k = 0; k < a.chunks.size(); ++k) {
    if (a.chunks[k] != r.chunks[k]) {
      const size_t offset = k < 768 ? 1152 + k : k < 1536 ? 10112 + (k - 768) : 11776 + (k - 1536);
      ADD_FAILURE() << "device byte " << offset << ": direct " << int(a.chunks[k]) << ", replayed " << int(r.chunks[k]);
      break;
    }
  }
  if (a.kind == 'D') {
    EXPECT_EQ(0, std::memcmp(a.constants.data(), r.constants.data(), 8192)) << "effective constants differ";
    EXPECT_EQ(a.call.primitive, r.call.primitive);
    EXPECT_EQ(a.call.indexed, r.call.indexed);
    EXPECT_EQ(a.call.start_vertex, r.call.start_vertex);
    EXPECT_EQ(a.call.count, r.call.count);
    EXPECT_EQ(a.call.base_vertex, r.call.base_vertex);
    EXPECT_EQ(a.call.start_index, r.call.start_index);
    EXPECT_EQ(a.call.up_stride, r.call.up_stride);
    EXPECT_EQ(a.call.up_vertex_count, r.call.up_vertex_count);
    EXPECT_EQ(a.has_vertices, r.has_vertices);
    EXPECT_EQ(a.vertices, r.vertices);
    EXPECT_EQ(a.has_indices, r.has_indices);
    EXPECT_EQ(a.indices, r.indices);
    return;
  }
  EXPECT_EQ(a.flags, r.flags);
  EXPECT_EQ(a.has_rect, r.has_rect);
  if (a.has_rect && r.has_rect) {
    EXPECT_EQ(0, std::memcmp(&a.rect, &r.rect, sizeof(ClearRect)));
  }
  EXPECT_EQ(a.has_colour, r.has_colour);
  EXPECT_EQ(0, std::memcmp(a.colour, r.colour, sizeof(a.colour)));
  EXPECT_EQ(a.depth, r.depth);
  EXPECT_EQ(a.stencil, r.stencil);
  if (a.kind == 'R') {
    EXPECT_EQ(a.dest, r.dest);
    EXPECT_EQ(a.has_fetch, r.has_fetch);
    EXPECT_EQ(0, std::memcmp(a.fetch, r.fetch, 24));
    EXPECT_EQ(a.x, r.x);
    EXPECT_EQ(a.y, r.y);
    EXPECT_EQ(a.level, r.level);
    EXPECT_EQ(a.slice, r.slice);
  }
}

TEST_F(ReplayTest, RecordedThenRunMatchesTheSameCallsMadeDirectly) {
  for (uint32_t seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::vector<Step> steps = RandomSteps(seed, 40);
    std::vector<uint8_t> before(d.host, d.host + b::kSize);
    Call2(&morvex_norvi_entry_D3DDevice_BeginCommandBuffer, {dev, kCommandBuffer, 0, kMasks, 0, 0, 0});
    // The device as the run will find it: as it was begun, not recording.
    std::vector<uint8_t> begun(d.host, d.host + b::kSize);
    morvex::util::StoreBE32(begun.data() + b::kRecordingCmdBuffer, 0);
    std::vector<std::pair<uint32_t, uint32_t>> bytes;
    for (const Step& s : steps) Apply(s, bytes);
    Call2(&morvex_norvi_entry_D3DDevice_EndCommandBuffer, {dev});
    ASSERT_TRUE(Take().empty()) << "nothing reaches the render thread while recording";

    std::memcpy(d.host, begun.data(), b::kSize);
    g_draw_bytes = bytes;
    g_draw_index = 0;
    Call2(&morvex_norvi_entry_D3DDevice_RunCommandBuffer, {dev, kCommandBuffer});
    const std::vector<Event> replayed = Take();

    std::memcpy(d.host, begun.data(), b::kSize);
    // The restore changed the block behind the dirty words: capture it whole.
    ForgetSnapshotDeltas();
    std::vector<std::pair<uint32_t, uint32_t>> direct_bytes;
    g_draw_bytes = bytes;
    g_draw_index = 0;
    for (const Step& s : steps) Apply(s, direct_bytes);
    const std::vector<Event> direct = Take();

    ASSERT_EQ(direct.size(), replayed.size());
    ASSERT_GT(direct.size(), 1u);
    for (size_t i = 0; i < direct.size(); ++i) ExpectSame(direct[i], replayed[i], i);
    if (HasFatalFailure() || HasFailure()) return;
    std::memcpy(d.host, before.data(), b::kSize);
  }
}

}  // namespace
}  // namespace norvi::gpu::testing

namespace norvi::gpu::testing {
namespace {

class ReplayCaseTest : public ReplayTest {
 protected:
  void Begin(uint32_t cb = kCommandBuffer) { Call2(&morvex_norvi_entry_D3DDevice_BeginCommandBuffer, {dev, cb, 0, kMasks, 0, 0, 0}); }
  void End() { Call2(&morvex_norvi_entry_D3DDevice_EndCommandBuffer, {dev}); }
  void Run(uint32_t cb = kCommandBuffer) { Call2(&morvex_norvi_entry_D3DDevice_RunCommandBuffer, {dev, cb}); }
  void Draw() { Call2(&morvex_norvi_entry_D3DDevice_DrawVertices, {dev, 4, 0, 3}); }
  void SetConstant(uint32_t base, uint32_t reg, float v) {
    for (int i = 0; i < 4; ++i) morvex::util::StoreBE32(d.host + base + 16 * reg + 4 * i, morvex::util::FloatBits(v));
    const int word = base == b::kVsConstants ? 0 : 1;
    d.SetDirty(word, d.Dirty(word) | (uint64_t{1} << (63 - reg / 4)));
  }
  static float ConstantOf(const Event& e, uint32_t stage, uint32_t reg) {
    return morvex::util::BitsFloat(morvex::util::LoadBE32(e.constants.data() + 4096 * stage + 16 * reg));
  }
};

TEST_F(ReplayCaseTest, ASelfRunningBufferReplaysToDepthSevenAndAndsThePredication) {
  Begin();
  d.SetW(12884, 0x0F0F0F0Fu);  // the buffer's own predication
  Draw();
  Run();  // runs itself
  End();
  d.SetW(12884, 0x00FF00FFu);  // in force where it is run
  Run();
  const std::vector<Event> ran = Take();
  ASSERT_EQ(8u, ran.size());  // depths 0 to 7; the run op at depth 7 does nothing
  EXPECT_EQ(0x00FF00FFu, ran[0].predication);
  for (size_t i = 1; i < ran.size(); ++i) EXPECT_EQ(0x000F000Fu, ran[i].predication) << i;
  std::lock_guard<std::mutex> lock(State().mutex);
  EXPECT_EQ(0xFFFFFFFFu, ReplayPredicationLocked());  // restored after the replay
}

TEST_F(ReplayCaseTest, NoPredicationInTheDeviceCopyReplaysWithAllOnes) {
  Begin();
  Draw();
  End();
  d.SetW(12884, 0);
  Run();
  const std::vector<Event> ran = Take();
  ASSERT_EQ(1u, ran.size());
  EXPECT_EQ(0xFFFFFFFFu, ran[0].predication);
}

TEST_F(ReplayCaseTest, ChainHintCarriesTheChunksChangedSinceThePreviousDraw) {
  Begin();
  Draw();
  d.host[1152 + 3 * 64] ^= 0x5A;   // device chunk 3 (fetch constants)
  d.host[9344 + 40 * 64] ^= 0x11;  // device chunk 40
  Draw();
  Draw();
  End();
  Run();
  const std::vector<Event> ran = Take();
  ASSERT_EQ(3u, ran.size());
  EXPECT_EQ(~0ull, ran[0].chain_chunks[0]);
  EXPECT_EQ(~0ull, ran[0].chain_chunks[1]);
  EXPECT_EQ(ran[0].chain_sequence + 1, ran[1].chain_sequence);
  // Device chunk n is capture chunk n + 18: chunks 3 and 40 are 21 and 58.
  EXPECT_EQ((uint64_t{1} << 21) | (uint64_t{1} << 58), ran[1].chain_chunks[0]);
  EXPECT_EQ(0u, ran[1].chain_chunks[1]);
  EXPECT_EQ(0u, ran[2].chain_chunks[0]);
  EXPECT_EQ(0u, ran[2].chain_chunks[1]);
}

TEST_F(ReplayCaseTest, GroupsNeverWrittenComeFromTheDeviceAtTheRun) {
  SetConstant(b::kVsConstants, 0, 1.0f);
  SetConstant(b::kPsConstants, 8, 2.0f);
  d.SetDirty(0, 0);
  d.SetDirty(1, 0);
  Begin();  // the masks leave nothing dirty: nothing counts as written yet
  SetConstant(b::kVsConstants, 0, 5.0f);  // group 0 written while recording
  Draw();
  End();
  SetConstant(b::kVsConstants, 0, 9.0f);   // after the recording: the replay keeps 5
  SetConstant(b::kVsConstants, 4, 7.0f);   // group 1, never written: taken from here
  SetConstant(b::kPsConstants, 8, 3.0f);   // pixel group 2 likewise
  Run();
  const std::vector<Event> ran = Take();
  ASSERT_EQ(1u, ran.size());
  EXPECT_EQ(5.0f, ConstantOf(ran[0], 0, 0));
  EXPECT_EQ(7.0f, ConstantOf(ran[0], 0, 4));
  EXPECT_EQ(3.0f, ConstantOf(ran[0], 1, 8));
  EXPECT_FALSE(ran[0].has_vertices);
  EXPECT_FALSE(ran[0].has_indices);
}

TEST_F(ReplayCaseTest, ARunOfABufferNeverRecordedOrReleasedDrawsNothing) {
  Run(0x830B0000);
  Begin();
  Draw();
  End();
  ReleaseCommandBuffer(kCommandBuffer);
  Run();
  EXPECT_TRUE(Take().empty());
}

TEST_F(ReplayCaseTest, ARunKeepsItsBuffersWhileTheTitleReRecordsThem) {
  Begin();
  SetConstant(b::kVsConstants, 0, 1.0f);
  Draw();
  End();
  // Hold the render thread so the replay waits while the title re-records.
  std::mutex m;
  std::condition_variable cv;
  bool hold = true;
  render_thread::QueueUnlocked([&] {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return !hold; });
  });
  Run();
  Begin();
  SetConstant(b::kVsConstants, 0, 2.0f);
  Draw();
  Draw();
  End();
  ReleaseCommandBuffer(kCommandBuffer);
  {
    std::lock_guard<std::mutex> lock(m);
    hold = false;
  }
  cv.notify_all();
  const std::vector<Event> ran = Take();
  ASSERT_EQ(1u, ran.size());  // what was recorded when it was run
  EXPECT_EQ(1.0f, ConstantOf(ran[0], 0, 0));
}

}  // namespace
}  // namespace norvi::gpu::testing

namespace norvi::gpu::testing {
namespace {

// The per-thread record cache against a buffer released and begun again on
// another thread between the recorder's check and its writes: the recorder
// holds the buffer while it writes (ThreadSanitizer and the heap checker
// see a write into a freed buffer otherwise), and every op written stays
// whole.
TEST_F(ReplayCaseTest, TheRecordCacheNeverWritesABufferReleasedMeanwhile) {
  d.SetW(b::kRecordingCmdBuffer, kCommandBuffer);
  BeginRecording(0, kCommandBuffer);
  const uint8_t* vertices = guest::Memory().Translate(kInline, 256);
  std::atomic<bool> done{false};
  std::atomic<int> releases{0};
  const uint64_t generation = RecordingGeneration();
  std::thread releaser([&] {
    while (!done.load()) {
      ReleaseCommandBuffer(kCommandBuffer);
      BeginRecording(0, kCommandBuffer);
      releases.fetch_add(1);
    }
  });
  DrawCall call;
  call.primitive = 4;
  call.count = 3;
  call.up_vertices = vertices;
  call.up_stride = 16;
  call.up_vertex_count = 16;
  for (int i = 0; i < 3000 || releases.load() < 300; ++i) RecordDraw(dev, call, 256, 0);
  done.store(true);
  releaser.join();
  d.SetW(b::kRecordingCmdBuffer, 0);
  EXPECT_GT(RecordingGeneration(), generation);
  const CommandBufferRef buffer = RecordedBuffer(kCommandBuffer);
  ASSERT_NE(nullptr, buffer);
  for (const Op& op : buffer->ops) {
    ASSERT_NE(kNoData, op.vertex_offset);
    ASSERT_LE(op.vertex_offset + 256, buffer->bytes.size());
    EXPECT_EQ(0, std::memcmp(buffer->bytes.data() + op.vertex_offset, vertices, 256));
  }
}

// Spare buffers: at most 256, none with a byte stream above 8 MiB, 64 MiB
// in all. Beginning 300 fresh buffers first takes every spare out.
TEST_F(ReplayCaseTest, TheBufferPoolKeepsItsLimits) {
  constexpr uint32_t kBase = 0x8C000000;
  auto begin_all = [&] {
    for (uint32_t i = 0; i < 300; ++i) BeginRecording(0, kBase + 0x100 * i);
    EXPECT_EQ(0u, CommandBufferMemoryUsage().spare_count);
  };
  auto record = [&](uint32_t cb, uint32_t bytes) {
    d.SetW(b::kRecordingCmdBuffer, cb);
    DrawCall call;
    call.up_vertices = guest::Memory().Translate(0x84000000, bytes);
    ASSERT_NE(nullptr, call.up_vertices);
    RecordDraw(dev, call, bytes, 0);
    d.SetW(b::kRecordingCmdBuffer, 0);
  };
  const uint64_t live_before = CommandBufferMemoryUsage().live;

  begin_all();
  for (uint32_t i = 0; i < 300; ++i) record(kBase + 0x100 * i, 64);
  EXPECT_EQ(live_before + 300, CommandBufferMemoryUsage().live);
  for (uint32_t i = 0; i < 300; ++i) ReleaseCommandBuffer(kBase + 0x100 * i);
  CommandBufferUsage u = CommandBufferMemoryUsage();
  EXPECT_EQ(256u, u.spare_count);
  EXPECT_EQ(live_before, u.live);

  begin_all();
  record(kBase, 9u << 20);  // a stream above 8 MiB is not kept
  ReleaseCommandBuffer(kBase);
  EXPECT_EQ(0u, CommandBufferMemoryUsage().spare_count);
  for (uint32_t i = 1; i <= 10; ++i) record(kBase + 0x100 * i, 7u << 20);
  for (uint32_t i = 1; i <= 10; ++i) ReleaseCommandBuffer(kBase + 0x100 * i);
  u = CommandBufferMemoryUsage();
  EXPECT_EQ(9u, u.spare_count);  // the tenth would pass 64 MiB
  EXPECT_LE(u.spare_bytes, uint64_t{64} << 20);
  EXPECT_GT(u.spare_bytes, uint64_t{63} << 20);
  for (uint32_t i = 11; i < 300; ++i) ReleaseCommandBuffer(kBase + 0x100 * i);
  EXPECT_EQ(live_before, CommandBufferMemoryUsage().live);
}

}  // namespace
}  // namespace norvi::gpu::testing
