// Chain draws that change only float constants: through the draw translation against recording the same commands on the command list, and with chain reuse on against off; the title's stream conversion is render_bench's.
//
// Needs an X server (DISPLAY) and a Vulkan driver; scripts/bench.sh runs it
// on lavapipe. The draw is the test title's: vs_basic and ps_basic from the
// build's shader package, its declaration (position 32_32_32_FLOAT,
// texture coordinate 32_32_FLOAT, D3DCOLOR) over one 24-byte stream, one
// 1280 x 720 colour target and a white 8 x 8 texture. Each draw of the
// chain moves the quad (vertex constants c0-c3) and changes the tint
// (pixel constant c0); nothing else changes.
//
// The chain reuse key is read once per process, so the reuse-off figure
// comes from a child of this program started with the key off
// (--draw_bench_child_reuse_off), in the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "bench_goal.h"
#include "gpu/backend/render_interface.h"
#include "gpu/backend/video_state.h"
#include "gpu/d3d/shader_library.h"
#include "gpu/d3d/shader_records.h"
#include "gpu/draw_types.h"
#include "gpu/guest/guest_memory.h"
#include "gpu/render/draw_binding.h"
#include "gpu/render/draw_targets.h"
#include "gpu/render/draw_translation.h"
#include "gpu/render/vertex_conversion.h"
#include "rex/cvar.h"
#include "rex/logging.h"
#include "spawn_pipe.h"
#include "test_window.h"
#include "util/byte_order.h"
#include "xenos_asm/corpus.h"
#include "xenos_asm/xenos_asm.h"

REX_DECLARE_FLAG_STRING(norvi_spirv_package);
REX_DECLARE_FLAG_BOOL(quelm_norvi_chain_reuse);

namespace {

using namespace norvi::gpu;
using morvex::util::StoreBE16;
using morvex::util::StoreBE32;

constexpr const char* kReuseOffArg = "--draw_bench_child_reuse_off";

// Guest addresses of the scene.
constexpr uint32_t kVertexShader = 0x40010000, kPixelShader = 0x40010100;
constexpr uint32_t kTarget = 0x40020000;         // colour surface object
constexpr uint32_t kTextureObject = 0x40020100;  // white texture object
constexpr uint32_t kVertices = 0x00300000;       // physical
constexpr uint32_t kTexels = 0x00310000;         // physical
constexpr uint32_t kStride = 24;

// Draws per command list: a frame's worth, then a submit (not timed).
constexpr uint32_t kDrawsPerList = 256;

// Device image offsets.
constexpr uint32_t kImageFetchConstants = 1152;
constexpr uint32_t kImageVertexFetch0 = 1912;  // fetch constant 95: stream 0
constexpr uint32_t kImageVsConstants = 1920, kImagePsConstants = 6016;
constexpr uint32_t kImageWindowScissor = 10440;
constexpr uint32_t kImageWriteMask = 10462;
constexpr uint32_t kImageViewport = 10504;  // x scale, x offset, y scale, y offset
constexpr uint32_t kImageBlend0 = 10552;
constexpr uint32_t kImageViewportEnables = 10572;
constexpr uint32_t kImageColorTarget0 = 12616;
constexpr uint32_t kImageStreamStrides = 12704;
constexpr uint32_t kImageTextureObjects = 12720;
constexpr uint32_t kImagePixelShader = 12868, kImageVertexShader = 12872;

uint64_t CorpusHash(const char* name) {
  for (const xenos_asm::CorpusShader& c : xenos_asm::Corpus()) {
    if (c.name == name) return HashShaderContainer(xenos_asm::Assemble(c.desc).bytes.data());
  }
  return 0;
}

GuestVertexElement Element(uint16_t offset, uint32_t type, uint8_t usage) {
  GuestVertexElement e{};
  StoreBE16(e.bytes + 2, offset);
  StoreBE32(e.bytes + 4, type);
  e.bytes[9] = usage;
  return e;
}
constexpr uint32_t Type(uint32_t format, uint32_t x, uint32_t y, uint32_t z, uint32_t w) {
  return format | x << 10 | y << 13 | z << 16 | w << 19;
}
// The title's declaration: position, texture coordinate, D3DCOLOR.
std::vector<GuestVertexElement> TitleElements() {
  return {Element(0, Type(57, 0, 1, 2, 5), 0), Element(12, Type(37, 0, 1, 4, 5), 5), Element(20, Type(6, 2, 1, 0, 3), 10)};
}

void StoreF(uint8_t* p, float f) { StoreBE32(p, morvex::util::FloatBits(f)); }

// The renderer on the driver the loader finds, a guest space and the scene.
struct Scene {
  Scene() {
    if (!rex::LoggingStarted()) rex::StartLogging();
    norvi_spirv_package() = MORVEX_TITLE_PACKAGE_PATH;
    guest::SetGuestMemory(space.view());
    if (!testing::OpenTestWindow(1280, 720).empty()) {
      error = "no window (is DISPLAY set?)";
      return;
    }
    if (!Video::CreateHostDevice()) {
      error = "no host device";
      return;
    }
    std::lock_guard<std::mutex> lock(State().mutex);
    const uint64_t vs_hash = CorpusHash("vs_basic"), ps_hash = CorpusHash("ps_basic");
    RegisterGuestShaderLocked({kVertexShader, false, vs_hash});
    RegisterGuestShaderLocked({kPixelShader, true, ps_hash});
    auto decl = std::make_shared<VertexDeclarationRecord>();
    decl->elements = TitleElements();
    BuildDeclarationLayout(*decl);
    BindShaderDeclarationLocked({kVertexShader, decl, {{0, kStride}}});
    ShaderRecord* vs = FindShaderLocked(kVertexShader, RecordKind::VertexShader);
    ShaderRecord* ps = FindShaderLocked(kPixelShader, RecordKind::PixelShader);
    if (vs == nullptr || ps == nullptr || vs->host.entry == nullptr || ps->host.entry == nullptr) {
      error = "vs_basic or ps_basic is not in the title's table";
      return;
    }
    const guest::GuestMemory& m = guest::Memory();
    // 1280 x 720 8_8_8_8 colour surface at EDRAM 0.
    m.Store32(kTarget + 24, 1280);
    m.Store32(kTarget + 28, 0);
    m.Store32(kTarget + 36, (1279u << 18) | (719u << 3));
    m.Store32(kTarget + 40, 6);
    // White 8 x 8 8_8_8_8, linear, pitch 32 texels.
    const uint32_t fetch[6] = {2u | 1u << 22, 6u | 2u << 6 | kTexels, 7u | 7u << 13, 0x688u << 1, 0, 1u << 9};
    for (uint32_t i = 0; i < 6; ++i) m.Store32(kTextureObject + 28 + 4 * i, fetch[i]);
    std::memset(m.PhysicalSpan(kTexels, 32 * 8 * 4).data, 0xFF, 32 * 8 * 4);
    // The quad as a strip: x, y, z, u, v, colour (white).
    uint8_t* v = m.PhysicalSpan(kVertices, 4 * kStride).data;
    const float corners[4][2] = {{128, 128}, {256, 128}, {128, 256}, {256, 256}};
    for (uint32_t i = 0; i < 4; ++i) {
      StoreF(v + kStride * i + 0, corners[i][0]);
      StoreF(v + kStride * i + 4, corners[i][1]);
      StoreF(v + kStride * i + 8, 0);
      StoreF(v + kStride * i + 12, float(i & 1));
      StoreF(v + kStride * i + 16, float(i >> 1));
      StoreBE32(v + kStride * i + 20, 0xFFFFFFFFu);
    }

    image.assign(kDeviceImageBytes, 0);
    uint8_t* d = image.data();
    StoreBE32(d + kImageVertexShader, kVertexShader);
    StoreBE32(d + kImagePixelShader, kPixelShader);
    StoreBE32(d + kImageColorTarget0, kTarget);
    StoreBE32(d + kImageVertexFetch0, 3u | kVertices);
    StoreBE32(d + kImageVertexFetch0 + 4, 2u | 4 * kStride);
    d[kImageStreamStrides] = kStride / 4;
    for (uint32_t i = 0; i < 6; ++i) StoreBE32(d + kImageFetchConstants + 4 * i, fetch[i]);
    StoreBE32(d + kImageTextureObjects, kTextureObject);
    StoreF(d + kImageViewport + 0, 640);
    StoreF(d + kImageViewport + 4, 640);
    StoreF(d + kImageViewport + 8, -360);
    StoreF(d + kImageViewport + 12, 360);
    StoreBE32(d + kImageViewportEnables, 0x3F);
    StoreBE32(d + kImageWindowScissor, 1280 | 720u << 16);
    StoreBE16(d + kImageWriteMask, 0xF);
    StoreBE32(d + kImageBlend0, 0x00010001);
    // g_WorldViewProj: pixels to clip space; g_Tint white.
    const float wvp[16] = {1.0f / 640, 0, 0, -1, 0, -1.0f / 360, 0, 1, 0, 0, 1, 0, 0, 0, 0, 1};
    for (uint32_t i = 0; i < 16; ++i) StoreF(d + kImageVsConstants + 4 * i, wvp[i]);
    for (uint32_t i = 0; i < 4; ++i) StoreF(d + kImagePsConstants + 4 * i, 1.0f);
    ok = true;
  }

  // The constants of draw k: the quad moved along x, the tint's red.
  void Vary(uint32_t k) {
    StoreF(image.data() + kImageVsConstants + 12, -1.0f + float(k % 512) / 640.0f);
    StoreF(image.data() + kImagePsConstants, float(k % 256) / 255.0f);
  }

  guest::ReservedGuestSpace space;
  std::vector<uint8_t> image;
  bool ok = false;
  std::string error;
};

Scene& S() {
  static Scene s;
  return s;
}

constexpr uint64_t kGroup0 = 1ull << 63;

// One chain the benchmark keeps across its loops.
struct Chain {
  uint64_t changed_vs = 0, changed_ps = 0;
  bool started = false;
  uint32_t k = 0;

  // Draw k of the chain: constants changed, no chunk (the first one is a
  // chain start, every chunk marked).
  bool Draw(Scene& s, const DrawCall& call) {
    s.Vary(k++);
    changed_vs |= kGroup0;
    changed_ps |= kGroup0;
    const uint64_t all = started ? 0 : ~0ull;
    g_chain_hint = ChainHint{NextChainSeq(), {all, all}};
    started = true;
    ReplayConstants c;
    c.changed_vs = &changed_vs;
    c.changed_ps = &changed_ps;
    c.sequence = 1 | 1ull << 63;
    const bool drawn = DrawStateLocked(s.image.data(), call, &c);
    g_chain_hint = {};
    return drawn;
  }
};

DrawCall Strip() {
  DrawCall call;
  call.primitive = 6;  // triangle strip
  call.count = 4;
  return call;
}

// Ends the list as a frame does (the deferred conversions, submit, the
// other slot drained and its upload ring rewound) and opens the next one.
void EndFrame() {
  detail::SubmitAndAdvance(State(), nullptr, nullptr);
  Video::EnsureCommandListLocked();
}
void NextList(benchmark::State& st) {
  st.PauseTiming();
  EndFrame();
  st.ResumeTiming();
}

void BM_ChainConstantsDraw(benchmark::State& st) {
  Scene& s = S();
  if (!s.ok) return st.SkipWithError(s.error.c_str());
  std::lock_guard<std::mutex> lock(State().mutex);
  if (!Video::EnsureCommandListLocked()) return st.SkipWithError("no command list");
  static Chain chain;
  const DrawCall call = Strip();
  if (!chain.Draw(s, call)) return st.SkipWithError("the draw was dropped");
  uint32_t n = 0;
  for (auto _ : st) {
    if (!chain.Draw(s, call)) return st.SkipWithError("the draw was dropped");
    if (++n % kDrawsPerList == 0) NextList(st);
  }
  EndFrame();
}
BENCHMARK(BM_ChainConstantsDraw)->UseRealTime();

// What the chain draw records, issued directly: on a new list the
// framebuffer, viewport, scissor, layout and its sets, pipeline and vertex
// buffers (as the translated draw left them bound), then per draw the push
// constants (three buffer addresses), the three constant sets at new
// dynamic offsets and the draw.
struct Recorded {
  const plume::RenderFramebuffer* framebuffer = nullptr;
  BindMemos bind;
};

void BM_DirectRecording(benchmark::State& st) {
  Scene& s = S();
  if (!s.ok) return st.SkipWithError(s.error.c_str());
  std::lock_guard<std::mutex> lock(State().mutex);
  VideoState& vs = State();
  if (!Video::EnsureCommandListLocked()) return st.SkipWithError("no command list");
  // One translated draw on a fresh list shows what it binds.
  EndFrame();
  static Chain chain;
  if (!chain.Draw(s, Strip())) return st.SkipWithError("the draw was dropped");
  const Recorded r{g_bound.framebuffer, g_bind};
  if (r.framebuffer == nullptr || r.bind.pipeline == nullptr || !r.bind.vertex_valid[0] || !r.bind.vertex_valid[kZeroStreamSlot]) {
    return st.SkipWithError("the translated draw bound less than expected");
  }
  // Constant blocks as the translated draw allocates them (vertex 4,096
  // bytes at most, pixel 4,096, shared 1,360), made for each list.
  struct Blocks {
    UploadRing::Allocation v, p, sh;
  };
  std::vector<Blocks> blocks(kDrawsPerList);
  const auto allocate = [&] {
    for (Blocks& b : blocks) {
      b.v = Video::UploadsLocked()->Allocate(4096, 256);
      b.p = Video::UploadsLocked()->Allocate(4096, 256);
      b.sh = Video::UploadsLocked()->Allocate(1360, 256);
    }
  };
  const auto open = [&](plume::RenderCommandList* list) {
    list->setFramebuffer(r.framebuffer);
    list->setViewports(&r.bind.viewport, 1);
    list->setScissors(&r.bind.scissor, 1);
    list->setGraphicsPipelineLayout(vs.draw_layout.get());
    for (uint32_t index : {0u, 1u, 2u, 4u}) list->setGraphicsDescriptorSet(vs.texture_set.get(), index);
    list->setGraphicsDescriptorSet(vs.sampler_set.get(), 3);
    list->setPipeline(r.bind.pipeline);
    list->setVertexBuffers(0, &r.bind.vertex[0], 1, &r.bind.vertex_slot[0]);
    list->setVertexBuffers(kZeroStreamSlot, &r.bind.vertex[kZeroStreamSlot], 1, &r.bind.vertex_slot[kZeroStreamSlot]);
  };
  EndFrame();
  allocate();
  if (blocks.back().sh.host == nullptr) return st.SkipWithError("upload ring full");
  open(Video::CommandListLocked());
  uint32_t n = 0;
  for (auto _ : st) {
    plume::RenderCommandList* list = Video::CommandListLocked();
    const Blocks& b = blocks[n % kDrawsPerList];
    const uint64_t push[3] = {b.v.device_address, b.p.device_address, b.sh.device_address};
    list->setGraphicsPushConstants(0, push, 0, sizeof push);
    const uint32_t offsets[3] = {uint32_t(b.v.offset), uint32_t(b.p.offset), uint32_t(b.sh.offset)};
    list->setGraphicsDescriptorSetDynamic(b.v.set_a, 5, &offsets[0], 1);
    list->setGraphicsDescriptorSetDynamic(b.p.set_a, 6, &offsets[1], 1);
    list->setGraphicsDescriptorSetDynamic(b.sh.set_b, 7, &offsets[2], 1);
    list->drawInstanced(4, 1, 0, 0);
    if (++n % kDrawsPerList == 0) {
      st.PauseTiming();
      EndFrame();
      allocate();
      open(Video::CommandListLocked());
      st.ResumeTiming();
    }
  }
  EndFrame();
  // The translated draws that follow bind everything again.
  g_bind = BindMemos{};
}
BENCHMARK(BM_DirectRecording)->UseRealTime();

// The chain draw's time with the reuse key off, from a child of this
// program; 0 when it could not run.
double ReuseOffNs(const std::vector<std::string>& passed) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 0;
  self[n] = 0;
  std::vector<std::string> args{self, kReuseOffArg, "--benchmark_filter=^BM_ChainConstantsDraw/"};
  for (const std::string& a : passed) {
    if (a.rfind("--benchmark_filter", 0) != 0) args.push_back(a);
  }
  morvex::testing::PipedChild child;
  if (!morvex::testing::SpawnWithPipe(args, {}, {}, false, child)) return 0;
  std::string out;
  const int status = morvex::testing::DrainAndWait(child, out);
  std::fputs(out.c_str(), stdout);
  if (status != 0) return 0;
  const size_t at = out.find("reuse_off_ns: ");
  return at == std::string::npos ? 0 : std::strtod(out.c_str() + at + 14, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const bool child = argc > 1 && std::strcmp(argv[1], kReuseOffArg) == 0;
  if (child) {
    quelm_norvi_chain_reuse() = false;
    argv[1] = argv[0];
    ++argv;
    --argc;
  }
  std::vector<std::string> passed(argv + 1, argv + argc);
  morvex::bench::GoalReporter runs;
  if (!morvex::bench::RunBenchmarks(argc, argv, runs)) return 1;
  if (child) {
    if (runs.Has("BM_ChainConstantsDraw/real_time")) std::printf("reuse_off_ns: %.6g\n", runs.Ns("BM_ChainConstantsDraw/real_time"));
    return 0;
  }
  const bool chain = runs.Has("BM_ChainConstantsDraw/real_time") && runs.Ns("BM_ChainConstantsDraw/real_time") > 0;
  if (chain && runs.Has("BM_DirectRecording/real_time") && runs.Ns("BM_DirectRecording/real_time") > 0) {
    morvex::bench::PrintRatio("chain_constants_draw_vs_direct_recording", runs.Ns("BM_ChainConstantsDraw/real_time") / runs.Ns("BM_DirectRecording/real_time"),
                              "<=", 3);
  }
  if (chain) {
    std::fflush(stdout);
    const double off = ReuseOffNs(passed);
    if (off > 0) morvex::bench::PrintRatio("chain_constants_draw_vs_reuse_off", runs.Ns("BM_ChainConstantsDraw/real_time") / off, "<=", 0.5);
  }
  return 0;
}
