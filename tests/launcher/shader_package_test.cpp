// The shader preparation against a fake program (helpers/fake_tool_child)
// that writes a dump or a package as its switches say, or fails, sleeps
// or ignores SIGTERM as MORVEX_FAKE tells it.
#include "launcher/shader_package.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "fixtures/builders.h"
#include "launcher/shader_stamp.h"

namespace morvex::launcher {
namespace {

namespace fs = std::filesystem;
using testing::ReadBytes;
using testing::WriteBytes;

// MakeShaderPackage is run in a temporary program folder whose executable is a fake child. It
// starts that child twice, first to dump shaders and then to translate them; MORVEX_FAKE selects
// how the child behaves, and MORVEX_FAKE_RECORD names the file where it notes its arguments. The
// tests then compare the result, the progress lines, the installed package with its stamp, and the
// work folder. InstallOld has to run before ExpectOldInstalled, which compares against the bytes
// it saved. Lines splits the record and drops text after the last line break. RunChild, ToolFile
// and ResetWorkFolder are also tested on their own.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// GoogleTest builds a new fixture for each test, so the folder is fresh each time; the environment
// variables are what tests share.
class ShaderPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = dir_.path() / "morvex_recomp";
    // A copy, so that the program's folder is the temporary one and its tools and package are
    // looked for there.
    fs::copy_file(MORVEX_FAKE_CHILD, exe_);
    WriteBytes(dir_.path() / "norvi_tools" / kDxCompilerFileName, "lib");
    WriteBytes(dir_.path() / "norvi_tools" / kShaderCommonFileName, "// common");
    fs::create_directories(dir_.path() / "assets");
    record_ = dir_.path() / "record.txt";
    // Set in this process because the child inherits it; MORVEX_FAKE is cleared so that a value
    // from outside cannot change the child's default behaviour.
    setenv("MORVEX_FAKE_RECORD", record_.c_str(), 1);
    unsetenv("MORVEX_FAKE");
  }
  // The environment outlives the fixture, so both variables are removed for the tests that follow.
  void TearDown() override {
    unsetenv("MORVEX_FAKE");
    unsetenv("MORVEX_FAKE_RECORD");
  }

  // Without a user folder the child gets no --user_data_root switch, as
  // CountNotesAndNoUserDataArgument checks.
  ShaderEnv Env(const fs::path& user = {}) const {
    return ShaderEnv{exe_, dir_.path(), dir_.path() / "assets", user};
  }
  fs::path Work() const { return dir_.path() / "shader_work"; }
  // An installed package and stamp from an earlier run.
  void InstallOld() {
    std::string old = "QVKS";
    // The length is given because the bytes contain zeros, at the first of which a plain C string
    // would end. 4 + 20 + 8 bytes make the 32 of a package header without entries.
    old += std::string("\x01\0\0\0\0\0\0\0\0\0\0\0\x20\0\0\0\x20\0\0\0", 20);
    old.append(8, '\0');
    WriteBytes(dir_.path() / kPackageFileName, old);
    std::string error;
    // The stamp describes the installed package, so the package is written first. A failed ASSERT
    // leaves only this helper, not the calling test.
    ASSERT_TRUE(WritePackageStamp(dir_.path(), error)) << error;
    old_package_ = ReadBytes(dir_.path() / kPackageFileName);
    old_stamp_ = ReadBytes(dir_.path() / kStampFileName);
  }
  // Compares whole files, so a package rewritten with other bytes is noticed too; the argument
  // names the case in the failure text.
  void ExpectOldInstalled(const std::string& why) {
    EXPECT_EQ(old_package_, ReadBytes(dir_.path() / kPackageFileName)) << why;
    EXPECT_EQ(old_stamp_, ReadBytes(dir_.path() / kStampFileName)) << why;
  }

  testing::TempDir dir_;
  fs::path exe_;
  fs::path record_;
  std::string old_package_;
  std::string old_stamp_;
};

TEST_F(ShaderPackage, SuccessInstallsStampsAndRemovesTheWorkFolder) {
  // With an old package in place the run has to replace it, not merely create one.
  InstallOld();
  const fs::path user = dir_.path() / "user";
  Progress progress;
  const ShaderPackageResult r = MakeShaderPackage(Env(user), progress);
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(3, r.shaders);
  // 32-byte header, three 56-byte entries, three 8-byte blobs.
  EXPECT_EQ(32u + 3 * 56 + 3 * 8, r.package_bytes);
  // 32 + 168 + 24 = 224 bytes, which shows as 0 KB. The 0 s holds because the fake children end
  // almost at once.
  EXPECT_EQ("Shaders ready: 3 translated into vulkan_spirv.bin (0 KB, 0 s)", r.message);
  EXPECT_FALSE(fs::exists(Work()));
  EXPECT_FALSE(fs::exists(dir_.path() / "vulkan_spirv.bin.tmp"));
  EXPECT_EQ(r.package_bytes, fs::file_size(dir_.path() / kPackageFileName));
  std::string message;
  EXPECT_EQ(StampStatus::ThisBuild, CheckPackageStamp(dir_.path(), message)) << message;

  // Three shaders are not the expected 42, hence the remark in the second line. The result's
  // message also ends the list, behind [DONE].
  const std::vector<std::string> lines = {
      "1/3  Reading the shaders out of your game's executables (the game opens and closes by itself)...",
      "     3 shaders (expected 42: a different game version?)",
      "2/3  Translating them (Pellacor built into the exe, DirectX Shader Compiler)...",
      "3/3  vulkan_spirv.bin: 3 shaders",
      "[DONE] " + r.message,
  };
  float fraction = 0;
  EXPECT_EQ(lines, progress.Snapshot(fraction));
  EXPECT_EQ(1.0f, fraction);

  const std::string w = Work().string(), e = dir_.path().string(), g = (dir_.path() / "assets").string();
  // The child notes its program and switches, then the package variable, then "--" as the end of a
  // run. The first block is the dump, where the variable is unset; the second is the translation,
  // where it names the package inside the work folder.
  const std::vector<std::string> recorded = {
      exe_.string(),
      "--game_data_root=" + g,
      "--morvex_norvi_dump_shaders=" + w + "/dump",
      "--morvex_renderer=default",
      "--user_data_root=" + user.string(),
      "PELLACOR_SPIRV_PACKAGE=(unset)",
      "--",
      exe_.string(),
      "--game_data_root=" + g,
      "--morvex_norvi_translate=" + w + "/dump",
      "--morvex_norvi_translate_out=" + w + "/cache.cpp",
      "--morvex_norvi_translate_common=" + e + "/norvi_tools/shader_common.h",
      "--morvex_norvi_dxcompiler=" + e + "/norvi_tools/libdxcompiler.so",
      "--morvex_renderer=default",
      "--user_data_root=" + user.string(),
      "PELLACOR_SPIRV_PACKAGE=" + w + "/vulkan_spirv.bin",
      "--",
  };
  EXPECT_EQ(recorded, Lines(ReadBytes(record_)));
  // The variable reached the child only.
  EXPECT_EQ(nullptr, getenv("PELLACOR_SPIRV_PACKAGE"));
}

TEST_F(ShaderPackage, CountNotesAndNoUserDataArgument) {
  // 42 dumped shaders match the expected count, so the remark disappears; 42 - 40 = 2 missing
  // translations add a note.
  setenv("MORVEX_FAKE", "dump=42,package=40", 1);
  Progress progress;
  const ShaderPackageResult r = MakeShaderPackage(Env(), progress);
  ASSERT_TRUE(r.ok) << r.message;
  float fraction = 0;
  const std::vector<std::string> lines = progress.Snapshot(fraction);
  // One line more than in the plain success, as the note comes in at index 3. ASSERT, because
  // fixed indexes are read next.
  ASSERT_EQ(6u, lines.size());
  EXPECT_EQ("     42 shaders", lines[1]);
  EXPECT_EQ("     note: 2 shader(s) did not translate; the game may show gaps", lines[3]);
  EXPECT_EQ(std::string::npos, ReadBytes(record_).find("--user_data_root="));
}

TEST_F(ShaderPackage, FailuresKeepTheOldPackageStampAndWorkFolder) {
  struct Case {
    const char* fake;
    std::string message;
  };
  // The first three cases fail in the dump and the other three in the translation. A missing
  // manifest and a count of 0 share one message.
  const Case cases[] = {
      {"dump_fail", "morvex_recomp could not dump the shaders (exit 3; see the newest logs/*.log)"},
      {"no_manifest", "the dump is empty: is assets/ a complete Ver 1.5 extraction?"},
      {"dump=0", "the dump is empty: is assets/ a complete Ver 1.5 extraction?"},
      {"translate_fail", "the translator failed (exit 3; see the newest logs/*.log)"},
      {"no_package", "the translator wrote no package (is morvex_recomp this version's build?)"},
      {"bad_package", "the package is unusable: too short"},
  };
  // Installed once for the whole table: no case may touch it, and damage done by one would also
  // show in those after it.
  InstallOld();
  for (const Case& c : cases) {
    // A leftover of an earlier run must not survive into this one.
    WriteBytes(Work() / "dump" / "vs_stale.bin", "old");
    setenv("MORVEX_FAKE", c.fake, 1);
    Progress progress;
    const ShaderPackageResult r = MakeShaderPackage(Env(), progress);
    EXPECT_FALSE(r.ok) << c.fake;
    EXPECT_EQ(c.message, r.message) << c.fake;
    EXPECT_EQ(0, r.shaders) << c.fake;
    EXPECT_EQ(0u, r.package_bytes) << c.fake;
    ExpectOldInstalled(c.fake);
    // Unlike a success, a failure leaves the work folder behind. The dump folder exists without
    // the stale file, which shows that it was emptied at the start of the run.
    EXPECT_TRUE(fs::is_directory(Work() / "dump")) << c.fake;
    EXPECT_FALSE(fs::exists(Work() / "dump" / "vs_stale.bin")) << c.fake;
    float fraction = 0;
    for (const std::string& line : progress.Snapshot(fraction)) {
      EXPECT_EQ(std::string::npos, line.find(r.message)) << c.fake << ": failures are results, not lines";
    }
  }
}

TEST_F(ShaderPackage, MissingToolsTouchNothing) {
  // With both files gone the compiler library is the one reported; once it is back, the header is.
  fs::remove(dir_.path() / "norvi_tools" / kDxCompilerFileName);
  fs::remove(dir_.path() / "norvi_tools" / kShaderCommonFileName);
  Progress progress;
  const ShaderPackageResult r = MakeShaderPackage(Env(), progress);
  EXPECT_EQ("no norvi_tools/libdxcompiler.so: the norvi_tools folder that ships with the port is incomplete",
            r.message);
  // The tools are checked first: no work folder has been made, and without a record no child has
  // run.
  EXPECT_FALSE(fs::exists(Work()));
  EXPECT_FALSE(fs::exists(record_));
  WriteBytes(dir_.path() / "norvi_tools" / kDxCompilerFileName, "lib");
  EXPECT_EQ("no norvi_tools/shader_common.h: the norvi_tools folder that ships with the port is incomplete",
            MakeShaderPackage(Env(), progress).message);
}

TEST_F(ShaderPackage, AFailedInstallLeavesTheOldPackageWhole) {
  InstallOld();
  // The fake child lifts the soft limit before it writes its package; the
  // copy in this process then runs into it.
  signal(SIGXFSZ, SIG_IGN);
  // Writing past the limit raises SIGXFSZ, which would end this process. With the signal ignored
  // the write fails instead, giving the "File too large" in the expected message.
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // Only the soft limit drops, so the child may raise it again and this process can restore it.
  // The package's 224 bytes exceed 100, so its copy is cut off.
  small.rlim_cur = 100;
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
  Progress progress;
  const ShaderPackageResult r = MakeShaderPackage(Env(), progress);
  // Restored before the checks, so that neither they nor later tests run under the small limit.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, SIG_DFL);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ("cannot write " + (dir_.path() / kPackageFileName).string() + ": File too large", r.message);
  ExpectOldInstalled("install");
  EXPECT_FALSE(fs::exists(dir_.path() / "vulkan_spirv.bin.tmp"));
}

TEST_F(ShaderPackage, CancelEndsAChildThatIgnoresSigtermWithinTheGrace) {
  InstallOld();
  // The child hangs in the translation and ignores SIGTERM, so a polite request alone cannot end
  // it.
  setenv("MORVEX_FAKE", "translate_sleep,ignore_term", 1);
  Progress progress;
  std::thread canceller([&] {
    // Cancel once the translation child runs.
    for (int i = 0; i < 200; ++i) {
      float f = 0;
      // The third line announces the translation, after the dump's heading and its count. If it
      // does not come within about 10 s, the cancel is sent anyway.
      if (progress.Snapshot(f).size() >= 3) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    progress.cancel.store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  const ShaderPackageResult r = MakeShaderPackage(Env(), progress);
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined before the checks: the thread uses progress, and destroying a std::thread that was not
  // joined would end the program.
  canceller.join();
  EXPECT_EQ("Cancelled.", r.message);
  ExpectOldInstalled("cancel");
  EXPECT_TRUE(fs::is_directory(Work()));
  // Ended by SIGKILL after the 5 s grace, not waited for without bound.
  EXPECT_LT(took, std::chrono::seconds(30));
  // With no child left waitpid returns -1. A running child would give 0 and an unreaped one its
  // process id.
  EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG)) << "a child was left behind";
}

TEST(RunChild, ExitCodesSignalsTimeLimitAndStartFailure) {
  Progress progress;
  std::string error;
  // A normal end returns the exit code. Death by a signal and a failed start both return -1, and
  // only the error text tells them apart; the time limit returns -2. The messages name the program
  // without its folder.
  EXPECT_EQ(7, RunChild("/bin/sh", {"-c", "exit 7"}, 10, progress, std::nullopt, error));
  EXPECT_EQ("", error);
  EXPECT_EQ(-1, RunChild("/bin/sh", {"-c", "kill -9 $$"}, 10, progress, std::nullopt, error));
  EXPECT_EQ("", error);
  EXPECT_EQ(-2, RunChild("/bin/sh", {"-c", "sleep 30"}, 1, progress, std::nullopt, error));
  EXPECT_EQ("sh did not finish within 1 s", error);
  EXPECT_EQ(-1, RunChild("/nonexistent/tool", {}, 1, progress, std::nullopt, error));
  EXPECT_EQ("could not start tool", error);
}

TEST(RunChild, TheExtraVariableReplacesAnInheritedOneInTheChildOnly) {
  setenv("MORVEX_TEST_EXTRA", "inherited", 1);
  Progress progress;
  std::string error;
  // The argument after the script becomes $0, so the shell compares its HOME with this process's.
  // Exit code 0 needs both tests to hold: the variable was replaced, and the rest of the
  // environment was passed on.
  EXPECT_EQ(0, RunChild("/bin/sh", {"-c", "test \"$MORVEX_TEST_EXTRA\" = given && test \"$HOME\" = \"$0\"", getenv("HOME")},
                        10, progress, std::make_pair(std::string("MORVEX_TEST_EXTRA"), std::string("given")), error));
  EXPECT_STREQ("inherited", getenv("MORVEX_TEST_EXTRA"));
  unsetenv("MORVEX_TEST_EXTRA");
}

TEST(ToolFile, SearchOrder) {
  testing::TempDir dir;
  const fs::path exe = dir.path() / "bin";
  fs::create_directories(exe);
  // Neither place: the first, which does not exist.
  EXPECT_EQ(exe / "norvi_tools" / "libdxcompiler.so", ToolFile(exe, "libdxcompiler.so"));
  WriteBytes(dir.path() / "lib" / "libdxcompiler.so", "x");
  WriteBytes(dir.path() / "Resources" / "norvi_tools" / "shader_common.h", "x");
  WriteBytes(dir.path() / "Resources" / "norvi_tools" / "libdxcompiler.so", "x");
  // The library lies in both places and lib wins over Resources; the header is found in Resources
  // because it is nowhere else yet.
  EXPECT_EQ(dir.path() / "lib" / "libdxcompiler.so", ToolFile(exe, "libdxcompiler.so"));
  EXPECT_EQ(dir.path() / "Resources" / "norvi_tools" / "shader_common.h", ToolFile(exe, "shader_common.h"));
  std::string error;
  // The two files may come from different folders.
  EXPECT_TRUE(ToolsPresent(exe, error));
  // The folder beside the program comes before the others, so this copy now hides the one in
  // Resources.
  WriteBytes(exe / "norvi_tools" / "shader_common.h", "x");
  EXPECT_EQ(exe / "norvi_tools" / "shader_common.h", ToolFile(exe, "shader_common.h"));
}

TEST(ResetWorkFolder, AFolderThatCannotBeEmptiedFails) {
  std::string error;
  // Entries of /proc cannot be removed, not even by root.
  EXPECT_FALSE(ResetWorkFolder("/proc/self/fdinfo", error));
  // Only the prefix is compared, as the system's own error text follows it.
  EXPECT_EQ(0u, error.find("cannot empty the work folder /proc/self/fdinfo: ")) << error;
}

}  // namespace
}  // namespace morvex::launcher
