// Pellacor benchmark: translation time per corpus shader (translator plus
// both text passes) against the compile time of the same HLSL, and the
// translation time of one shader at two lengths (ten times apart).
//
// Goal: translation plus passes under 5 % of compile time, and
// linear in the shader's size (the time grows at most 1.1x as fast as the
// size). The compile stands in for the DirectX
// compiler with glslangValidator + spirv-val run as processes (the test
// stand-in of tools/xenos_asm/glslang); their start costs count as compile
// time. The DirectX compiler in-process will be faster: the ratio is then
// to be measured again with the compiler stand-in of platform/dxcompiler.
//
// scripts/bench.sh runs it; alone: bench_pellacor [google benchmark flags].
// After the Google Benchmark runs it prints the summary table and the goal
// lines.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_goal.h"
#include "glslang_compile.h"
#include "pellacor/shader_recompiler.h"
#include "xenos_asm/corpus.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string& Header() { return pellacor_glslang::CommonHeader(); }

struct Shader {
  std::string name;
  bool pixel;
  std::vector<uint8_t> bytes;
};

std::vector<Shader> Shaders() {
  std::vector<Shader> s;
  for (const auto& c : xenos_asm::Corpus()) s.push_back({c.name, c.desc.pixel, xenos_asm::Assemble(c.desc).bytes});
  return s;
}

std::string Translate(const std::vector<uint8_t>& bytes) {
  pellacor::ShaderRecompiler t;
  if (!t.recompile(bytes.data(), bytes.size(), Header())) {
    std::printf("translation failed: %s\n", t.error().c_str());
    std::exit(1);
  }
  return std::move(t.out);
}

void BM_Translate(benchmark::State& state, std::vector<uint8_t> bytes) {
  for (auto _ : state) benchmark::DoNotOptimize(Translate(bytes));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

// Median seconds of `runs` calls of f.
template <typename F>
double Median(int runs, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    t.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

double CompileSeconds(const std::string& hlsl, bool pixel, const std::string& name) {
  const std::string folder = (std::filesystem::temp_directory_path() / "bench_pellacor").string();
  bool ok = true;
  const double s = Median(3, [&] {
    const pellacor_glslang::CompileResult r = pellacor_glslang::CompileHlsl(hlsl, pixel, name, folder);
    ok = ok && r.compiled && r.validated;
  });
  return ok ? s : -s;
}

void Summary() {
  std::printf("\nPellacor translation against compile (median of runs):\n");
  std::printf("%-20s %12s %12s %8s\n", "shader", "translate us", "compile ms", "ratio");
  double translateTotal = 0, compileTotal = 0;
  for (const Shader& s : Shaders()) {
    const double translate = Median(51, [&] { benchmark::DoNotOptimize(Translate(s.bytes)); });
    const std::string hlsl = Translate(s.bytes);
    const double compile = CompileSeconds(hlsl, s.pixel, s.name);
    if (compile < 0) std::printf("%-20s compile failed\n", s.name.c_str());
    translateTotal += translate;
    compileTotal += std::abs(compile);
    std::printf("%-20s %12.1f %12.2f %7.3f%%\n", s.name.c_str(), translate * 1e6, std::abs(compile) * 1e3,
                100.0 * translate / std::abs(compile));
  }
  const auto shortShader = xenos_asm::Assemble(xenos_asm::LongVertexShader(20)).bytes;
  const auto longShader = xenos_asm::Assemble(xenos_asm::LongVertexShader(200)).bytes;
  const double shortTime = Median(51, [&] { benchmark::DoNotOptimize(Translate(shortShader)); });
  const double longTime = Median(21, [&] { benchmark::DoNotOptimize(Translate(longShader)); });
  std::printf("linearity: %zu-byte shader %.1f us, %zu-byte shader %.1f us: %.2fx the time for %.2fx the size\n",
              shortShader.size(), shortTime * 1e6, longShader.size(), longTime * 1e6, longTime / shortTime,
              double(longShader.size()) / double(shortShader.size()));
  std::printf("translation/compile: %.3f%%\n", 100.0 * translateTotal / compileTotal);
  morvex::bench::PrintRatio("translate_vs_compile", translateTotal / compileTotal, "<", 0.05);
  morvex::bench::PrintRatio("translate_time_growth_vs_size_growth",
                            (longTime / shortTime) / (double(longShader.size()) / double(shortShader.size())), "<=", 1.1);
}

}  // namespace

int main(int argc, char** argv) {
  // The translator's diagnostics (one corpus shader has a bound-input
  // overflow on purpose) would print once per iteration.
  if (std::freopen("/dev/null", "w", stderr) == nullptr) return 1;
  for (const Shader& s : Shaders()) benchmark::RegisterBenchmark(("translate/" + s.name).c_str(), BM_Translate, s.bytes);
  benchmark::RegisterBenchmark("translate/long_x20", BM_Translate, xenos_asm::Assemble(xenos_asm::LongVertexShader(20)).bytes);
  benchmark::RegisterBenchmark("translate/long_x200", BM_Translate, xenos_asm::Assemble(xenos_asm::LongVertexShader(200)).bytes);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Summary();
  return 0;
}
