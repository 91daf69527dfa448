// Vertex fetch data through the whole draw translation on both drivers: a draw whose shader
// fetches by address from a range a pending export holds goes on without waiting and reads the
// export's bytes, not the guest memory under it; and the draws of the vertex shader the stream
// dump key names log their fetch data and streams. A process of its own: the key is read once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "builder_route.h"
#include "fetch_export_shader.h"
#include "glslang_compile.h"
#include "gpu/render/mem_export.h"
#include "log_lines.h"
#include "pellacor/shader_recompiler.h"
#include "shader_cache.h"
#include "title_draw_fixture.h"
#include "xenos_asm/xenos_asm.h"

REX_DECLARE_FLAG_STRING(quelm_norvi_diag_stream_dump_vs);

namespace norvi::gpu::testing {
namespace {

using morvex::util::LoadBE32;
using morvex::util::StoreBE32;

// vs_basic's hash, named by the dump key before any draw reads it.
uint64_t VsBasicHash() {
  for (const xenos_asm::CorpusShader& c : xenos_asm::Corpus()) {
    if (c.name == "vs_basic") return HashShaderContainer(xenos_asm::Assemble(c.desc).bytes.data());
  }
  return 0;
}
class DumpKey : public ::testing::Environment {
 public:
  void SetUp() override { quelm_norvi_diag_stream_dump_vs() = fmt::format("{:016x}", VsBasicHash()); }
};
::testing::Environment* const g_key = ::testing::AddGlobalTestEnvironment(new DumpKey);

class FetchDrawGpuTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(d_.Open()); }
  void TearDown() override {
    if (d_.lock_.owns_lock()) {
      detail::SubmitAndWaitLocked(State());
      for (uint32_t slot = 0; slot < 2; ++slot) detail::CompleteMemExportsLocked(slot);
    }
    d_.Close();
    EXPECT_EQ("", GpuEnvironment::Get().ValidationLog());
  }
  TitleDraws d_;
};

TEST_F(FetchDrawGpuTest, TheDumpedVertexShadersDrawsLogTheirFetchDataAndStreams) {
  ASSERT_NE(nullptr, g_key);
  LogLines log(rex::LogGpu(), 256);
  const float black[4] = {0, 0, 0, 1};
  d_.Clear(black);
  d_.Quad(0, 8, 16, 40, 48, 0xFFFF0000u);
  ASSERT_TRUE(d_.Draw(0, 6));
  // vs_basic fetches nothing by address: the 16 zero bytes at the end of
  // what the base reaches.
  const std::vector<std::string> lines = log.Take("[fetchdump] draw:");
  int draws = 0;
  const std::regex draw_line(R"(\[fetchdump\] draw: mask 00000000 fetch data ([0-9A-F]+) bytes ([0-9]+) prim 4 count 6 tess 0)");
  for (const std::string& line : lines) {
    std::smatch m;
    if (!std::regex_search(line, m, draw_line)) continue;
    ++draws;
    EXPECT_NE("0", m[1].str());
    EXPECT_EQ(0u, (std::stoull(m[2].str()) - 16) % 256) << "16 bytes after a 256-aligned start";
  }
  EXPECT_EQ(1, draws);
  // Stream 0's first two vertices: x, y, 0 (floats 8, 16 and 40, 16), the
  // texture coordinate (0.5, 0.5) and the colour word, each word converted
  // as one 32-bit word in 8in32.
  const std::string vertices = "41000000 41800000 00000000 3F000000 3F000000 FFFF0000 | 42200000 41800000 00000000 3F000000 3F000000 FFFF0000 ";
  const std::string stream = fmt::format(
      "[streamdump] vs {:016X} stream 0 cpu {:08X} stride 24 host stride 24 endian 2 first 0 count 6 prim 4 draw count 6: guest {}host {}",
      VsBasicHash(), TitleDraws::kVertices, vertices, vertices);
  EXPECT_EQ(1, log.Count(stream)) << stream;
  // Each of its draws logs the draw line; without fetches, no fetch line.
  ASSERT_TRUE(d_.Draw(0, 6));
  EXPECT_EQ(2, log.Count("[fetchdump] draw:"));
  EXPECT_EQ(0, log.Count("[fetchdump] fetch"));
}

uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}
// Word i of the exported range as the export left it, and as the CPU wrote
// guest memory after it (normal floats, so moves keep their bits).
uint32_t Exported(uint32_t i) { return Bits(1.0f + static_cast<float>(i) / 256.0f); }
uint32_t Rewritten(uint32_t i) { return Bits(-2.0f - static_cast<float>(i) / 256.0f); }

TEST_F(FetchDrawGpuTest, ADrawFetchingAPendingExportByAddressReadsTheExportWithoutWaiting) {
  constexpr uint32_t kExport = 0x00400000, kExportBytes = 0x400;  // 64 elements of 16 bytes
  constexpr uint32_t kSecond = 0x00410000;                         // where the draw exports what it fetched
  constexpr uint32_t kVertices = 48;
  constexpr uint32_t kShader = 0x7E000200;
  uint8_t* exported = guest::Memory().PhysicalSpan(kExport, kExportBytes).data;
  uint8_t* second = guest::Memory().PhysicalSpan(kSecond, kVertices * 16).data;
  ASSERT_NE(nullptr, exported);
  ASSERT_NE(nullptr, second);
  for (uint32_t i = 0; i < kExportBytes / 4; ++i) StoreBE32(exported + 4 * i, Exported(i));
  for (uint32_t i = 0; i < kVertices * 4; ++i) StoreBE32(second + 4 * i, 0x5EC00000u + i);
  // An export over the range, seeded with those bytes, pending in the open
  // slot; then the CPU writes other bytes under it.
  ASSERT_TRUE(Video::EnsureCommandListLocked());
  MemExportStream st;
  st.address = kExport;
  st.length = kExportBytes;
  st.format = 38;
  uint32_t offset = 0;
  SharedConstants scratch{};
  ASSERT_TRUE(PrepareMemExportLocked(State(), &st, 1, scratch, &offset));
  FinishMemExportLocked(State(), &st, 1, &offset);
  for (uint32_t i = 0; i < kExportBytes / 4; ++i) StoreBE32(exported + 4 * i, Rewritten(i));

  // The fetching shader, translated and compiled as the shader cache builder
  // does, with the table entry the builder would write for it.
  const xenos_asm::Assembled a = xenos_asm::Assemble(morvex_test::FetchAndExport());
  pellacor::ShaderRecompiler t;
  ASSERT_TRUE(t.recompile(a.bytes.data(), a.bytes.size(), pellacor_glslang::CommonHeader())) << t.error();
  ASSERT_EQ(1u, t.memoryFetchSlots);
  const pellacor_test::BuilderCompile compiled = pellacor_test::CompileAsBuilder(t.out, false, "fetch_draw_vs." + morvex_test::TestDriver());
  ASSERT_TRUE(compiled.compiled && compiled.validated) << compiled.log;
  static ShaderCacheEntry entry{};
  entry.hash = 0x0F37C4D1A2B3C4D5ull;
  entry.memoryFetchSlots = t.memoryFetchSlots;
  entry.streamConstants[250 / 32] = 1u << (250 % 32);
  entry.readFloatConstants[250 / 32] = 3u << (250 % 32);
  RegisterGuestShaderLocked({kShader, false, entry.hash});
  ShaderRecord* vs = FindShaderLocked(kShader, RecordKind::VertexShader);
  ASSERT_NE(nullptr, vs);
  vs->host.entry = &entry;
  if (vs->host.host_shader.load() == nullptr) {
    auto shader = State().device->createShader(compiled.words.data(), compiled.words.size() * 4, "main", plume::RenderShaderFormat::SPIRV);
    ASSERT_NE(nullptr, shader);
    vs->host.host_shader.store(shader.release());
  }

  // The draw: no pixel shader, no declaration; fetch 64 over the export,
  // endian 8in32; c250 the export stream of kVertices elements at kSecond,
  // c251 = (0, 1, 0, 0).
  d_.BaseImage();
  d_.Word(12872, kShader);
  d_.Word(12868, 0);
  d_.Word(1152 + 8 * 64, kExport | 3);
  d_.Word(1152 + 8 * 64 + 4, kExportBytes | 2);
  const uint32_t c250[4] = {0x40000000u | kSecond / 4, 0, 0x3F800000u | 38u << 8 | 2u, 0x3F800000u | kVertices};
  for (uint32_t k = 0; k < 4; ++k) d_.Word(1920 + 16 * 250 + 4 * k, c250[k]);
  d_.Float(1920 + 16 * 251 + 4, 1.0f);
  LogLines log(rex::LogGpu(), 256);
  const uint64_t lists = State().lists_opened;
  ASSERT_TRUE(d_.Draw(0, kVertices));
  EXPECT_EQ(0, log.Count("Draw waits for memexport results"));
  EXPECT_EQ(lists, State().lists_opened) << "nothing submitted to wait for the export";
  EXPECT_TRUE(MemExportsPendingLocked());
  detail::SubmitAndWaitLocked(State());
  for (uint32_t slot = 0; slot < 2; ++slot) detail::CompleteMemExportsLocked(slot);

  // Vertex v fetched element v of the export, whatever the CPU wrote since.
  for (uint32_t v = 0; v < kVertices; ++v) {
    for (uint32_t c = 0; c < 4; ++c) {
      ASSERT_EQ(Exported(4 * v + c), LoadBE32(second + 16 * v + 4 * c)) << "vertex " << v << " word " << c;
    }
  }
  // And the export itself reached guest memory at the fence.
  EXPECT_EQ(Exported(5), LoadBE32(exported + 20));
}

}  // namespace
}  // namespace norvi::gpu::testing
