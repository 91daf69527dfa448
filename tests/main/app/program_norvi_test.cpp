// The program with the Norvi renderer chosen, run as a child process from a
// folder of its own with the test title's game data, and with or without a
// shader package beside it. Needs a display (Xvfb) and the driver that
// ctest picks (MORVEX_TEST_DRIVER).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "program_fixture.h"
#include "shader_package/spirv_package.h"
#include "smolv/smolv.h"
#include "spirv_fixtures.h"
#include "title_status.h"

namespace {

namespace fs = std::filesystem;
using program_fixture::Count;
using program_fixture::ReadFile;

// The log lines that contain `what`, in order.
std::vector<std::string> LinesWith(const std::string& text, const std::string& what) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(what) != std::string::npos) out.push_back(line);
  }
  return out;
}

// The device name the driver reports, as the log shows it.
std::string DriverDeviceName() {
  const char* d = std::getenv("MORVEX_TEST_DRIVER");
  const std::string driver = d ? d : "";
  if (driver == "lavapipe") return "llvmpipe";
  if (driver == "swiftshader") return "SwiftShader";
  return "";
}

class NorviProgramRun : public program_fixture::ProgramFolder {
 protected:
  NorviProgramRun() : ProgramFolder("morvex_norvi_run") {}

  void SetUp() override {
    ProgramFolder::SetUp();
    CopyAssets();
  }

  // A package of one vertex shader, written by the toolchain's own builder.
  void WritePackage() {
    const std::vector<uint32_t> words = shader_fixtures::MinimalVertexModule(false);
    std::vector<uint8_t> smolv;
    ASSERT_TRUE(smolv::Encode(words.data(), words.size() * 4, smolv, smolv::kEncodeFlagStripDebugInfo));
    const morvex::shader_package::PackageSource source{0x1234, smolv};
    std::string lines;
    uint32_t written = 0;
    const std::vector<uint8_t> file = morvex::shader_package::BuildSpirvPackage({&source, 1}, lines, written);
    ASSERT_EQ(1u, written) << lines;
    std::string error;
    ASSERT_TRUE(morvex::shader_package::WriteWholeFile(dir_ / "vulkan_spirv.bin", file, error)) << error;
  }

  // The program's own stamp run over the folder.
  void StampPackage() {
    ASSERT_EQ(0, Run({"--morvex_norvi_stamp=" + dir_.string()})) << Log();
    ASSERT_TRUE(fs::exists(dir_ / "vulkan_spirv.stamp")) << Log();
  }

  // Expects the renderer latched, its device and host device set up step by
  // step with "ready" last, and the present pump started.
  void ExpectRendererStarted(const std::string& log) {
    EXPECT_EQ(1u, Count(log, "Renderer: Norvi (morvex_renderer = norvi); the xenos plugin is not loaded")) << log;
    EXPECT_EQ(0u, Count(log, "[norvi-fallback]")) << log;
    EXPECT_EQ(1u, Count(log, "Renderer: Vulkan on " + DriverDeviceName())) << log;
    const std::vector<std::string> steps = LinesWith(log, "Host device: ");
    ASSERT_GE(steps.size(), 2u) << log;
    EXPECT_NE(std::string::npos, steps.front().find("Host device: utility layout")) << log;
    EXPECT_NE(std::string::npos, steps.back().find("Host device: ready")) << log;
    EXPECT_EQ(1u, Count(log, "Host device: ready")) << log;
    for (const std::string& step : steps) EXPECT_EQ(std::string::npos, step.find("failed")) << log;
    EXPECT_EQ(0u, Count(log, "creation failed")) << log;
    EXPECT_EQ(0u, Count(log, "Renderer initialisation failed")) << log;
    EXPECT_LT(log.find("Host device: ready"), log.find("Renderer: presenting")) << log;
    EXPECT_LT(log.find("Renderer: presenting"), log.find("Loaded ")) << log;
  }
};

TEST_F(NorviProgramRun, AStampedPackageLatchesNorviAndBExitsWithStatusZero) {
  WritePackage();
  StampPackage();
  const int status = Run({"--morvex_renderer=norvi", "--morvex_input_script=1500:b,1800:b"});
  const std::string log = Log();
  EXPECT_EQ(0, status) << log;
  ExpectRendererStarted(log);
  EXPECT_EQ(1u, Count(log, "Norvi shaders: vulkan_spirv.bin was made by this build")) << log;
  EXPECT_EQ(1u, Count(log, "Title screen: exit requested (B)")) << log;
}

// Without a settings file of the developer's, the program writes one into
// logs/ naming the validation log, and the layer opens that log.
TEST_F(NorviProgramRun, TheDebugLayersWriteIntoTheLogsFolder) {
  WritePackage();
  StampPackage();
  unsetenv("VK_LAYER_SETTINGS_PATH");
  const int status = Run({"--morvex_renderer=norvi", "--norvi_vulkan_debug_layers=true", "--morvex_input_script=3000:b"});
  const std::string log = Log();
  EXPECT_EQ(0, status) << log;
  ExpectRendererStarted(log);
  const fs::path validation = dir_ / "logs" / "vulkan_validation.log";
  const std::string settings = ReadFile(dir_ / "logs" / "vk_layer_settings.txt");
  EXPECT_NE(std::string::npos, settings.find("khronos_validation.log_filename = " + validation.string() + "\n")) << settings;
  EXPECT_TRUE(fs::exists(validation));
  EXPECT_EQ(0u, Count(log, "Validation Error")) << log;
}

TEST_F(NorviProgramRun, WithoutAPackageTheRunFallsBackWithItsReason) {
  const int status = Run({"--morvex_renderer=norvi", "--morvex_input_script=1500:b"});
  const std::string log = Log();
  EXPECT_EQ(0, status) << log;
  EXPECT_EQ(1u, Count(log, "[norvi-fallback] Renderer: default (the xenos plugin) this session, not Norvi "
                           "(morvex_renderer = norvi): no vulkan_spirv.bin. Norvi would draw a black game "
                           "without this build's shaders. F2 -> Settings -> Prepare the shaders, then start "
                           "the game again"))
      << log;
  EXPECT_EQ(0u, Count(log, "Renderer: Norvi (")) << log;
  EXPECT_EQ(0u, Count(log, "Renderer: Vulkan on")) << log;
  EXPECT_EQ(0u, Count(log, "Host device: ")) << log;
  EXPECT_EQ(1u, Count(log, "Title screen: exit requested (B)")) << log;
}

TEST_F(NorviProgramRun, APackageWithoutItsStampDoesNotFallBack) {
  WritePackage();
  const int status = Run({"--morvex_renderer=norvi", "--morvex_input_script=1500:b"});
  const std::string log = Log();
  EXPECT_EQ(0, status) << log;
  ExpectRendererStarted(log);
}

// The xwd picture of a window: whether any pixel is bluish, as the kit's
// dialog title bar is and a black window is not.
bool XwdHasBluishPixel(const fs::path& file) {
  const std::string d = ReadFile(file);
  if (d.size() < 100) return false;
  auto field = [&](int i) {
    const auto* p = reinterpret_cast<const unsigned char*>(d.data()) + 4 * i;
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
  };
  const uint32_t header = field(0), width = field(4), height = field(5), byte_order = field(7);
  const uint32_t bits = field(11), line = field(12), colors = field(19);
  if (bits != 32) return false;
  const size_t start = size_t{header} + size_t{colors} * 12;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const size_t at = start + size_t{y} * line + size_t{x} * 4;
      if (at + 4 > d.size()) return false;
      const auto* p = reinterpret_cast<const unsigned char*>(d.data()) + at;
      const int b = byte_order == 0 ? p[0] : p[3];
      const int r = byte_order == 0 ? p[2] : p[1];
      if (b >= 96 && b > r + 48) return true;
    }
  }
  return false;
}

TEST_F(NorviProgramRun, TheSettingsDialogIsPresentedThroughNorvi) {
  WritePackage();
  StampPackage();
  bool shown = false;
  int looks_since_press = -1;  // -1: F2 not pressed yet
  const fs::path shot = dir_ / "window.xwd";
  const int status = Run({"--morvex_renderer=norvi"}, {}, [&](pid_t pid) {
    if (Log().find("Loaded ") == std::string::npos) return true;
    const std::string window = "xdotool search --all --pid " + std::to_string(pid) +
                               " --name 'Quellanthorix Morvex v1.5.8'";
    // F2 opens the kit's settings dialog; only the present pump draws it.
    // Pressed again only after many looks: it toggles, and a slow machine
    // may take a while to show it.
    if (looks_since_press < 0 || looks_since_press >= 40) {
      std::system((window + " keydown --window %@ F2 >/dev/null 2>&1").c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::system((window + " keyup --window %@ F2 >/dev/null 2>&1").c_str());
      looks_since_press = 0;
      return true;
    }
    ++looks_since_press;
    const std::string id = "$(" + window + " | head -1)";
    std::system(("xwd -silent -id " + id + " -out '" + shot.string() + "' >/dev/null 2>&1").c_str());
    if (!XwdHasBluishPixel(shot)) return true;
    shown = true;
    kill(pid, SIGTERM);
    return false;
  });
  const std::string log = Log();
  EXPECT_TRUE(shown) << log;
  EXPECT_EQ(0, status) << log;
  ExpectRendererStarted(log);
}

// The build's package beside the program, stamped, and as its pipeline
// list the one the pipeline GPU test wrote of the title's vs_basic /
// ps_basic keys (two): once the title has made both shaders the prebuild
// workers build every listed key (the frame's draws, of their own
// declaration, build theirs beside them).
TEST_F(NorviProgramRun, PipelineListOfTheTitleIsPrebuiltOnceItsShadersExist) {
  fs::copy_file(MORVEX_TITLE_PACKAGE_PATH, dir_ / "vulkan_spirv.bin", fs::copy_options::overwrite_existing);
  StampPackage();
  const char* driver = std::getenv("MORVEX_TEST_DRIVER");
  ASSERT_NE(nullptr, driver);
  const fs::path list = fs::path(MORVEX_TITLE_LIST_DIR) / driver / "pipeline_list.bin";
  ASSERT_TRUE(fs::exists(list)) << list << ": written by PipelineGpuTest.PipelineListOfTheTitlesBasicPair";
  fs::copy_file(list, dir_ / "title_pipelines.bin", fs::copy_options::overwrite_existing);
  const int status = Run({"--morvex_renderer=norvi", "--norvi_pipeline_list=title_pipelines.bin", "--norvi_memory_report=2",
                          "--morvex_input_script=8000:b,8300:b"});
  const std::string log = Log();
  EXPECT_EQ(0, status) << log;
  ExpectRendererStarted(log);
  EXPECT_EQ(1u, Count(log, "Norvi shaders: vulkan_spirv.bin was made by this build")) << log;
  EXPECT_FALSE(LinesWith(log, " + 2 prebuilt unused (of 2 listed, 0 waiting for their shaders)").empty()) << log;
  EXPECT_EQ(0u, Count(log, "Pipeline creation failed")) << log;
}

// The title's Direct3D scenario with the renderer on: its calls reach the
// hooks (never the title's own Direct3D code), the render thread runs what
// they queue, the title's vertical-blank handler is raised, and B still
// ends the run. The run lasts past the renderer's first 10-second report
// (B at 20 s leaves a slow start-up on a busy machine room for it).
TEST_F(NorviProgramRun, TheTitlesDirect3DRunsThroughTheHooksAndTheRenderThread) {
  WritePackage();
  StampPackage();
  // The memory report is written only by the present task the title's Swap
  // queues to the render thread.
  const int status = Run({"--morvex_renderer=norvi", "--quelm_norvi_snapshot_deltas_verify=true",
                          "--norvi_memory_report=2", "--morvex_input_script=20000:b,20300:b"});
  const std::string log = Log();
  EXPECT_EQ(0, status) << log;
  ExpectRendererStarted(log);
  EXPECT_EQ(1u, Count(log, "Title screen: exit requested (B)")) << log;
  EXPECT_EQ(1u, Count(log, "Render thread started")) << log;
  EXPECT_EQ(1u, Count(log, "Guest D3D device (type 1) created at 0x")) << log;
  EXPECT_EQ(0u, Count(log, "Direct3D_CreateDevice: ")) << log;

  // The software drivers on a busy machine may present only two or three
  // frames a second: the counts below ask for 10 frames' worth.
  const std::vector<title_status::Status> lines = title_status::Parse(log);
  ASSERT_GE(lines.size(), 2u) << log;
  for (const title_status::Status& s : lines) EXPECT_EQ(0u, s.own_d3d_calls) << log;
  EXPECT_GT(lines.back().frames, lines.front().frames) << log;
  EXPECT_GT(lines.back().vblanks, lines.front().vblanks) << log;

  // The renderer's report: the title's frames were presented, its draws
  // (four a frame) reached the render side, and every device image rebuilt
  // there equals the title's block at its draw.
  const std::vector<std::string> frames = LinesWith(log, " game frames (");
  ASSERT_FALSE(frames.empty()) << log;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(frames.front(), m, std::regex(R"(\[norvi\] [0-9.]+ s: (\d+) game frames)"))) << frames.front();
  EXPECT_GE(std::stoul(m[1]), 10ul) << frames.front();
  const std::vector<std::string> reports = LinesWith(log, "[norvi] device snapshots (quelm_norvi_snapshot_deltas): ");
  ASSERT_FALSE(reports.empty()) << log;
  ASSERT_TRUE(std::regex_search(reports.front(), m, std::regex(R"(: (\d+) draws,)"))) << reports.front();
  EXPECT_GE(std::stoul(m[1]), 4ul * 10) << reports.front();
  ASSERT_TRUE(std::regex_search(reports.front(), m, std::regex(R"(verify: (\d+) draws checked, (\d+) differ)")))
      << reports.front();
  EXPECT_GE(std::stoul(m[1]), 4ul * 10) << reports.front();
  EXPECT_EQ("0", m[2].str()) << reports.front();
  EXPECT_GE(Count(log, "Memory: GPU: "), 3u) << log;
  EXPECT_EQ(0u, Count(log, "differs (hash")) << log;
  EXPECT_LT(log.find("[norvi] device snapshots"), log.find("Title screen: exit requested (B)")) << log;
}

// Each frame the title runs the command buffer it recorded once and waits
// on a fence behind a guest callback: the program keeps running (no fence
// wait hangs) and quits on B, and the first 10-second report counts the
// replayed draws and the render thread's and the GPU's frames.
TEST_F(NorviProgramRun, RecordedBuffersAndCallbacksRunEveryFrameAndTheReportCountsTheFrames) {
  WritePackage();
  StampPackage();
  const int status = Run({"--morvex_renderer=norvi", "--morvex_input_script=25000:b"});
  const std::string log = Log();
  EXPECT_EQ(0, status) << log;
  ExpectRendererStarted(log);
  EXPECT_EQ(1u, Count(log, "Title screen: exit requested (B)")) << log;
  EXPECT_EQ(0u, Count(log, "InsertCallback: no guest function at")) << log;
  const std::vector<title_status::Status> lines = title_status::Parse(log);
  ASSERT_GE(lines.size(), 2u) << log;
  EXPECT_GT(lines.back().frames, lines.front().frames) << log;

  std::smatch m;
  const std::vector<std::string> sources = LinesWith(log, "[norvi] draw sources: ");
  ASSERT_FALSE(sources.empty()) << log;
  ASSERT_TRUE(std::regex_search(sources.front(), m, std::regex(R"((\d+) replayed from recorded command buffers)"))) << sources.front();
  EXPECT_GT(std::stoul(m[1]), 0ul) << sources.front();
  const std::vector<std::string> frames = LinesWith(log, " game frames (");
  ASSERT_FALSE(frames.empty()) << log;
  ASSERT_TRUE(std::regex_search(frames.front(), m, std::regex(R"(render thread busy [0-9.]+ ms a frame \((\d+) frames\))"))) << frames.front();
  EXPECT_GT(std::stoul(m[1]), 0ul) << frames.front();
  ASSERT_TRUE(std::regex_search(frames.front(), m, std::regex(R"(GPU [0-9.]+ ms a frame \((\d+) frames\))"))) << frames.front();
  EXPECT_GT(std::stoul(m[1]), 0ul) << frames.front();
}

// The frame the test title shows, written out from its table: the whole
// screen cleared blue, a 64 x 64 corner cleared white, the title's draws
// over them, resolved into the front buffer and scanned out 1:1 into the
// 1280 x 720 window (half-open pixel ranges; every edge on a pixel
// boundary and every channel 0 or 255, so the picture is exact).
std::string TitleFrameReference() {
  constexpr uint32_t W = 1280, H = 720;
  struct Rgb {
    uint8_t r, g, b;
  };
  std::vector<Rgb> p(W * H, Rgb{0, 0, 255});
  auto fill = [&](uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, Rgb c) {
    for (uint32_t y = y0; y < y1; ++y) {
      for (uint32_t x = x0; x < x1; ++x) p[y * W + x] = c;
    }
  };
  fill(0, 0, 64, 64, {255, 255, 255});
  // The checker: 16-texel squares, yellow where (u / 16 + v / 16) is even,
  // else magenta.
  for (uint32_t v = 0; v < 128; ++v) {
    for (uint32_t u = 0; u < 128; ++u) {
      p[(128 + v) * W + 128 + u] = (u / 16 + v / 16) % 2 == 0 ? Rgb{255, 255, 0} : Rgb{255, 0, 255};
    }
  }
  fill(320, 128, 448, 256, {255, 0, 0});
  fill(512, 128, 640, 256, {0, 255, 0});
  fill(704, 128, 832, 256, {0, 255, 255});
  fill(896, 128, 1024, 256, {255, 255, 255});
  fill(1088, 128, 1216, 256, {255, 0, 255});
  // Depth: the far quad first, then the near one over it.
  fill(256, 384, 512, 512, {0, 255, 0});
  fill(128, 320, 384, 448, {255, 0, 0});
  fill(640, 320, 768, 448, {255, 255, 0});
  // The DXT1 texture: solid 4 x 4 blocks, red (0xF800) where
  // (bx / 4 + by / 4) is even, else blue (0x001F): 16-texel squares.
  for (uint32_t v = 0; v < 128; ++v) {
    for (uint32_t u = 0; u < 128; ++u) {
      p[(320 + v) * W + 896 + u] = ((u / 4) / 4 + (v / 4) / 4) % 2 == 0 ? Rgb{255, 0, 0} : Rgb{0, 0, 255};
    }
  }
  std::string out = "P6\n1280 720\n255\n";
  for (const Rgb& c : p) {
    out += static_cast<char>(c.r);
    out += static_cast<char>(c.g);
    out += static_cast<char>(c.b);
  }
  return out;
}

// The title's frame with the build's shader package: the capture equals
// the reference byte for byte, no draw is dropped or fails its pipeline,
// the chain reuse verification finds nothing, and the validation layer has
// nothing to say.
TEST_F(NorviProgramRun, TheCapturedFrameIsTheTitlesDrawsOverItsClearsResolvedIntoTheFrontBuffer) {
  fs::copy_file(MORVEX_TITLE_PACKAGE_PATH, dir_ / "vulkan_spirv.bin");
  StampPackage();
  // The program's own layer settings send the findings to logs/.
  unsetenv("VK_LAYER_SETTINGS_PATH");
  const int status = Run({"--morvex_renderer=norvi", "--norvi_vulkan_debug_layers=true", "--quelm_norvi_chain_reuse_verify=true",
                          "--morvex_norvi_capture_path=f.ppm", "--morvex_norvi_capture_after_s=5", "--morvex_input_script=12000:b"});
  const std::string log = Log();
  EXPECT_EQ(0, status) << log;
  ExpectRendererStarted(log);
  EXPECT_EQ(1u, Count(log, "Norvi shaders: vulkan_spirv.bin was made by this build")) << log;
  EXPECT_EQ(0u, Count(log, "target creation failed")) << log;
  EXPECT_EQ(0u, Count(log, "Norvi capture: no frame")) << log;
  EXPECT_EQ(0u, Count(log, "quelm_norvi_chain_reuse_verify:")) << log;
  EXPECT_EQ(0u, Count(log, "Draw dropped")) << log;
  EXPECT_EQ(0u, Count(log, "Pipeline creation failed")) << log;
  const std::string want = TitleFrameReference();
  const std::string got = ReadFile(dir_ / "f.ppm");
  ASSERT_EQ(want.size(), got.size()) << log;
  size_t first = 0;
  while (first < want.size() && want[first] == got[first]) ++first;
  const size_t header = want.find("255\n") + 4;
  const size_t pixel = first < header ? 0 : (first - header) / 3;
  EXPECT_EQ(want.size(), first) << "first difference at byte " << first << " (x " << pixel % 1280 << ", y " << pixel / 1280 << ")";
  EXPECT_EQ("", ReadFile(dir_ / "logs" / "vulkan_validation.log").substr(0, 4000));
  EXPECT_EQ(0u, Count(log, "Validation Error")) << log;
  EXPECT_EQ(1u, Count(log, "Vulkan debug layers requested")) << log;
}

// With Norvi active, the mode the title loads hands its bridged Clear to
// the program's hook entry instead of running its own code.
TEST_F(NorviProgramRun, AModesBridgedCallReachesTheProgramsEntry) {
  WritePackage();
  StampPackage();
  CopyModeLibraries();
  const int status = Run({"--morvex_renderer=norvi", "--morvex_input_script=1500:b,1800:b", "--log_level=debug"});
  const std::string log = Log();
  EXPECT_EQ(0, status) << log;
  ExpectRendererStarted(log);
  EXPECT_EQ(1u, Count(log, "Loaded module media/module/vesk_normal.xex from libmorvex_vesk_normal.so")) << log;
  EXPECT_EQ(1u, Count(log, "(service trap) test title: mode call went to the system")) << log;
  EXPECT_EQ(0u, Count(log, "test title: mode code ran")) << log;
  EXPECT_EQ(1u, Count(log, "Title screen: exit requested (B)")) << log;
}

TEST(NorviProgramExports, TheModuleEntryExportsLeaveTheProgram) {
  const std::string out = program_fixture::ProgramDynamicSymbols();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(1u, Count(out, " T MorvexNorviEntries\n")) << out;
  EXPECT_EQ(1u, Count(out, " T MorvexNorviCallWithFree\n")) << out;
}

// The hook entries leave the program, and besides them only the named
// exports (and what the linker must export for the shared libraries it
// links: their type information and copy-relocated data).
TEST(NorviProgramExports, TheHookEntriesAndTheNamedExportsAndNothingElse) {
  const std::string out = program_fixture::ProgramDynamicSymbols();
  ASSERT_FALSE(out.empty());
  const std::set<std::string> named = {"MorvexNorviEntries",
                                       "MorvexNorviCallWithFree",
                                       "RexStoreCardsHostBytes",
                                       "RexSwitchPerfCount",
                                       "RexSwitchPerfHitch",
                                       "g_quelm_store_cards",
                                       "_ZN5quelm17EnhancementActiveENS_16EnhancementGroupEb",
                                       "_ZN5quelm19CodegenChecksReportEi"};
  int entries = 0, per_state = 0, aliases = 0;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const std::string name = line.substr(line.rfind(' ') + 1);
    if (name.rfind("morvex_norvi_entry_", 0) == 0) {
      ++entries;
      if (name.find("RenderState_") != std::string::npos || name.find("SamplerState_") != std::string::npos) ++per_state;
      if (name.ends_with("_Thunk") || name.ends_with("_Inline")) ++aliases;
      continue;
    }
    if (named.count(name) != 0 || name.find('@') != std::string::npos || name.rfind("_ZTI", 0) == 0 ||
        name.rfind("_ZTV", 0) == 0) {
      continue;
    }
    ADD_FAILURE() << name << " is exported";
  }
  for (const std::string& n : named) EXPECT_EQ(1u, Count(out, " " + n + "\n")) << n;
  // Device, draw, resource, shader and state entries.
  EXPECT_EQ(354, entries);
  EXPECT_EQ(2 * 91 + 2 * 20, per_state);
  EXPECT_EQ(5, aliases);
}

}  // namespace
