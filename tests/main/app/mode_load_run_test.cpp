// Runs the program with the test title as a child from a folder of its own
// and looks at the mode the title loads from "media/module": the runtime
// opens the mode's library from that folder, and with the renderer off the
// title's call of a bridged function runs the mode's own generated code
// (the title reports what the mode's call trace shows). Needs a display.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "xenos_asm/corpus.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

class ModeLoadRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / "morvex_mode_run" /
           (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::copy(MORVEX_ASSETS_PATH, dir_ / "assets", fs::copy_options::recursive);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The program and the runtime library, and the mode libraries when asked.
  void CopyProgram(bool with_modes) {
    const fs::path program(MORVEX_PROGRAM_PATH);
    for (const auto& entry : fs::directory_iterator(program.parent_path())) {
      const std::string name = entry.path().filename().string();
      const bool mode = name.rfind("libmorvex_", 0) == 0 && entry.path().extension() == ".so";
      if (name == program.filename().string() || name.rfind("librexruntime", 0) == 0 ||
          (with_modes && mode)) {
        fs::copy(entry.path(), dir_ / name, fs::copy_options::copy_symlinks);
      }
    }
  }

  int Run(const std::vector<std::string>& args) {
    std::vector<std::string> all = {(dir_ / "morvex_recomp").string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string log = (dir_ / "run.log").string();
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    pid_t pid = 0;
    EXPECT_EQ(0, posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ));
    posix_spawn_file_actions_destroy(&fa);
    // A program that never ends is a failure, not a hung test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    for (;;) {
      if (waitpid(pid, &status, WNOHANG) == pid) break;
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the program did not end; log:\n" << Log();
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string Log() { return ReadFile(dir_ / "run.log"); }

  static std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
};

TEST_F(ModeLoadRun, TheModeLibraryBesideTheProgramIsLoadedAndItsOwnCodeRuns) {
  CopyProgram(true);
  EXPECT_EQ(0, Run({"--morvex_renderer=default", "--morvex_input_script=1500:b", "--log_level=debug"}));
  const std::string log = Log();
  EXPECT_NE(std::string::npos,
            log.find("Loaded module media/module/vesk_normal.xex from libmorvex_vesk_normal.so"))
      << log;
  EXPECT_NE(std::string::npos, log.find("(service trap) test title: mode code ran")) << log;
  EXPECT_LT(log.find("Loaded module media/module/vesk_normal.xex"),
            log.find("(service trap) test title: mode code ran"))
      << log;
  EXPECT_NE(std::string::npos, log.find("Title screen: exit requested (B)")) << log;
}

TEST_F(ModeLoadRun, WithoutTheModeLibraryTheLoadFailsAndTheTitleRunsOn) {
  CopyProgram(false);
  EXPECT_EQ(0, Run({"--morvex_renderer=default", "--morvex_input_script=1500:b", "--log_level=debug"}));
  const std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("LoadUserModule: media/module/vesk_normal.xex: ")) << log;
  EXPECT_EQ(std::string::npos, log.find("Loaded module media/module/vesk_normal.xex")) << log;
  EXPECT_EQ(std::string::npos, log.find("test title: mode code ran")) << log;
  EXPECT_NE(std::string::npos, log.find("Title screen: exit requested (B)")) << log;
}

// The dump run scans the default image and, loading each mode through the
// kernel, the mode images: the test title's shaders are the corpus.
TEST_F(ModeLoadRun, TheShaderDumpRunWritesEachTitleShaderOnceWithAManifest) {
  CopyProgram(true);
  const fs::path dump = dir_ / "dump";
  EXPECT_EQ(0, Run({"--morvex_norvi_dump_shaders=" + dump.string()}));
  const std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("Title screen: exit requested (shader dump done)")) << log;
  EXPECT_EQ(std::string::npos, log.find("Shader dump FAILED")) << log;

  std::set<std::string> corpus;
  for (const auto& shader : xenos_asm::Corpus()) {
    const xenos_asm::Assembled a = xenos_asm::Assemble(shader.desc);
    corpus.insert(std::string(a.bytes.begin(), a.bytes.end()));
  }
  std::set<std::string> files, contents;
  for (const auto& entry : fs::directory_iterator(dump)) {
    const std::string name = entry.path().filename().string();
    if (name == "manifest.csv") continue;
    files.insert(name.substr(0, name.size() - 4));
    const std::string bytes = ReadFile(entry.path());
    EXPECT_EQ(1u, corpus.count(bytes)) << name << " is no corpus shader";
    contents.insert(bytes);
  }
  // One file per distinct shader; the corpus less the one container the
  // dump's checks reject (ps_literals, see the log's "rejected" note).
  EXPECT_EQ(files.size(), contents.size());
  EXPECT_EQ(corpus.size() - 1, files.size()) << log;

  std::istringstream manifest(ReadFile(dump / "manifest.csv"));
  std::string line;
  std::getline(manifest, line);
  EXPECT_EQ("name,type,virtual_size,physical_size,source,asset\r", line);
  std::set<std::string> named, sources;
  while (std::getline(manifest, line)) {
    named.insert(line.substr(0, line.find(',')));
    const size_t source_at = line.find(',', line.find(',', line.find(',', line.find(',') + 1) + 1) + 1) + 1;
    sources.insert(line.substr(source_at, line.find(',', source_at) - source_at));
  }
  EXPECT_EQ(files, named);
  // Every mode was loaded and scanned.
  for (const char* mode : {"vesk_normal", "vesk_abnormal", "mirt_normal", "mirt_abnormal", "dulan_normal",
                           "dulan_abnormal", "tamsel_normal", "tamsel_abnormal"}) {
    EXPECT_EQ(1u, sources.count(std::string(mode) + "_image.bin")) << mode;
  }
  EXPECT_EQ(1u, sources.count("default_image.bin"));
}

}  // namespace
