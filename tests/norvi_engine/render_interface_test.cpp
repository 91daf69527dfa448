// Vulkan library search and the graphics-pipeline wrapper (blend-constants dynamic state).
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "gpu/backend/render_interface.h"
#include "rex/logging.h"

namespace norvi::gpu {
namespace {

// What the saved entry received in its last call.
std::vector<std::vector<VkDynamicState>> g_seen;
// Adds up across calls until a test sets it to zero, while g_seen keeps only the latest batch.
uint32_t g_calls = 0;

// Stands in for the driver's entry point behind the wrapper. It copies each dynamic-state list
// while the call is running, because the wrapper may pass arrays that live only that long. The
// output handles stay unwritten, so a test can check the result code but not the pipelines.
VKAPI_ATTR VkResult VKAPI_CALL FakeCreate(VkDevice, VkPipelineCache, uint32_t count, const VkGraphicsPipelineCreateInfo* infos,
                                          const VkAllocationCallbacks*, VkPipeline*) {
  g_calls += 1;
  g_seen.clear();
  for (uint32_t i = 0; i < count; ++i) {
    std::vector<VkDynamicState> states;
    // A null pointer is recorded as an empty list, so g_seen has one entry per pipeline and its
    // index matches the batch index.
    if (infos[i].pDynamicState) {
      states.assign(infos[i].pDynamicState->pDynamicStates, infos[i].pDynamicState->pDynamicStates + infos[i].pDynamicState->dynamicStateCount);
    }
    g_seen.push_back(states);
  }
  return VK_SUCCESS;
}

struct Blend {
  bool enabled;
  VkBlendFactor src, dst, src_alpha, dst_alpha;
};

VkPipelineColorBlendAttachmentState Attachment(const Blend& b) {
  VkPipelineColorBlendAttachmentState a{};
  a.blendEnable = b.enabled;
  a.srcColorBlendFactor = b.src;
  a.dstColorBlendFactor = b.dst;
  a.srcAlphaBlendFactor = b.src_alpha;
  a.dstAlphaBlendFactor = b.dst_alpha;
  return a;
}

// One row of the table: blend factors and dynamic states going in, and the exact list, order
// included, that must reach the saved entry.
struct WrapperCase {
  const char* name;
  Blend blend;
  std::vector<VkDynamicState> own;  // the pipeline's own list (empty: none)
  std::vector<VkDynamicState> expected;
};

TEST(PipelineWrapper, BlendConstantsAddedOnlyWhereTheConstantColourIsRead) {
  detail::SetSavedPipelineEntryForTesting(&FakeCreate);
  const auto O = VK_BLEND_FACTOR_ONE, Z = VK_BLEND_FACTOR_ZERO;
  const auto V = VK_DYNAMIC_STATE_VIEWPORT, C = VK_DYNAMIC_STATE_BLEND_CONSTANTS;
  // The constant counts only when blending is enabled, and any of the four factors can bring it
  // in. The added state goes to the end: {V} becomes {V, C}, a missing list becomes {C}, and {V,
  // C} stays as it is with no duplicate.
  const WrapperCase cases[] = {
      {"no blending", {false, O, Z, O, Z}, {V}, {V}},
      {"disabled but names the constant", {false, VK_BLEND_FACTOR_CONSTANT_COLOR, Z, O, Z}, {V}, {V}},
      {"constant colour", {true, VK_BLEND_FACTOR_CONSTANT_COLOR, Z, O, Z}, {V}, {V, C}},
      {"one minus constant alpha, dst alpha", {true, O, Z, O, VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA}, {}, {C}},
      {"already listed", {true, O, VK_BLEND_FACTOR_CONSTANT_ALPHA, O, Z}, {V, C}, {V, C}},
      {"source alpha is not constant", {true, VK_BLEND_FACTOR_SRC_ALPHA, O, O, Z}, {}, {}},
  };
  for (const WrapperCase& c : cases) {
    // A batch of two: a plain pipeline first, the case second.
    VkPipelineColorBlendAttachmentState plain = Attachment({false, O, Z, O, Z});
    VkPipelineColorBlendAttachmentState att = Attachment(c.blend);
    VkPipelineColorBlendStateCreateInfo cb_plain{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    cb_plain.attachmentCount = 1;
    cb_plain.pAttachments = &plain;
    VkPipelineColorBlendStateCreateInfo cb{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    cb.attachmentCount = 1;
    cb.pAttachments = &att;
    VkPipelineDynamicStateCreateInfo dyn{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dyn.dynamicStateCount = static_cast<uint32_t>(c.own.size());
    dyn.pDynamicStates = c.own.data();
    VkGraphicsPipelineCreateInfo infos[2] = {{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO}, {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO}};
    infos[0].pColorBlendState = &cb_plain;
    infos[1].pColorBlendState = &cb;
    // An empty list is passed as a null pointer, so the wrapper must cope with a create info that
    // has no dynamic state at all.
    infos[1].pDynamicState = c.own.empty() ? nullptr : &dyn;
    VkPipeline out[2];
    g_calls = 0;
    EXPECT_EQ(VK_SUCCESS, detail::CreateGraphicsPipelines(VK_NULL_HANDLE, VK_NULL_HANDLE, 2, infos, nullptr, out)) << c.name;
    // The batch must be forwarded whole in one call, not split per pipeline.
    EXPECT_EQ(1u, g_calls) << c.name;
    ASSERT_EQ(2u, g_seen.size());
    // The plain pipeline must stay without dynamic states even when its neighbour in the batch
    // gains one.
    EXPECT_TRUE(g_seen[0].empty()) << c.name;
    EXPECT_EQ(c.expected, g_seen[1]) << c.name;
    // The caller's own create info is never changed.
    EXPECT_EQ(c.own.size(), c.own.empty() ? 0u : dyn.dynamicStateCount);
  }
}

TEST(VulkanLibrarySearch, SkipsFoldersAndLibrariesWithoutTheEntryPoint) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("norvi_search_" + std::to_string(::getpid()));
  // A folder with a library's name exists on disk but cannot be opened as one, so an existence
  // check alone would pick it wrongly.
  fs::create_directories(dir / "a_folder.so");
  // Order matters: the three unusable candidates come first, so the search has to pass over each
  // of them to reach the real loader.
  const std::vector<fs::path> candidates = {dir / "a_folder.so", dir / "missing.so", "/lib/x86_64-linux-gnu/libm.so.6",
                                            "/usr/lib/x86_64-linux-gnu/libvulkan.so.1"};
  if (!fs::exists(candidates[3])) GTEST_SKIP() << "no system Vulkan loader";
  if (!rex::LoggingStarted()) rex::StartLogging();
  spdlog::logger* logger = rex::GetLoggerRaw(rex::LogGpu());
  ASSERT_NE(nullptr, logger);
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  // Only the message text is kept, so the comparison below does not depend on time, level or
  // logger name.
  sink->set_pattern("%v");
  const spdlog::level::level_enum level = logger->level();
  // Info level lets the success line through; the old level is put back after the searches.
  logger->set_level(spdlog::level::info);
  logger->sinks().push_back(sink);
  EXPECT_TRUE(detail::LoadVulkanLibrary(candidates));
  EXPECT_NE(nullptr, vkGetInstanceProcAddr);
  // This second search has nothing usable, and it produces the last expected log line.
  EXPECT_FALSE(detail::LoadVulkanLibrary({dir / "missing.so"}));
  // Removes the capturing sink by position, which is right only while it is still the last one
  // added.
  logger->sinks().pop_back();
  logger->set_level(level);
  std::vector<std::string> lines = sink->last_formatted();
  // The formatter ends each message with a line break, which is stripped before comparing.
  for (std::string& l : lines) {
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
  }
  // libm opens but has no entry point; the loader is named for what it is.
  const std::vector<std::string> expected = {
      "Vulkan loader at /lib/x86_64-linux-gnu/libm.so.6 has no vkGetInstanceProcAddr",
      "Vulkan: loader from /usr/lib/x86_64-linux-gnu/libvulkan.so.1",
      "No Vulkan loader: looked beside the executable, in ../lib, the Vulkan SDK and the system library folders "
      "(libvulkan.so.1)",
  };
  // Comparing the whole list also proves that the folder and the missing file are skipped without
  // a log line.
  EXPECT_EQ(expected, lines);
  fs::remove_all(dir);
}

TEST(VulkanLibrarySearch, CandidatesFollowTheSdkVariables) {
  // An empty variable must count as unset: the entries checked below come from VULKAN_SDK, with
  // none for an empty root ahead of them.
  setenv("REX_VULKAN_SDK", "", 1);
  setenv("VULKAN_SDK", "/sdk", 1);
  const auto c = detail::VulkanLibraryCandidates();
  ASSERT_GE(c.size(), 4u);
  EXPECT_EQ("lib", c[0].parent_path().filename());
  // The file name is borrowed from c[1], so the test does not spell out the platform's library
  // name.
  EXPECT_EQ(std::filesystem::path("/sdk/lib") / c[1].filename(), c[2]);
  EXPECT_EQ(std::filesystem::path("/sdk/macOS/lib") / c[1].filename(), c[3]);
  unsetenv("VULKAN_SDK");
  unsetenv("REX_VULKAN_SDK");
}

TEST(BackendHelpers, FlagsAndNamesOfTheVulkanBackend) {
  EXPECT_EQ(Backend::kVulkan, detail::LatchBackend());
  EXPECT_STREQ("Vulkan", BackendName(Backend::kVulkan));
  // A value other than kVulkan gets the other name rather than null.
  EXPECT_STREQ("D3D12", BackendName(static_cast<Backend>(7)));
  EXPECT_EQ(0x408u, AddressableBufferFlags());
  EXPECT_EQ(0x204u, StorageBufferFlags());
  EXPECT_EQ(plume::RenderShaderFormat::SPIRV, HostShaderFormat());
  // From here on, null arguments must give a plain negative answer instead of being dereferenced.
  EXPECT_FALSE(TextureCreated(nullptr));
  EXPECT_FALSE(ReportDeviceLost(nullptr));
  EXPECT_FALSE(QueryGpuMemory(nullptr).valid);
  EXPECT_EQ(nullptr, CreateHostShader(nullptr, HostShaderBlob{}, "x"));
}

}  // namespace
}  // namespace norvi::gpu
