// The shader cache builder: scan, per-shader worker, outputs.
#include "shader_package/shader_cache_builder.h"

#include <xxhash.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <algorithm>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "pellacor/bool_spec.h"
#include "pellacor/pred_select.h"
#include "pellacor/shader_recompiler.h"
#include "shader_package/dxc_compiler.h"
#include "shader_package/recompiled_shader.h"
#include "shader_package/shader_table.h"
#include "shader_package/spirv_package.h"
#include "smolv/smolv.h"
#include "util/byte_order.h"

namespace morvex::shader_package {

// Turns dumped shader containers into a generated table source and, on request, a SPIR-V package.
// morvex_pellacor_main resets the process-wide state, reads the common header, then picks the
// folder or single-file path. The folder path scans files, keeps one entry per container hash, and
// lets worker threads translate, compile and encode each entry in place. Workers share the failure
// list, the counters and the Builder; translators and compilers are per thread. Outputs are
// written only after all workers have joined, and one reported failure ends the run before the
// table is written.
std::mutex g_failureMutex;
std::vector<ShaderFailure> g_failures;

namespace {

// Which shader (position in hash order) the calling worker is on, so that
// failures can be listed in that order whatever thread reported them.
thread_local size_t t_shaderIndex = 0;
std::vector<size_t> g_failureShaders;  // guarded by g_failureMutex, parallel to g_failures
// The value 0 stands for one thread per core; WorkerThreads resolves it anew at each call.
std::atomic<unsigned> g_workerThreads{0};

namespace fs = std::filesystem;

// These counters are raised by workers on any thread, printed by FolderMode after the join and set
// back to 0 at the start of each run.
std::atomic<uint64_t> g_overrideFallbacks{0};
std::atomic<uint64_t> g_killShaders{0};
std::atomic<uint64_t> g_depthShaders{0};

constexpr size_t kSmallestFile = 37;  // files of this size or less hold no container

// A variable that is set but empty counts as present here, unlike with EnvOrEmpty.
bool HasEnv(const char* name) { return std::getenv(name) != nullptr; }

// Unset and empty look the same to the caller, so an empty folder variable leaves its feature off.
std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Reads a file the override folder offers; empty when it is not a regular
// file or reads no bytes.
std::string ReadOverride(const fs::path& path) {
  // The error_code overload answers false on a missing path instead of throwing, so a shader
  // without a replacement file is the normal case.
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return {};
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool WriteText(const fs::path& path, std::string_view text, std::string& error) {
  return WriteWholeFile(path, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, error);
}

// One Builder is shared by all workers. The include text, dump folder and total are set before the
// threads start and only read afterwards, so only the progress counter needs the lock.
struct Builder {
  std::string include;
  std::optional<fs::path> dump_folder;
  std::mutex progress_mutex;  // one progress line at a time, in counter order
  uint64_t progress = 0;      // guarded by progress_mutex
  size_t total = 0;
};

// Both live as long as their thread. The translator is replaced for each shader, while the
// compiler is made on first use and kept for the thread's later shaders.
thread_local std::optional<pellacor::ShaderRecompiler> t_recompiler;
thread_local std::unique_ptr<DxcCompiler> t_dxcCompiler;

// The same name serves the dump and the override lookup, so a dumped file can be edited and
// offered back unrenamed. Without a stored name, a pixel shader with hash 0xFF becomes
// ps_00000000000000FF.
std::string ShaderName(uint64_t hash, const RecompiledShader& shader, bool pixel) {
  if (!shader.name.empty()) return shader.name;
  return fmt::format("{}_{:016X}", pixel ? "ps" : "vs", hash);
}

// Takes one shader through translation, flag checks, dump, compile and encoding. It writes only to
// its own map entry, so the entry needs no lock. A failure is reported and the other shaders still
// run; the early returns leave spirv empty, which the table shows as size 0.
void Worker(Builder& builder, uint64_t hash, RecompiledShader& shader) {
  // A fresh translator per shader: nothing carries over between shaders.
  t_recompiler.emplace();
  pellacor::ShaderRecompiler& recompiler = *t_recompiler;
  if (!recompiler.recompile(shader.container, shader.containerSize, builder.include)) {
    fmt::print(stderr, "Pellacor: shader 0x{:016X}: {}\n", hash, recompiler.error());
    ReportFailure(hash, "translation-failed");
    return;
  }
  // The results are copied out because the translator is destroyed when this thread starts its
  // next shader.
  shader.reservedWord = recompiler.reservedWord;
  shader.memoryFetchSlots = recompiler.memoryFetchSlots;
  shader.textureFetchConstants = recompiler.textureFetchConstants;
  shader.streamConstants = recompiler.streamConstants;
  shader.readFloatConstants = recompiler.readFloatConstants;
  shader.literals = recompiler.literals;
  shader.flags = recompiler.flags;
  const bool pixel = recompiler.isPixelShader;
  std::string& text = recompiler.out;
  // Checks the flags against the translator's own text, before an override can replace it. With
  // flags 3 and a text that has clip( but no SV_Depth, only the depth mismatch is reported. A
  // mismatch does not stop the compile, but the run still ends with status 2.
  if (pixel) {
    bool clip = text.find("clip(") != std::string::npos;
    bool depth = text.find("SV_Depth") != std::string::npos;
    if (clip != ((shader.flags & 1) != 0)) {
      ReportFailure(hash, "quelm_gpu_depth_only: the kill flag does not match the shader's clip()");
    }
    if (depth != ((shader.flags & 2) != 0)) {
      ReportFailure(hash, "quelm_gpu_depth_only: the depth flag does not match the shader's SV_Depth");
    }
    if (clip) g_killShaders.fetch_add(1);
    if (depth) g_depthShaders.fetch_add(1);
  }
  shader.vertexInputs.clear();
  for (const auto& v : recompiler.vertexInputs) {
    shader.vertexInputs.push_back({v.usage, v.usageIndex, v.slot, v.format, v.formatFlags, v.stride, v.offset});
  }

  // In a dump-only run only pixel shaders are dumped, and nothing is compiled, so the table rows
  // that follow carry no SPIR-V.
  const bool dump_only = HasEnv("QUELM_HLSL_DUMP_ONLY");
  const std::string name = ShaderName(hash, shader, pixel);
  if (builder.dump_folder && (!dump_only || pixel)) {
    // The added first line is an HLSL comment, so a dump still compiles when it is used as an
    // override.
    std::string dump = fmt::format("// {} shader  hash=0x{:016X}  specConstants=0x{:X}\n", pixel ? "pixel" : "vertex",
                                   hash, shader.reservedWord);
    dump += text;
    std::string error;
    if (!WriteText(*builder.dump_folder / (name + ".hlsl"), dump, error)) ReportFailure(hash, error);
  }
  if (dump_only) return;

  std::string set_aside;
  std::string override_folder = EnvOrEmpty("QUELM_HLSL_OVERRIDE");
  if (!override_folder.empty()) {
    std::string replacement = ReadOverride(fs::path(override_folder) / (name + ".hlsl"));
    if (!replacement.empty()) {
      // The translator's text is saved before it is overwritten, since text refers to the
      // translator's own string. A non-empty set_aside later tells that an override was in use.
      set_aside = std::move(text);
      text = std::move(replacement);
    }
  }
  if (!t_dxcCompiler) t_dxcCompiler = std::make_unique<DxcCompiler>();
  ComRef<IDxcBlob> result = t_dxcCompiler->compile(text, pixel, false, true, false);
  // A replacement that does not compile is not a failure by itself: the translator's text gets a
  // second try, and only if that fails too is the shader reported.
  if (!result && !set_aside.empty()) {
    text = std::move(set_aside);
    g_overrideFallbacks.fetch_add(1);
    result = t_dxcCompiler->compile(text, pixel, false, true, false);
  }
  if (!result) {
    ReportFailure(hash, "dxc-spirv-compile-failed");
    return;
  }
  shader.spirv.clear();
  // The encoder reads straight from the compiler's blob, so the blob may be released only after
  // this call.
  bool encoded = smolv::Encode(result->GetBufferPointer(), result->GetBufferSize(), shader.spirv,
                               smolv::kEncodeFlagStripDebugInfo, nullptr);
  result.reset();
  if (!encoded) {
    // Drops partly written output, because any bytes left here would pass for a compiled shader in
    // the table and the package.
    shader.spirv.clear();
    ReportFailure(hash, "smolv-encode-failed");
    return;
  }

  // This optional second compile uses whichever text compiled above, override or not. Files are
  // named by stage and hash, not by ShaderName. A failed compile leaves a .fail file and does not
  // fail the run; only a failed write is reported.
  std::string deko_folder = EnvOrEmpty("QUELM_DEKO3D_SPIRV_DIR");
  if (!deko_folder.empty()) {
    std::error_code ec;
    fs::create_directories(deko_folder, ec);
    std::string stem = fmt::format("{}_{:016X}", pixel ? "ps" : "vs", hash);
    ComRef<IDxcBlob> console = t_dxcCompiler->compile(text, pixel, false, true, true);
    std::string error;
    bool written = console ? WriteWholeFile(fs::path(deko_folder) / (stem + ".spv"),
                                            {static_cast<const uint8_t*>(console->GetBufferPointer()),
                                             console->GetBufferSize()},
                                            error)
                           : WriteText(fs::path(deko_folder) / (stem + ".fail"), "dxc", error);
    if (!written) ReportFailure(hash, error);
  }

  // Counting and printing under one lock keeps the lines in order. Shaders that returned early are
  // not counted, so the counter can end below the total. With 250 shaders, the tenth prints about
  // 4%.
  std::lock_guard lock(builder.progress_mutex);
  uint64_t n = ++builder.progress;
  if (n % 10 == 0 || n == builder.total - 1) {
    float percent = static_cast<float>(n) / static_cast<float>(builder.total) * 100.0f;
    fmt::print("Recompiling shaders... {}%\n", percent);
  }
}

// Threads for `jobs` pieces of work: as set, or one per core, never more
// than the pieces.
unsigned WorkerThreads(size_t jobs) {
  // With 0 set, 16 cores and 5 jobs this gives 5 threads; with no jobs it gives 1. The inner
  // maximum covers hardware_concurrency returning 0, which it may do when the count is unknown.
  unsigned threads = g_workerThreads.load();
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(threads, jobs)));
}

// Runs the worker over every shader, on several threads when there are
// several shaders; each thread keeps its own translator and compiler.
void RunWorkers(Builder& builder, ShaderMap& shaders) {
  // A flat list gives each shader an index in hash order, the one failures are sorted by. The
  // pointers stay valid because map nodes do not move and nothing is inserted while workers run.
  std::vector<std::pair<uint64_t, RecompiledShader*>> jobs;
  for (auto& [hash, shader] : shaders) jobs.emplace_back(hash, &shader);
  const unsigned threads = WorkerThreads(jobs.size());
  std::atomic<size_t> next{0};
  // The atomic counter hands each index to exactly one thread, and a thread stops once it draws an
  // index past the end. Threads that get quick shaders simply take more of them.
  auto drain = [&] {
    for (size_t i; (i = next.fetch_add(1)) < jobs.size();) {
      t_shaderIndex = i;
      Worker(builder, jobs[i].first, *jobs[i].second);
    }
  };
  if (threads <= 1) {
    drain();
    return;
  }
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(drain);
  for (std::thread& thread : pool) thread.join();
}

// Translates one file to HLSL text and stops there, with no compile and no dump. The whole file is
// taken as one container, without a scan.
int SingleFile(const Builder& builder, const char* input, const char* output) {
  size_t size = 0;
  std::unique_ptr<uint8_t[]> bytes = readAllBytes(input, size);
  if (!bytes) return 2;  // the reason is on stderr already
  pellacor::ShaderRecompiler recompiler;
  if (!recompiler.recompile(bytes.get(), size, builder.include)) {
    fmt::print(stderr, "Pellacor: {}: {}\n", input, recompiler.error());
    return 2;
  }
  std::string error;
  if (!WriteText(output, recompiler.out, error)) {
    fmt::print(stderr, "Pellacor: {}\n", error);
    return 2;
  }
  return 0;
}

int FolderMode(Builder& builder, const char* input, const char* output) {
  ShaderMap shaders;
  // The map entries point into these buffers, so they must outlive RunWorkers. Moving a unique_ptr
  // into the list does not move its array, so the pointers set below stay good.
  std::vector<std::unique_ptr<uint8_t[]>> kept;
  std::error_code ec;
  auto options = fs::directory_options::skip_permission_denied;
  for (fs::recursive_directory_iterator it(input, options, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code status_ec;
    if (fs::is_directory(it->path(), status_ec)) continue;
    size_t size = 0;
    std::unique_ptr<uint8_t[]> bytes = readAllBytes(it->path().c_str(), size);
    // An unreadable file is passed over, its message already on stderr, and the run goes on.
    if (!bytes || size <= kSmallestFile) continue;
    bool contributes = false;
    size_t k = 0;
    const std::string stem = it->path().stem().string();
    for (const FoundContainer& found : ScanContainers(bytes.get(), size)) {
      // A container seen before, in this file or an earlier one, adds nothing and keeps its first
      // name. The suffix counts duplicates too: if the second of three containers in file a is
      // known already, the new names are a and a.2.
      if (shaders.find(found.hash) == shaders.end()) {
        RecompiledShader& shader = shaders[found.hash];
        shader.container = bytes.get() + found.offset;
        shader.containerSize = found.size;
        shader.name = k == 0 ? stem : stem + fmt::format(".{}", k);
        contributes = true;
      }
      ++k;
    }
    if (contributes) kept.push_back(std::move(bytes));
  }
  if (builder.dump_folder) fs::create_directories(*builder.dump_folder, ec);

  // Must be set before the workers start, as they read it without a lock.
  builder.total = shaders.size();
  RunWorkers(builder, shaders);

  {
    std::lock_guard lock(g_failureMutex);
    if (!g_failures.empty()) {
      // Shader order first, then the order one shader reported them in.
      std::vector<size_t> order(g_failures.size());
      // Sorts positions instead of the failures themselves, because the shader index sits in a
      // parallel vector. Reports from shaders 2, 0, 2 give the order 1, 0, 2, so both reports of
      // shader 2 keep their sequence.
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::stable_sort(order.begin(), order.end(),
                       [](size_t a, size_t b) { return g_failureShaders[a] < g_failureShaders[b]; });
      std::vector<ShaderFailure> sorted;
      for (size_t i : order) sorted.push_back(std::move(g_failures[i]));
      g_failures = std::move(sorted);
      fmt::print(stderr, "Recompile failures ({}):\n", g_failures.size());
      for (const ShaderFailure& f : g_failures) fmt::print(stderr, "  hash=0x{:016X} reason={}\n", f.hash, f.reason);
      return 2;
    }
  }
  fmt::print("quelm-nx: {} predicated blocks without a branch, {} memory fetches in them (quelm_pred_select.h)\n",
             quelm_pred_select::g_blocks.load(), quelm_pred_select::g_fetches.load());
  fmt::print("quelm-nx: {} bool specialization constants in {} shaders (quelm_bool_spec.h)\n",
             quelm_bool_spec::g_constants.load(), quelm_bool_spec::g_shaders.load());
  fmt::print("quelm-nx: {} rewritten shaders (QUELM_HLSL_OVERRIDE) did not compile and kept their own text\n",
             g_overrideFallbacks.load());
  fmt::print("quelm-nx: {} pixel shaders kill pixels, {} write depth (quelm_gpu_depth_only keeps them)\n",
             g_killShaders.load(), g_depthShaders.load());
  fmt::print("Creating shader cache...\n");
  std::fflush(stdout);

  std::string text, lines, error;
  if (!BuildShaderTableSource(shaders, text, lines, error)) {
    fmt::print(stderr, "Pellacor: {}\n", error);
    return 2;
  }
  fmt::print("{}", lines);
  if (!WriteText(output, text, error)) {
    fmt::print(stderr, "Pellacor: {}\n", error);
    return 2;
  }

  // The package is made only when asked for, and only after the table source has been written.
  std::string package = EnvOrEmpty("PELLACOR_SPIRV_PACKAGE");
  if (!package.empty()) {
    std::vector<PackageSource> sources;
    for (const auto& [hash, shader] : shaders) sources.push_back({hash, shader.spirv});
    std::string skipped;
    uint32_t written = 0;
    std::vector<uint8_t> file = BuildSpirvPackage(sources, skipped, written, WorkerThreads(sources.size()));
    fmt::print("{}", skipped);
    if (!WriteWholeFile(package, file, error)) {
      fmt::print(stderr, "Pellacor: {}\n", error);
      return 2;
    }
    fmt::print("SPIR-V package: {} shaders written to {}\n", written, package);
  }
  return 0;
}

}  // namespace

// Both vectors grow under one lock, which keeps them parallel. The index comes from the calling
// thread, so a worker must set t_shaderIndex before it can report.
void ReportFailure(uint64_t hash, std::string reason) {
  std::lock_guard lock(g_failureMutex);
  g_failures.push_back({hash, std::move(reason)});
  g_failureShaders.push_back(t_shaderIndex);
}

void SetWorkerThreads(unsigned threads) { g_workerThreads.store(threads); }

std::unique_ptr<uint8_t[]> readAllBytes(const char* path, size_t& size) {
  size = 0;
  std::FILE* f = std::fopen(path, "rb");
  // A folder opens on Linux but does not read: both count as unreadable.
  if (f == nullptr || std::fseek(f, 0, SEEK_END) != 0) {
    if (f != nullptr) std::fclose(f);
    fmt::print(stderr, "Pellacor: cannot open {}\n", path);
    return nullptr;
  }
  long end = std::ftell(f);
  if (end < 0 || std::fseek(f, 0, SEEK_SET) != 0) {
    std::fclose(f);
    fmt::print(stderr, "Pellacor: cannot open {}\n", path);
    return nullptr;
  }
  auto bytes = std::make_unique<uint8_t[]>(static_cast<size_t>(end));
  // An empty file skips the read and succeeds with a non-null array, so callers can tell it from a
  // failure by the pointer.
  size_t got = end == 0 ? 0 : std::fread(bytes.get(), 1, static_cast<size_t>(end), f);
  // A short read fails the whole file; a partial buffer is never returned.
  bool failed = got != static_cast<size_t>(end);
  std::fclose(f);
  if (failed) {
    fmt::print(stderr, "Pellacor: cannot open {}\n", path);
    return nullptr;
  }
  size = got;
  return bytes;
}

std::vector<FoundContainer> ScanContainers(const uint8_t* data, size_t size) {
  std::vector<FoundContainer> found;
  // Also guards the subtraction below, which would wrap to a huge bound for a smaller size.
  if (size <= kSmallestFile) return found;
  // The tests below read up to byte 35 after p. As p is at most size - 38 here, those reads stay
  // inside the buffer.
  for (size_t p = 0; p < size - kSmallestFile;) {
    const uint8_t* c = data + p;
    // Summed in 64 bits: sizes that wrap, or add up to 0, never stall the scan.
    uint64_t total = uint64_t(morvex::util::LoadBE32(c + 8)) + morvex::util::LoadBE32(c + 4);
    // For size words 0xFFFFFFFF and 1 the 64-bit total is 0x100000000, which the length test
    // rejects in a small file; a 32-bit sum would have been 0.
    if (c[0] == 0x10 && c[1] == 0x2A && c[2] == 0x11 && total != 0 && total <= size - p && morvex::util::LoadBE32(c + 28) == 0 &&
        morvex::util::LoadBE32(c + 32) == 0) {
      found.push_back({p, static_cast<size_t>(total), XXH3_64bits(c, static_cast<size_t>(total))});
      // Bytes inside an accepted container are not searched for further ones.
      p += static_cast<size_t>(total);
    } else {
      p += 4;
    }
  }
  return found;
}

}  // namespace morvex::shader_package

// Prepares the run and chooses its mode. The common header is read before any input, since both
// modes hand its text to the translator.
int morvex_pellacor_main(int argc, char** argv) {
  using namespace morvex::shader_package;
  if (argc < 4) {
    fmt::print("Usage: Pellacor [input path] [output path] [shader common header file path] [optional: HLSL dump dir]");
    return 0;
  }
  {
    // One run per process in the tool; cleared so a test may run it again.
    std::lock_guard lock(g_failureMutex);
    g_failures.clear();
    g_failureShaders.clear();
  }
  for (std::atomic<uint64_t>* counter : {&quelm_pred_select::g_blocks, &quelm_pred_select::g_fetches,
                                         &quelm_bool_spec::g_constants, &quelm_bool_spec::g_shaders,
                                         &g_overrideFallbacks, &g_killShaders, &g_depthShaders}) {
    counter->store(0);
  }
  Builder builder;
  // The fourth argument wins over the variable even when it is empty, so an empty argument turns
  // dumping off.
  if (argc >= 5) {
    builder.dump_folder = std::filesystem::path(argv[4]);
  } else if (const char* dump = std::getenv("PELLACOR_HLSL_DUMP")) {
    builder.dump_folder = std::filesystem::path(dump);
  }
  // An empty fourth argument names no folder to write into.
  if (builder.dump_folder && builder.dump_folder->empty()) builder.dump_folder.reset();
  size_t header_size = 0;
  std::unique_ptr<uint8_t[]> header = readAllBytes(argv[3], header_size);
  if (!header) return 3;
  builder.include.assign(reinterpret_cast<const char*>(header.get()), header_size);
  std::error_code ec;
  // Any path that is not a folder goes to SingleFile, so a missing input fails there with status
  // 2.
  if (std::filesystem::is_directory(argv[1], ec)) return FolderMode(builder, argv[1], argv[2]);
  return SingleFile(builder, argv[1], argv[2]);
}
