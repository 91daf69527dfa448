// Runs the program with the test title as a child from a folder of its own
// and looks at the mode the title loads from "media/module": the runtime
// opens the mode's library from that folder, and with the renderer off the
// title's call of a bridged function runs the mode's own generated code
// (the title reports what the mode's call trace shows). Needs a display.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "program_fixture.h"
#include "xenos_asm/corpus.h"

namespace {

namespace fs = std::filesystem;
using program_fixture::ReadFile;

class ModeLoadRun : public program_fixture::ProgramFolder {
 protected:
  ModeLoadRun() : ProgramFolder("morvex_mode_run") {}

  void SetUp() override {
    ProgramFolder::SetUp();
    CopyAssets();
  }

  // The mode libraries when asked; the program and the runtime library are
  // there from SetUp.
  void CopyProgram(bool with_modes) {
    if (!with_modes) return;
    CopyModeLibraries();
  }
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
  EXPECT_EQ(std::string::npos, log.find("test title: mode call went to the system")) << log;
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
  // One file per distinct shader, the whole corpus (ps_literals with its
  // literal values included).
  EXPECT_EQ(files.size(), contents.size());
  EXPECT_EQ(corpus.size(), files.size()) << log;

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
