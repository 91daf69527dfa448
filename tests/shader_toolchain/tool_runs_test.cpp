// The program's shader tool runs with the test title's game data, as the
// launcher's shader preparation starts them: the dump run (the title opens
// and closes), the translate run with PELLACOR_SPIRV_PACKAGE in its
// environment, the package check, the stamp run and the stamp's verdicts.
// Each run is a child process from a folder laid out like a player's
// install. Needs a display (Xvfb).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/shader_stamp.h"
#include "program_fixture.h"

namespace {

namespace fs = std::filesystem;
using morvex::launcher::StampStatus;
using program_fixture::Count;
using program_fixture::ReadFile;

class ToolRuns : public program_fixture::ProgramFolder {
 protected:
  ToolRuns() : ProgramFolder("morvex_tool_runs") {}

  void SetUp() override {
    ProgramFolder::SetUp();
    CopyAssets();
    CopyModeLibraries();
    fs::copy(fs::path(MORVEX_PROGRAM_PATH).parent_path() / "norvi_tools", dir_ / "norvi_tools",
             fs::copy_options::recursive);
    work_ = dir_ / "shader_work";
    fs::create_directories(work_ / "dump");
  }

  int DumpRun() {
    return Run({"--game_data_root=" + (dir_ / "assets").string(),
                "--morvex_norvi_dump_shaders=" + (work_ / "dump").string(), "--morvex_renderer=default"});
  }

  // The launcher's translation child, with an HLSL dump folder when given.
  int TranslateRun(const fs::path& dxcompiler, const fs::path& hlsl = {}) {
    std::vector<std::string> args = {"--game_data_root=" + (dir_ / "assets").string(),
                                     "--morvex_norvi_translate=" + (work_ / "dump").string(),
                                     "--morvex_norvi_translate_out=" + (work_ / "cache.cpp").string(),
                                     "--morvex_norvi_translate_common=" +
                                         (dir_ / "norvi_tools" / "shader_common.h").string(),
                                     "--morvex_norvi_dxcompiler=" + dxcompiler.string(),
                                     "--morvex_renderer=default"};
    if (!hlsl.empty()) args.push_back("--morvex_norvi_translate_hlsl=" + hlsl.string());
    return Run(args, {"PELLACOR_SPIRV_PACKAGE=" + (work_ / "vulkan_spirv.bin").string()});
  }

  // Stems of the dump's shader files.
  std::set<std::string> DumpedShaders() {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(work_ / "dump")) {
      if (entry.path().extension() == ".bin") names.insert(entry.path().stem().string());
    }
    return names;
  }

  StampStatus Stamp() {
    std::string message;
    return morvex::launcher::CheckPackageStamp(dir_, message);
  }

  fs::path work_;
};

TEST_F(ToolRuns, DumpTranslateCheckAndStampAsTheLauncherRunsThem) {
  ASSERT_EQ(0, DumpRun()) << Log();
  EXPECT_EQ(1u, Count(Log(), "Title screen: exit requested (shader dump done)")) << Log();
  const std::set<std::string> shaders = DumpedShaders();
  ASSERT_FALSE(shaders.empty()) << Log();
  // Every shader file is named in the manifest, and the manifest names no other.
  std::istringstream manifest(ReadFile(work_ / "dump" / "manifest.csv"));
  std::string line;
  ASSERT_TRUE(std::getline(manifest, line));
  EXPECT_EQ("name,type,virtual_size,physical_size,source,asset\r", line);
  std::set<std::string> named;
  while (std::getline(manifest, line)) named.insert(line.substr(0, line.find(',')));
  EXPECT_EQ(shaders, named);

  const fs::path hlsl = work_ / "hlsl";
  ASSERT_EQ(0, TranslateRun(dir_ / "norvi_tools" / "libdxcompiler.so", hlsl)) << Log();
  EXPECT_EQ(1u, Count(Log(), "Shader translate: exit 0")) << Log();
  EXPECT_EQ(1u, Count(Log(), "SPIR-V package: " + std::to_string(shaders.size()) + " shaders written to " +
                                 (work_ / "vulkan_spirv.bin").string()))
      << Log();
  EXPECT_EQ(1u, Count(ReadFile(work_ / "cache.cpp"),
                      "const size_t g_shaderCacheEntryCount = " + std::to_string(shaders.size()) + ";"));
  std::set<std::string> dumped;
  for (const auto& entry : fs::directory_iterator(hlsl)) dumped.insert(entry.path().stem().string());
  EXPECT_EQ(shaders, dumped) << "one HLSL file per shader, named after its container file";

  uint32_t count = 0;
  std::string error;
  ASSERT_TRUE(morvex::launcher::CheckPackage(work_ / "vulkan_spirv.bin", count, error)) << error;
  EXPECT_EQ(shaders.size(), count);

  // Installed beside the program and stamped by the program's stamp run.
  fs::copy_file(work_ / "vulkan_spirv.bin", dir_ / "vulkan_spirv.bin");
  EXPECT_EQ(StampStatus::StampMismatch, Stamp()) << "no stamp yet";
  ASSERT_EQ(0, Run({"--morvex_norvi_stamp=" + dir_.string()})) << Log();
  EXPECT_EQ(1u, Count(Log(), "Shader stamp: wrote vulkan_spirv.stamp in " + dir_.string())) << Log();
  EXPECT_EQ(StampStatus::ThisBuild, Stamp());

  // A stamp of another build that still describes the package.
  const std::string stamp = ReadFile(dir_ / "vulkan_spirv.stamp");
  const std::string id = morvex::launcher::ShaderBuildId();
  std::string other = stamp;
  ASSERT_NE(std::string::npos, other.find("build=" + id + "\n"));
  other.replace(other.find("build=" + id), 6 + id.size(), "build=morvex 0.0.1");
  std::ofstream(dir_ / "vulkan_spirv.stamp", std::ios::binary) << other;
  EXPECT_EQ(StampStatus::OtherBuild, Stamp());

  // This build's stamp, but the package has grown since.
  std::ofstream(dir_ / "vulkan_spirv.stamp", std::ios::binary) << stamp;
  EXPECT_EQ(StampStatus::ThisBuild, Stamp());
  std::ofstream(dir_ / "vulkan_spirv.bin", std::ios::binary | std::ios::app) << '\0';
  EXPECT_EQ(StampStatus::StampMismatch, Stamp());

  fs::remove(dir_ / "vulkan_spirv.bin");
  EXPECT_EQ(StampStatus::NoPackage, Stamp());
}

// A compiler whose instance cannot be created passes the translate run's
// test load, and then every shader fails: the builder's status 2 is the
// process's, and neither the table nor the package is written.
TEST_F(ToolRuns, TranslateRunEndsWithTheBuildersFailureStatus) {
  ASSERT_EQ(0, DumpRun()) << Log();
  const size_t shaders = DumpedShaders().size();
  ASSERT_GT(shaders, 0u);
  EXPECT_EQ(2, TranslateRun(MORVEX_TEST_FAILING_LIBRARY)) << Log();
  const std::string log = Log();
  EXPECT_EQ(1u, Count(log, "Recompile failures (" + std::to_string(shaders) + "):")) << log;
  EXPECT_EQ(shaders, Count(log, "reason=dxc-spirv-compile-failed")) << log;
  EXPECT_EQ(1u, Count(log, "Shader translate: exit 2")) << log;
  EXPECT_EQ(0u, Count(log, "Shader translate FAILED")) << "the builder reports its own failures";
  EXPECT_FALSE(fs::exists(work_ / "cache.cpp"));
  EXPECT_FALSE(fs::exists(work_ / "vulkan_spirv.bin"));
}

// The translate run's own failure: a compiler library that does not load.
TEST_F(ToolRuns, TranslateRunWithoutALoadableCompilerExits2WithTheReason) {
  ASSERT_EQ(0, DumpRun()) << Log();
  const fs::path missing = dir_ / "norvi_tools" / "no_such_libdxcompiler.so";
  EXPECT_EQ(2, TranslateRun(missing)) << Log();
  const std::string log = Log();
  // Once in the log, once on standard error.
  EXPECT_EQ(2u, Count(log, "Shader translate FAILED: cannot load the DirectX Shader Compiler " + missing.string() +
                               " ("))
      << log;
  EXPECT_EQ(2u, Count(log, "): the bundle's copy is missing or damaged\n")) << log;
  EXPECT_FALSE(fs::exists(work_ / "vulkan_spirv.bin"));
}

}  // namespace
