// Import speed and memory, each as a ratio within one run on the same bytes:
//   disc image import vs `cp -r` of the extracted tree (goal >= 0.9),
//   console install verification vs `openssl dgst -sha1` of its part files
//   (goal >= 0.9), peak memory of an import of 4 GiB vs 1 GiB (flat: at
//   most 1.1x; with --memory). Each time is the median of three runs.
// The images are generated into --bench_dir (default /tmp) and removed.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "bench_goal.h"
#include "fixtures/builders.h"
#include "launcher/import/console_install.h"
#include "launcher/import/game_import.h"
#include "launcher/import/sha1.h"

namespace {
using namespace morvex::launcher;
using testing::XNode;
namespace fs = std::filesystem;

// Measures our disc image import and install check against cp and openssl on one generated image,
// and on request the peak memory of imports at two sizes. main fills these globals from the
// command line and makes a private work folder before any benchmark runs. The benchmarks get their
// images from Data, which builds each size on first use, and leave their results in g_seconds and
// g_rss_mib. main turns those into the ratio lines once the runs are done. Started with
// --run_import, the same program is the child process whose memory is measured.
uint64_t g_size_mib = 1024;
bool g_memory = false;
fs::path g_dir;
std::map<std::string, std::vector<double>> g_seconds;  // every run's seconds per measurement
std::map<std::string, double> g_rss_mib;               // peak memory per image size

std::string Quote(const fs::path& p) {
  std::string quoted(1, '\'');
  quoted.append(p.string()).push_back('\'');
  return quoted;
}

// Waits for the shell to finish, so a timed command's cost includes starting the shell. A non-zero
// status ends the whole program, since a ratio against a failed command would mean nothing.
void Run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

// A game-like tree of about `bytes`: a few large files, many small ones.
std::vector<XNode> GameTree(uint64_t bytes) {
  // Each folder starts one size further along, and 24 files take each size four times, about 196
  // MiB in all. A 1024 MiB tree therefore has six folders, the last one cut short.
  static const uint64_t kSizes[] = {4096, 100 * 1024, 1 << 20, 8 << 20, 40 << 20, 3000};
  std::vector<XNode> root = {XNode::Big("default.xex", 2 << 20, 1)};
  uint64_t total = 2 << 20;
  std::vector<XNode> media;
  for (int folder = 0; total < bytes; ++folder) {
    std::vector<XNode> files;
    for (int i = 0; i < 24 && total < bytes; ++i) {
      // Cut to what is left, so the sizes add up to exactly `bytes` when that is at least the 2
      // MiB of default.xex.
      const uint64_t size = std::min(kSizes[(folder + i) % 6], bytes - total);
      // The last argument differs for every file: i stays under 24, so folder 0 gives 2 to 25 and
      // folder 1 gives 102 to 125, while default.xex has 1.
      files.push_back(XNode::Big("file" + std::to_string(i) + ".bin", size, folder * 100 + i + 2));
      total += size;
    }
    media.push_back(XNode::Dir("dir" + std::to_string(folder), std::move(files)));
  }
  root.push_back(XNode::Dir("media", std::move(media)));
  return root;
}

// What Data builds for one image size; `install` stays empty unless the call that built it asked
// for one.
struct Fixture {
  fs::path iso;
  fs::path tree;  // the extracted tree, for cp
  testing::GodInstall install;
};

// Builds the data for a size once and hands out the same entry afterwards. An empty `iso` marks an
// entry not built yet, so `with_install` counts only on the first call for a size. The reference
// stays valid as sizes are added, because a std::map does not move its elements.
const Fixture& Data(uint64_t mib, bool with_install) {
  static std::map<uint64_t, Fixture> fixtures;
  Fixture& f = fixtures[mib];
  if (f.iso.empty()) {
    const fs::path dir = g_dir / ("size_" + std::to_string(mib));
    fs::create_directories(dir);
    std::fprintf(stderr, "generating a %llu MiB image in %s ...\n",
                 static_cast<unsigned long long>(mib), dir.c_str());
    const auto image = testing::BuildXdvdfs(GameTree(mib << 20), 0xFDA0000);
    f.iso = dir / "game.iso";
    image.layout.WriteFile(f.iso);
    f.tree = dir / "tree";
    Progress progress;
    ExtractGame(f.iso, f.tree, dir / "dlc", progress);
    if (with_install) f.install = testing::BuildGod(image.layout, dir / "install", "HEADER");
    // Flushes the new image to disk now, so that its write-back does not run on into the first
    // timed measurement.
    Run("sync");
  }
  return f;
}

double Seconds(const std::chrono::steady_clock::time_point& start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Passes the time to the library, which does not measure by itself under UseManualTime, and keeps
// it for Ratio. With one iteration and three repetitions, each name collects three values.
// SetBytesProcessed overwrites, hence the sum with the earlier count.
void Record(benchmark::State& state, const std::string& name, double seconds, uint64_t bytes) {
  state.SetIterationTime(seconds);
  g_seconds[name].push_back(seconds);
  state.SetBytesProcessed(state.bytes_processed() + static_cast<int64_t>(bytes));
}

void BM_ImportDiscImage(benchmark::State& state) {
  const Fixture& f = Data(g_size_mib, true);
  const fs::path out = g_dir / "out_import";
  for (auto _ : state) {
    // Clearing the old output and syncing come before the clock starts, so neither is charged to
    // the import. BM_CpTree does the same, which keeps the two comparable.
    fs::remove_all(out);
    Run("sync");
    Progress progress;
    const auto start = std::chrono::steady_clock::now();
    const ExtractResult r = ExtractGame(f.iso, out, g_dir / "out_dlc", progress);
    Record(state, "import", Seconds(start), g_size_mib << 20);
    if (r.status != 0) state.SkipWithError(r.message.c_str());
  }
}

void BM_CpTree(benchmark::State& state) {
  const Fixture& f = Data(g_size_mib, true);
  const fs::path out = g_dir / "out_cp";
  for (auto _ : state) {
    // Needed for more than disk space: cp -r into an existing folder would put the tree inside it,
    // as out_cp/tree.
    fs::remove_all(out);
    Run("sync");
    const auto start = std::chrono::steady_clock::now();
    Run("cp -r " + Quote(f.tree) + " " + Quote(out));
    Record(state, "cp", Seconds(start), g_size_mib << 20);
  }
}

void BM_VerifyInstall(benchmark::State& state) {
  const Fixture& f = Data(g_size_mib, true);
  for (auto _ : state) {
    Progress progress;
    const auto start = std::chrono::steady_clock::now();
    // Opening the install is part of the timed work, together with the check of its contents.
    GodOpenResult opened = OpenGodDisc(f.install.header, progress);
    const std::vector<std::string> problems = opened.disc->Verify(progress);
    Record(state, "verify", Seconds(start), g_size_mib << 20);
    if (!problems.empty()) state.SkipWithError(problems[0].c_str());
  }
}

void BM_OpensslDgst(benchmark::State& state) {
  const Fixture& f = Data(g_size_mib, true);
  // One openssl process hashes all parts in turn; the command is built once, outside the timing.
  std::string command = "openssl dgst -sha1";
  for (const fs::path& part : f.install.parts) {
    command.push_back(' ');
    command += Quote(part);
  }
  command += " > /dev/null";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Run(command);
    Record(state, "openssl", Seconds(start), g_size_mib << 20);
  }
}

// Peak resident memory of one import, run in a fresh process of this
// program so that nothing of the benchmark's own is counted.
void BM_ImportPeakMemory(benchmark::State& state) {
  const uint64_t mib = static_cast<uint64_t>(state.range(0));
  const Fixture& f = Data(mib, false);
  const fs::path out = g_dir / "out_memory";
  for (auto _ : state) {
    fs::remove_all(out);
    const auto start = std::chrono::steady_clock::now();
    // The strings are made before the fork, so the child has nothing to do but exec.
    const std::string iso = f.iso.string();
    const std::string game = out.string();
    const std::string dlc = (g_dir / "out_dlc").string();
    const pid_t child = fork();
    if (child == 0) {
      // These arguments make argc 5 with --run_import second, the form main tests for first.
      execl("/proc/self/exe", "morvex_import_bench", "--run_import", iso.c_str(), game.c_str(),
            dlc.c_str(), static_cast<char*>(nullptr));
      // Reached only when the exec failed. _exit skips the exit handlers and stdio buffers
      // inherited from the parent, and 127 is reported as a failed import below.
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    // wait4 gives the usage of this one child; RUSAGE_CHILDREN would give the largest of all
    // children so far, cp and openssl included.
    wait4(child, &status, 0, &usage);
    state.SetIterationTime(Seconds(start));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("import failed");
    // Linux reports ru_maxrss in KiB, so 51200 becomes 50 MiB.
    const double rss_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.counters["peak_rss_mib"] = rss_mib;
    g_rss_mib[std::to_string(mib)] = rss_mib;
  }
}

// Must run after the options are read, since g_memory decides whether the memory benchmark exists.
// That one runs once per size; its argument is the image size in MiB.
void Register() {
  benchmark::RegisterBenchmark("ImportDiscImage", BM_ImportDiscImage)
      ->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("CpExtractedTree", BM_CpTree)
      ->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("VerifyConsoleInstall", BM_VerifyInstall)
      ->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("OpensslDgstSha1", BM_OpensslDgst)
      ->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
  if (g_memory) {
    benchmark::RegisterBenchmark("ImportPeakMemory", BM_ImportPeakMemory)
        ->Arg(1024)->Arg(4096)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  }
}

// The tool's median time over ours: above 1 is faster than the tool.
void Ratio(const char* name, const char* ours, const char* theirs) {
  // Looking up a name that never ran creates an empty list, so a benchmark left out by the filter
  // ends here without a line.
  if (g_seconds[ours].empty() || g_seconds[theirs].empty()) return;
  // With a median of 10 s for the tool and 8 s for ours this prints 1.25.
  morvex::bench::PrintRatio(name, morvex::bench::Median(g_seconds[theirs]) / morvex::bench::Median(g_seconds[ours]), ">=",
                            0.9);
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before everything else, so the child only imports: it makes no work folder and starts no
  // benchmark.
  if (argc == 5 && std::strcmp(argv[1], "--run_import") == 0) {
    Progress progress;
    return ExtractGame(argv[2], argv[3], argv[4], progress).status;
  }
  std::string dir = "/tmp";
  // What is left for the library once our own options are taken out. The loop starts at 0 to keep
  // the program name in front.
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--size_mib=", 0) == 0) {
      // The prefix is 11 characters long, so --size_mib=2048 leaves "2048".
      g_size_mib = std::stoull(arg.substr(11));
    } else if (arg == "--memory") {
      g_memory = true;
    } else if (arg.rfind("--bench_dir=", 0) == 0) {
      dir = arg.substr(12);
    } else {
      rest.push_back(argv[i]);
    }
  }
  char pattern[] = "morvex_import_bench_XXXXXX";
  g_dir = fs::path(dir) / pattern;
  // mkdtemp replaces the six X in place, so it needs a writable copy, and g_dir then takes the
  // name it made.
  std::string templ = g_dir.string();
  if (::mkdtemp(templ.data()) == nullptr) return 1;
  g_dir = templ;
  std::printf("sha1: %s\n", Sha1::CompressHardware() != nullptr ? "the CPU's SHA instructions"
                             : sha1_detail::CpuHasAvx2()       ? "eight AVX2 lanes for 4 KiB blocks"
                                                               : "portable");

  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  Register();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  Ratio("import_vs_cp_of_the_tree", "import", "cp");
  Ratio("install_verification_vs_openssl_dgst_sha1", "verify", "openssl");
  // A size that did not run reads as 0 here, which also keeps the division below from a zero.
  if (g_rss_mib["1024"] != 0 && g_rss_mib["4096"] != 0) {
    std::printf("peak memory: import of 1 GiB %.1f MiB, of 4 GiB %.1f MiB\n", g_rss_mib["1024"], g_rss_mib["4096"]);
    morvex::bench::PrintRatio("import_peak_memory_4gib_vs_1gib", g_rss_mib["4096"] / g_rss_mib["1024"], "<=", 1.1);
  }
  std::error_code ec;
  // The error_code form does not throw on a file system error, so a failed removal cannot spoil
  // results already printed.
  fs::remove_all(g_dir, ec);
  return 0;
}
