// Corpus build time, the compiler's share of it, the builder's speed-up on
// several worker threads (and the one-thread output stage that bounds it),
// and the size of the shader table's compressed blob (SMOL-V then zstd)
// against zstd alone. Goal: SMOL-V then zstd at most 0.7x zstd alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench_goal.h"
#include "pellacor/shader_recompiler.h"
#include "shader_package/dxc_compiler.h"
#include "shader_package/shader_cache_builder.h"
#include "shader_package/shader_table.h"
#include "shader_package/spirv_package.h"
#include "smolv/smolv.h"
#include "xenos_asm/corpus.h"

namespace {

namespace fs = std::filesystem;

const bool g_env = [] { return setenv("MORVEX_NORVI_DXCOMPILER", MORVEX_BENCH_DXCOMPILER, 1) == 0; }();

std::string Include() {
  std::ifstream in(MORVEX_BENCH_COMMON_HEADER, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The corpus plus long vertex shaders of a few sizes, as containers.
std::vector<std::vector<uint8_t>> Containers() {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& c : xenos_asm::Corpus()) out.push_back(xenos_asm::Assemble(c.desc).bytes);
  for (unsigned repeat = 1; repeat <= 24; ++repeat) out.push_back(xenos_asm::Assemble(xenos_asm::LongVertexShader(repeat)).bytes);
  return out;
}

// Plain SPIR-V of every container the compiler takes.
std::vector<std::vector<uint8_t>> CompiledModules() {
  std::string include = Include();
  morvex::shader_package::DxcCompiler compiler;
  std::vector<std::vector<uint8_t>> out;
  for (const auto& c : Containers()) {
    pellacor::ShaderRecompiler r;
    if (!r.recompile(c.data(), c.size(), include)) continue;
    auto blob = compiler.compile(r.out, r.isPixelShader, false, true, false);
    if (!blob) continue;
    const auto* p = static_cast<const uint8_t*>(blob->GetBufferPointer());
    out.emplace_back(p, p + blob->GetBufferSize());
  }
  return out;
}

size_t ZstdSize(const std::vector<uint8_t>& blob) {
  std::vector<uint8_t> frame(ZSTD_compressBound(blob.size()));
  return ZSTD_compress(frame.data(), frame.size(), blob.data(), blob.size(), ZSTD_maxCLevel());
}

// Translate and compile every shader once per iteration; the compiler's
// share of the time is reported as a counter.
void BM_CorpusTranslateAndCompile(benchmark::State& state) {
  std::string include = Include();
  auto containers = Containers();
  morvex::shader_package::DxcCompiler compiler;
  double compile_seconds = 0, total_seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (const auto& c : containers) {
      pellacor::ShaderRecompiler r;
      if (!r.recompile(c.data(), c.size(), include)) continue;
      auto before = std::chrono::steady_clock::now();
      auto blob = compiler.compile(r.out, r.isPixelShader, false, true, false);
      compile_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
      std::vector<uint8_t> encoded;
      if (blob) smolv::Encode(blob->GetBufferPointer(), blob->GetBufferSize(), encoded, smolv::kEncodeFlagStripDebugInfo);
      benchmark::DoNotOptimize(encoded.data());
    }
    total_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["shaders"] = static_cast<double>(containers.size());
  state.counters["compiler_share"] = total_seconds > 0 ? compile_seconds / total_seconds : 0;
}
BENCHMARK(BM_CorpusTranslateAndCompile)->Unit(benchmark::kMillisecond);

// The whole tool over a dump folder, outputs included; the argument is the
// number of worker threads (0: one per core).
void BM_BuilderRun(benchmark::State& state) {
  morvex::shader_package::SetWorkerThreads(static_cast<unsigned>(state.range(0)));
  fs::path root = fs::temp_directory_path() / "morvex_builder_bench";
  fs::remove_all(root);
  fs::create_directories(root / "dump");
  auto containers = Containers();
  size_t used = 0;
  for (size_t i = 0; i < containers.size(); ++i) {
    std::ofstream(root / "dump" / (std::to_string(i) + ".bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(containers[i].data()), containers[i].size());
    ++used;
  }
  std::string header = MORVEX_BENCH_COMMON_HEADER, dump = (root / "dump").string(), out = (root / "t.cpp").string();
  std::string program = "bench";
  setenv("PELLACOR_SPIRV_PACKAGE", (root / "vulkan_spirv.bin").c_str(), 1);
  std::vector<char*> argv = {program.data(), dump.data(), out.data(), header.data(), nullptr};
  int status = 0;
  // The builder's progress lines would drown the report.
  std::fflush(stdout);
  int saved = dup(1), null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, 1);
  for (auto _ : state) status |= morvex_pellacor_main(4, argv.data());
  morvex::shader_package::SetWorkerThreads(0);
  std::fflush(stdout);
  if (saved >= 0) dup2(saved, 1);
  if (null >= 0) close(null);
  if (saved >= 0) close(saved);
  unsetenv("PELLACOR_SPIRV_PACKAGE");
  if (status != 0) state.SkipWithError("the builder failed");
  state.counters["shaders"] = static_cast<double>(used);
  fs::remove_all(root);
}
BENCHMARK(BM_BuilderRun)->Arg(1)->Arg(2)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// What follows the workers: the table source (one zstd frame, on the calling
// thread; it bounds BM_BuilderRun's speed-up) and the package (a frame per
// shader, made on the argument's number of threads, 0: one per core), both
// zstd at the maximum level.
void BM_BuilderOutputs(benchmark::State& state) {
  unsigned threads = static_cast<unsigned>(state.range(0));
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  auto modules = CompiledModules();
  morvex::shader_package::ShaderMap shaders;
  std::vector<morvex::shader_package::PackageSource> sources;
  uint64_t hash = 1;
  for (const auto& m : modules) {
    auto& shader = shaders[hash++];
    smolv::Encode(m.data(), m.size(), shader.spirv, smolv::kEncodeFlagStripDebugInfo);
  }
  for (const auto& [key, shader] : shaders) sources.push_back({key, shader.spirv});
  double table_seconds = 0, package_seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::string text, lines, error;
    if (!morvex::shader_package::BuildShaderTableSource(shaders, text, lines, error)) state.SkipWithError("table");
    auto middle = std::chrono::steady_clock::now();
    uint32_t written = 0;
    auto package = morvex::shader_package::BuildSpirvPackage(sources, lines, written, threads);
    benchmark::DoNotOptimize(package.data());
    table_seconds += std::chrono::duration<double>(middle - start).count();
    package_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - middle).count();
  }
  state.counters["shaders"] = static_cast<double>(modules.size());
  state.counters["table_ms"] = 1000 * table_seconds / static_cast<double>(state.iterations());
  state.counters["package_ms"] = 1000 * package_seconds / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BuilderOutputs)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The table's blob: SMOL-V encodings back to back, zstd at the maximum level,
// against zstd of the same modules' plain SPIR-V.
void BM_TableBlobSize(benchmark::State& state) {
  auto modules = CompiledModules();
  std::vector<uint8_t> plain, compact;
  for (const auto& m : modules) {
    plain.insert(plain.end(), m.begin(), m.end());
    smolv::Encode(m.data(), m.size(), compact, smolv::kEncodeFlagStripDebugInfo);
  }
  size_t smolv_zstd = 0, zstd_only = 0;
  for (auto _ : state) {
    smolv_zstd = ZstdSize(compact);
    zstd_only = ZstdSize(plain);
  }
  state.counters["modules"] = static_cast<double>(modules.size());
  state.counters["spirv_bytes"] = static_cast<double>(plain.size());
  state.counters["smolv_bytes"] = static_cast<double>(compact.size());
  state.counters["smolv_zstd_bytes"] = static_cast<double>(smolv_zstd);
  state.counters["zstd_bytes"] = static_cast<double>(zstd_only);
  state.counters["smolv_zstd_vs_zstd"] = zstd_only ? static_cast<double>(smolv_zstd) / zstd_only : 0;
}
BENCHMARK(BM_TableBlobSize)->Unit(benchmark::kMillisecond)->Iterations(1);

// The codec alone.
void BM_SmolvEncodeDecode(benchmark::State& state) {
  auto modules = CompiledModules();
  size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& m : modules) {
      std::vector<uint8_t> e;
      smolv::Encode(m.data(), m.size(), e);
      std::vector<uint8_t> d(smolv::GetDecodedBufferSize(e.data(), e.size()));
      smolv::Decode(e.data(), e.size(), d.data(), d.size());
      bytes += m.size();
      benchmark::DoNotOptimize(d.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_SmolvEncodeDecode);

}  // namespace

int main(int argc, char** argv) {
  morvex::bench::GoalReporter runs;
  if (!morvex::bench::RunBenchmarks(argc, argv, runs)) return 1;
  const char* blob = "BM_TableBlobSize/iterations:1";
  if (runs.Has(blob) && runs.Counter(blob, "zstd_bytes") > 0) {
    morvex::bench::PrintRatio("table_blob_smolv_zstd_vs_zstd", runs.Counter(blob, "smolv_zstd_vs_zstd"), "<=", 0.7);
  }
  return 0;
}
