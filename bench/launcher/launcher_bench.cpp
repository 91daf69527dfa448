// Start-up with a source (the launcher imports, prepares the shaders and
// plays) against the same work done directly in this run: ExtractGame, the
// dump and translate tool runs, then a plain start. Both end at the test
// title's "test title: frame 1" line. Goal: under 0.5 s apart.
//   launcher_bench [--runs=3]   (needs a display: run under Xvfb)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_goal.h"
#include "launcher/import/game_import.h"
#include "launcher/shader_package.h"
#include "launcher/shader_stamp.h"
#include "spawn_pipe.h"

// Times the start from a source image through the launcher and the same steps made one by one,
// then prints the difference of the two medians. main alternates the two sides, gives each a fresh
// program folder from ProgramFolder and stops at the first failure. RunUntil starts the program
// and follows its output, either up to the first-frame line or to the end of a tool run. The
// direct steps must keep their order, since each works on what the earlier ones left in the
// folder.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs the program until its output holds `until` (then kills it) or it
// ends; answers false when the line never came.
bool RunUntil(const fs::path& exe, const std::vector<std::string>& args, const std::string& until,
              const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> all = {exe.string()};
  all.insert(all.end(), args.begin(), args.end());
  morvex::testing::PipedChild child;
  if (!morvex::testing::SpawnWithPipe(all, extra_env, exe.parent_path(), true, child)) return false;
  std::string text;
  // An empty `until` counts as seen from the start: the program is not killed, and the call
  // answers true once its output ends.
  bool seen = until.empty();
  char buf[8192];
  for (;;) {
    // Searches all the text so far, not just the last read, so a line split over two reads is
    // still found.
    if (!seen && text.find(until) != std::string::npos) {
      seen = true;
      // The loop goes on reading until the pipe closes; `seen` keeps it from killing twice.
      kill(child.pid, SIGKILL);
    }
    const ssize_t n = read(child.out, buf, sizeof(buf));
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  morvex::testing::DrainAndWait(child, text);
  return seen;
}

// A folder of its own with the program, its runtime and its tools.
fs::path ProgramFolder(const fs::path& root) {
  // A new folder per run means that files an earlier run left beside its program are not found by
  // the next one.
  const fs::path bin = fs::path(MORVEX_PROGRAM_PATH).parent_path();
  fs::create_directories(root);
  for (const auto& e : fs::directory_iterator(bin)) {
    const std::string name = e.path().filename().string();
    if (name == "morvex_recomp" || name.rfind("librexruntime", 0) == 0) {
      // A library link is copied as a link, not as a second copy of the file it points to.
      fs::copy(e.path(), root / name, fs::copy_options::copy_symlinks);
    }
  }
  fs::copy(bin / "norvi_tools", root / "norvi_tools", fs::copy_options::recursive);
  return root / "morvex_recomp";
}

// Takes the upper of the two middle values for an even count, unlike the Median in bench_goal.h:
// 1, 2, 3, 4 gives 3, not 2.5.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    // atoi gives 0 for text that is no number, so --runs=0 and --runs=x both mean one run.
    if (std::strncmp(argv[i], "--runs=", 7) == 0) runs = std::max(1, std::atoi(argv[i] + 7));
  }
  if (std::getenv("DISPLAY") == nullptr) {
    std::printf("launcher_bench: no DISPLAY; run it under Xvfb\n");
    return 1;
  }
  char templ[] = "/tmp/morvex_launcher_bench_XXXXXX";
  if (mkdtemp(templ) == nullptr) return 1;
  const fs::path dir = templ;
  // The colon at the end keeps "frame 1" from matching frame 10 and later.
  const std::string frame = "DbgPrint: test title: frame 1:";
  std::vector<double> launcher, direct;
  bool ok = true;
  for (int run = 0; run < runs && ok; ++run) {
    // Through the launcher.
    {
      // The copy is made before the clock starts, here and on the direct side.
      const fs::path exe = ProgramFolder(dir / ("launcher" + std::to_string(run)));
      const auto start = Clock::now();
      ok = RunUntil(exe, {"--game_data_root=" + (exe.parent_path() / "game").string(),
                          "--morvex_setup_source=" + std::string(MORVEX_TITLE_ISO)},
                    frame);
      launcher.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    // The same steps, directly.
    {
      const fs::path exe = ProgramFolder(dir / ("direct" + std::to_string(run)));
      const fs::path game = exe.parent_path() / "game";
      const fs::path work = exe.parent_path() / "work";
      const auto start = Clock::now();
      morvex::launcher::Progress progress;
      // From here each step runs only if all before it succeeded; the rest are skipped by the &&.
      ok = ok && morvex::launcher::ExtractGame(MORVEX_TITLE_ISO, game, exe.parent_path() / "dlc", progress).status == 0;
      // No line to wait for: the dump run has to finish, because the translate run reads its
      // folder.
      ok = ok && RunUntil(exe, {"--game_data_root=" + game.string(), "--morvex_norvi_dump_shaders=" + (work / "dump").string(),
                                "--morvex_renderer=default"}, "");
      ok = ok && RunUntil(exe,
                          {"--game_data_root=" + game.string(), "--morvex_norvi_translate=" + (work / "dump").string(),
                           "--morvex_norvi_translate_out=" + (work / "cache.cpp").string(),
                           "--morvex_norvi_translate_common=" + (exe.parent_path() / "norvi_tools/shader_common.h").string(),
                           "--morvex_norvi_dxcompiler=" + (exe.parent_path() / "norvi_tools/libdxcompiler.so").string(),
                           "--morvex_renderer=default"},
                          "", {"PELLACOR_SPIRV_PACKAGE=" + (exe.parent_path() / "vulkan_spirv.bin").string()});
      std::string error;
      ok = ok && morvex::launcher::WritePackageStamp(exe.parent_path(), error);
      // Only this last start waits for the frame line, the same end point as on the launcher side.
      ok = ok && RunUntil(exe, {"--game_data_root=" + game.string()}, frame);
      direct.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  // A failed run's time is in the lists too, but returning here keeps it out of the medians.
  if (!ok) {
    std::printf("launcher_bench: a run did not reach \"%s\"\n", frame.c_str());
    return 1;
  }
  std::printf("start-up source to frame 1: median %.3f s; ExtractGame + dump + translate + plain start: median %.3f s\n",
              Median(launcher), Median(direct));
  // Medians of 4.2 s and 3.9 s print 0.3, within the goal; a negative value means the launcher was
  // faster.
  morvex::bench::PrintGoal("launcher start-up source minus the direct steps", Median(launcher) - Median(direct), "s",
                           "<", 0.5);
  return 0;
}
