// The compiler wrapper: argument lists, library loading and compiles.
#include <gtest/gtest.h>

#include <cstdlib>

#include "shader_package/dxc_compiler.h"
#include "spirv_fixtures.h"

namespace {

using morvex::shader_package::CompileArguments;
using morvex::shader_package::DxcCompiler;

// Every test process loads the stand-in from the build folder.
const bool g_env = [] { return setenv("MORVEX_NORVI_DXCOMPILER", MORVEX_TEST_DXCOMPILER, 1) == 0; }();

// Whole lists are compared, so the order of the arguments counts as much as their presence. Only
// the vertex SPIR-V list without the console flag has -fvk-invert-y; with the console flag both
// stages get the QUELM_DEKO3D define and neither is flipped. The two lists that do not ask for
// SPIR-V drop the -fvk switches and gain -Wno-ignored-attributes and -Qstrip_reflect.
TEST(DxcArguments, ListsForEachKindOfCompile) {
  struct Case {
    bool pixel, library, spirv, console;
    std::vector<std::wstring> expected;
  } cases[] = {
      {false, false, true, false,
       {L"-T vs_6_0", L"-HV 2021", L"-all-resources-bound", L"-spirv", L"-fvk-use-dx-layout", L"-fvk-invert-y",
        L"-Qstrip_debug", L"-DNORVI_RECOMP"}},
      {true, false, true, false,
       {L"-T ps_6_0", L"-HV 2021", L"-all-resources-bound", L"-spirv", L"-fvk-use-dx-layout", L"-Qstrip_debug",
        L"-DNORVI_RECOMP"}},
      {false, false, true, true,
       {L"-T vs_6_0", L"-HV 2021", L"-all-resources-bound", L"-spirv", L"-fvk-use-dx-layout", L"-DQUELM_DEKO3D",
        L"-Qstrip_debug", L"-DNORVI_RECOMP"}},
      {true, false, true, true,
       {L"-T ps_6_0", L"-HV 2021", L"-all-resources-bound", L"-spirv", L"-fvk-use-dx-layout", L"-DQUELM_DEKO3D",
        L"-Qstrip_debug", L"-DNORVI_RECOMP"}},
      {true, true, false, false,
       {L"-T lib_6_3", L"-HV 2021", L"-all-resources-bound", L"-Wno-ignored-attributes", L"-Qstrip_reflect",
        L"-Qstrip_debug", L"-DNORVI_RECOMP"}},
      {false, false, false, false,
       {L"-T vs_6_0", L"-HV 2021", L"-all-resources-bound", L"-Wno-ignored-attributes", L"-Qstrip_reflect",
        L"-Qstrip_debug", L"-DNORVI_RECOMP"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, CompileArguments(c.pixel, c.library, c.spirv, c.console))
        << c.pixel << c.library << c.spirv << c.console;
  }
}

TEST(DxcLoader, LibraryPathFromTheEnvironment) {
  // The value is copied into a string because the setenv and unsetenv calls below can invalidate
  // the pointer that getenv returns.
  std::string saved = std::getenv("MORVEX_NORVI_DXCOMPILER");
  // An empty variable counts the same as an unset one: both give the bare library name, which the
  // dynamic loader looks up on its own search path.
  setenv("MORVEX_NORVI_DXCOMPILER", "", 1);
  EXPECT_EQ("libdxcompiler.so", morvex::shader_package::DxcLibraryPath());
  unsetenv("MORVEX_NORVI_DXCOMPILER");
  EXPECT_EQ("libdxcompiler.so", morvex::shader_package::DxcLibraryPath());
  setenv("MORVEX_NORVI_DXCOMPILER", "/opt/x/libdxcompiler.so", 1);
  EXPECT_EQ("/opt/x/libdxcompiler.so", morvex::shader_package::DxcLibraryPath());
  // The path goes back because a later test in this process may be the first to load the library
  // through it.
  setenv("MORVEX_NORVI_DXCOMPILER", saved.c_str(), 1);
}

TEST(DxcCompile, VertexAndPixelGiveSpirv) {
  ASSERT_TRUE(g_env);
  DxcCompiler compiler;
  ASSERT_TRUE(compiler.available());
  for (bool pixel : {false, true}) {
    auto blob = compiler.compile(pixel ? shader_fixtures::kPixelHlsl : shader_fixtures::kVertexHlsl, pixel, false,
                                 true, false);
    ASSERT_TRUE(blob) << pixel;
    // A SPIR-V header is five words, 20 bytes, so this check comes before the first word is read
    // as the magic number.
    ASSERT_GE(blob->GetBufferSize(), 20u);
    EXPECT_EQ(0x07230203u, *static_cast<const uint32_t*>(blob->GetBufferPointer()));
  }
  // The console-library macro reaches the source.
  const char* needs_macro = "#ifndef QUELM_DEKO3D\n#error no console macro\n#endif\nfloat4 main() : SV_Target0 { return 1; }";
  // The last flag is the only difference between this compile and the one below: with it the macro
  // is defined and the #error is skipped, without it the same source fails.
  EXPECT_TRUE(compiler.compile(needs_macro, true, false, true, true));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(compiler.compile(needs_macro, true, false, true, false));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("no console macro"));
}

TEST(DxcCompile, ErrorTextGoesToStderrUnchanged) {
  DxcCompiler compiler;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(compiler.compile("float4 main() : SV_Target0 { return broken_name; }", true, false, true, false));
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, printed.find("broken_name"));
  EXPECT_EQ(std::string::npos, printed.find("Pellacor")) << "the wrapper adds nothing of its own";
  // DXIL is refused by the stand-in with its own text.
  testing::internal::CaptureStderr();
  // The third flag is false here, so no -spirv is passed and the request is for DXIL.
  EXPECT_FALSE(compiler.compile(shader_fixtures::kPixelHlsl, true, false, false, false));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("DXIL output is not supported"));
}

// The loader runs once per process: each case below runs in a fresh one.
class DxcLoaderDeathTest : public testing::Test {
 protected:
  // The threadsafe style starts the test binary again for the child. A plain fork would inherit a
  // library that an earlier test had already loaded, and the changed variable would then have no
  // effect.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The child exits with 0 only if neither wrapper is available and the compile gives nothing. The
// pattern is anchored at both ends and allows one line, so it also proves that two wrappers and a
// failed compile print the message once between them.
TEST_F(DxcLoaderDeathTest, MissingLibraryIsReported) {
  EXPECT_EXIT(
      {
        setenv("MORVEX_NORVI_DXCOMPILER", "/nonexistent/libdxcompiler.so", 1);
        DxcCompiler a;
        DxcCompiler b;  // a second wrapper does not retry
        std::exit(a.available() || b.available() || a.compile("x", true, false, true, false) ? 1 : 0);
      },
      testing::ExitedWithCode(0),
      "^Pellacor: cannot load the DirectX Shader Compiler \\(/nonexistent/libdxcompiler.so\\): [^\n]+\n$");
}

// Here the library itself opens and the symbol lookup is what fails, which has a message of its
// own without a path.
TEST_F(DxcLoaderDeathTest, LibraryWithoutEntryIsReported) {
  EXPECT_EXIT(
      {
        setenv("MORVEX_NORVI_DXCOMPILER", MORVEX_TEST_NO_ENTRY_LIBRARY, 1);
        DxcCompiler a;
        std::exit(a.available() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "^Pellacor: the DirectX Shader Compiler has no DxcCreateInstance\n$");
}

// The creation call returns E_FAIL (0x80004005) and may still leave a non-null pointer behind. The
// wrapper has to go by the result code: taking the pointer as an instance would make it look
// available and crash in the compile.
TEST_F(DxcLoaderDeathTest, FailedCreationLeavesNoInstance) {
  EXPECT_EXIT(
      {
        setenv("MORVEX_NORVI_DXCOMPILER", MORVEX_TEST_FAILING_LIBRARY, 1);
        DxcCompiler a;
        std::exit(a.available() || a.compile("x", false, false, true, false) ? 1 : 0);
      },
      testing::ExitedWithCode(0), "did not create a compiler \\(0x80004005\\)");
}

}  // namespace
