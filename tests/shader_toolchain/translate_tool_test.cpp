// The translate tool run: argument completion, the compiler test load and
// the builder run, with the executable folder redirected.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "shader_package/translate_tool.h"
#include "xenos_asm/corpus.h"

namespace {

namespace fs = std::filesystem;
using morvex::norvi_tool::TranslateFrom;
using morvex::norvi_tool::TranslateArgs;

// Each test builds a throwaway folder tree with an executable folder and a one-shader dump, then
// calls TranslateFrom inside the test process with that folder in place of the real one. SetUp
// leaves the tools folder empty, so a test first chooses with InstallTools what can be found
// there, adjusts the arguments from Args and passes them to Run. The outcome is judged by the
// returned status, the error string, the captured standard error and the files left in the tree.
class TranslateRun : public testing::Test {
 protected:
  void SetUp() override {
    // The test name and process id keep test processes running side by side apart, and remove_all
    // clears what an earlier process with the same id may have left.
    root_ = fs::path(testing::TempDir()) /
            ("translate_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
             std::to_string(getpid()));
    fs::remove_all(root_);
    exe_ = root_ / "app" / "MacOS";
    fs::create_directories(exe_ / "norvi_tools");
    fs::create_directories(root_ / "work" / "dump");
    // The builder gets a real assembled container to translate. Its stem becomes the name of the
    // HLSL file, so a.bin gives a.hlsl.
    auto c = xenos_asm::Assemble(xenos_asm::Corpus().at(0).desc).bytes;
    std::ofstream(root_ / "work" / "dump" / "a.bin", std::ios::binary).write(reinterpret_cast<const char*>(c.data()), c.size());
    // These variables belong to the whole process and a run sets the first one itself, so without
    // clearing them one test's choices would leak into the next.
    unsetenv("MORVEX_NORVI_DXCOMPILER");
    unsetenv("PELLACOR_SPIRV_PACKAGE");
    unsetenv("PELLACOR_HLSL_DUMP");
  }
  void TearDown() override {
    fs::remove_all(root_);
  }
  // Leaving one file out shows which location a run took the other from. copy_file throws when the
  // target exists, so install each file at most once per test.
  void InstallTools(bool header = true, bool library = true) {
    if (header) fs::copy_file(MORVEX_TEST_COMMON_HEADER, exe_ / "norvi_tools" / "shader_common.h");
    if (library) fs::copy_file(MORVEX_TEST_DXCOMPILER, exe_ / "norvi_tools" / "libdxcompiler.so");
  }
  // Just the dump is set. The other fields stay at their defaults, which leaves TranslateFrom to
  // find the header and library and to place the table beside the dump folder.
  TranslateArgs Args() {
    TranslateArgs a;
    a.dump = (root_ / "work" / "dump").string();
    return a;
  }
  // Both captures must end before returning, because gtest allows one active capture per stream.
  // Each call overwrites out_ and err_.
  int Run(const TranslateArgs& a, std::string& error) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = TranslateFrom(a, exe_.string(), error);
    out_ = testing::internal::GetCapturedStdout();
    err_ = testing::internal::GetCapturedStderr();
    return status;
  }
  fs::path root_, exe_;
  std::string out_, err_;
};

TEST_F(TranslateRun, NoDumpFolder) {
  InstallTools();
  std::string error;
  TranslateArgs a = Args();
  a.dump = (root_ / "work" / "dump" / "a.bin").string();  // a file, not a folder
  EXPECT_EQ(2, Run(a, error));
  EXPECT_EQ("no shader dump folder: " + a.dump, error);
  a.dump.clear();
  EXPECT_EQ(2, Run(a, error));
  EXPECT_EQ("no shader dump folder: ", error);
  EXPECT_FALSE(fs::exists(root_ / "work" / "shader_cache_translated.cpp"));
}

TEST_F(TranslateRun, HeaderChoice) {
  std::string error;
  EXPECT_EQ(2, Run(Args(), error));
  EXPECT_EQ("no shader header: " + (exe_ / "norvi_tools" / "shader_common.h").string() +
                " (the norvi_tools folder beside the exe is incomplete)",
            error);
  // A header given explicitly is never replaced by a found one.
  InstallTools(true, false);
  TranslateArgs a = Args();
  a.common = (root_ / "missing.h").string();
  EXPECT_EQ(2, Run(a, error));
  EXPECT_EQ("no shader header: " + a.common + " (the norvi_tools folder beside the exe is incomplete)", error);
}

TEST_F(TranslateRun, ExplicitLibraryMustExist) {
  InstallTools();
  TranslateArgs a = Args();
  a.dxcompiler = (root_ / "nowhere" / "libdxcompiler.so").string();
  std::string error;
  EXPECT_EQ(2, Run(a, error));
  // The text between the parentheses comes from the system's loader and can vary, so the fixed
  // parts around it are matched separately.
  EXPECT_EQ(0u, error.find("cannot load the DirectX Shader Compiler " + a.dxcompiler + " (")) << error;
  EXPECT_NE(std::string::npos, error.find("): the bundle's copy is missing or damaged")) << error;
}

TEST_F(TranslateRun, LibraryWithoutEntry) {
  InstallTools(true, false);
  TranslateArgs a = Args();
  // The tools folder holds no library here, so the error can come from this one alone, and it has
  // to name the entry point.
  a.dxcompiler = MORVEX_TEST_NO_ENTRY_LIBRARY;
  std::string error;
  EXPECT_EQ(2, Run(a, error));
  EXPECT_NE(std::string::npos, error.find("DxcCreateInstance")) << error;
}

TEST_F(TranslateRun, FromTheToolsFolder) {
  InstallTools();
  setenv("PELLACOR_SPIRV_PACKAGE", (root_ / "vulkan_spirv.bin").c_str(), 1);
  // A non-empty start value proves that a successful run clears the string.
  std::string error = "stale";
  ASSERT_EQ(0, Run(Args(), error)) << err_;
  EXPECT_EQ("", error);
  EXPECT_TRUE(fs::is_regular_file(root_ / "work" / "shader_cache_translated.cpp"));
  EXPECT_TRUE(fs::is_regular_file(root_ / "vulkan_spirv.bin"));
  const char* passed = std::getenv("MORVEX_NORVI_DXCOMPILER");
  ASSERT_NE(nullptr, passed);
  EXPECT_EQ((exe_ / "norvi_tools" / "libdxcompiler.so").string(), passed);

  // A dump folder written with a final separator still puts the table beside it.
  fs::remove(root_ / "work" / "shader_cache_translated.cpp");
  // With the separator the path's last component is empty, so a plain parent_path of "work/dump/"
  // would be "work/dump" and the table would land among the shaders.
  TranslateArgs slash = Args();
  slash.dump += "/";
  ASSERT_EQ(0, Run(slash, error)) << err_;
  EXPECT_TRUE(fs::is_regular_file(root_ / "work" / "shader_cache_translated.cpp"));
  EXPECT_FALSE(fs::exists(root_ / "work" / "dump" / "shader_cache_translated.cpp"));
}

TEST_F(TranslateRun, BundleResourcesAndHlslFromTheEnvironment) {
  // From app/MacOS this resolves to app/Resources, as in a macOS bundle. The header lies there and
  // the library beside the executable, so each must be found independently of the other.
  fs::create_directories(exe_ / ".." / "Resources" / "norvi_tools");
  fs::copy_file(MORVEX_TEST_COMMON_HEADER, exe_ / ".." / "Resources" / "norvi_tools" / "shader_common.h");
  InstallTools(false, true);
  TranslateArgs a = Args();
  a.output = (root_ / "table.cpp").string();
  setenv("PELLACOR_HLSL_DUMP", (root_ / "hlsl").c_str(), 1);  // no HLSL folder given: the builder takes this
  std::string error;
  ASSERT_EQ(0, Run(a, error)) << err_;
  EXPECT_TRUE(fs::is_regular_file(root_ / "table.cpp"));
  EXPECT_TRUE(fs::is_regular_file(root_ / "hlsl" / "a.hlsl"));
  // PELLACOR_HLSL_DUMP still names the first folder, so this shows that an explicit folder wins
  // over the environment.
  a.hlsl = (root_ / "hlsl2").string();
  ASSERT_EQ(0, Run(a, error)) << err_;
  EXPECT_TRUE(fs::is_regular_file(root_ / "hlsl2" / "a.hlsl"));
}

TEST_F(TranslateRun, BuilderStatusPassesThrough) {
  InstallTools();
  TranslateArgs a = Args();
  a.common = (root_ / "work" / "dump").string();  // a folder: exists but is not a regular file
  std::string error;
  EXPECT_EQ(2, Run(a, error));
  EXPECT_EQ(0u, error.find("no shader header: "));
  a.common = (exe_ / "norvi_tools" / "shader_common.h").string();
  // Status 2 is also what the tool's own failures return. The empty error string is what tells a
  // builder failure apart, with its reason on standard error instead.
  a.output = (root_ / "no_such_folder" / "t.cpp").string();
  error = "x";
  EXPECT_EQ(2, Run(a, error));
  EXPECT_EQ("", error) << "the builder reports its own failures";
  EXPECT_NE(std::string::npos, err_.find("cannot write"));
}

}  // namespace
