// The shader cache builder over folders of dumped containers.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xxhash.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "launcher/shader_stamp.h"
#include "pellacor/shader_recompiler.h"
#include "shader_package/dxc_compiler.h"
#include "smolv/smolv.h"
#include "shader_package/shader_cache_builder.h"
#include "xenos_asm/corpus.h"

namespace {

namespace fs = std::filesystem;
using morvex::shader_package::FoundContainer;
using morvex::shader_package::ScanContainers;

// Runs during static initialisation, before any test, so the compiler setting is in the
// environment by the time a compiler is created. It is true when setenv succeeded; the tests that
// need it assert it first.
const bool g_env = [] { return setenv("MORVEX_NORVI_DXCOMPILER", MORVEX_TEST_DXCOMPILER, 1) == 0; }();

// Assembles the corpus shader at this index into container bytes. The corpus is built once and
// kept, and at() throws for an index outside it.
std::vector<uint8_t> Container(size_t index) {
  static const auto corpus = xenos_asm::Corpus();
  return xenos_asm::Assemble(corpus.at(index).desc).bytes;
}

size_t CorpusSize() { return xenos_asm::Corpus().size(); }

// A file that cannot be opened reads as an empty string, not as an error. TableRows() and the
// thread test rely on that when a run has written no table.
std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates missing parent folders, so tests can write straight into subfolders. The temporary
// stream is closed at the end of the statement, before the builder reads the file.
void WriteBytes(const fs::path& p, const std::vector<uint8_t>& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// What one run of the builder's main function left behind: its return value and the text captured
// from both streams.
struct RunResult {
  int status;
  std::string out, err;
};

class BuilderRun : public testing::Test {
 protected:
  void SetUp() override {
    // The test name and process id keep tests that run in parallel processes out of each other's
    // folders.
    root_ = fs::path(testing::TempDir()) /
            ("builder_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
             std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "dump");
    header_ = root_ / "shader_common.h";
    std::ofstream(header_) << ReadText(MORVEX_TEST_COMMON_HEADER);
    // Tests set these variables and never unset them, so each test starts by clearing what an
    // earlier one in the same process left. A new variable that the builder reads belongs in this
    // list.
    for (const char* v : {"PELLACOR_SPIRV_PACKAGE", "PELLACOR_HLSL_DUMP", "QUELM_HLSL_DUMP_ONLY",
                          "QUELM_HLSL_OVERRIDE", "QUELM_DEKO3D_SPIRV_DIR"}) {
      unsetenv(v);
    }
  }
  void TearDown() override { fs::remove_all(root_); }

  // Calls the builder's main function inside the test process, with a program name put in front of
  // the arguments. The insert has to come before the pointers are taken, since it moves the
  // strings that argv points into.
  RunResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), "morvex.exe");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // argv ends with a null pointer as for a real main, and it is not counted in the argument
    // count.
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = morvex_pellacor_main(static_cast<int>(args.size()), argv.data());
    // Pushes buffered output into the capture files before they are read.
    std::fflush(stdout);
    std::fflush(stderr);
    RunResult r{status, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
    return r;
  }
  // Runs the builder on the dump folder with table.cpp as output. Anything in extra follows the
  // three required arguments, so its first entry is the optional HLSL dump folder.
  RunResult RunFolder(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {(root_ / "dump").string(), (root_ / "table.cpp").string(), header_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  }
  // Reads the entry count out of the generated source. The searched text is 26 characters long, so
  // stoul starts at the number and stops at the first character that is not a digit. 9999 means
  // there is no such line, or no table at all.
  size_t TableRows() {
    std::string t = ReadText(root_ / "table.cpp");
    size_t at = t.find("g_shaderCacheEntryCount = ");
    return at == std::string::npos ? 9999 : std::stoul(t.substr(at + 26));
  }

  fs::path root_, header_;
};

TEST(BuilderScan, FindsAdvancesAndStops) {
  auto a = Container(0), b = Container(1);
  auto zero_sizes = a;
  std::memset(zero_sizes.data() + 4, 0, 8);  // both size words 0
  // In full the two words add up to 0x100000010, far past the end of the data. Added in 32 bits
  // they would look like a container that fits, so the scan must reject this one and still find b.
  auto wrapping = a;
  const uint8_t wrap[8] = {0xFF, 0xFF, 0xFF, 0xF0, 0x00, 0x00, 0x00, 0x20};  // sums to 0x10 in 32 bits
  std::memcpy(wrapping.data() + 4, wrap, 8);
  // Byte 31 is the low byte of the big-endian word at +28.
  auto nonzero28 = a;
  nonzero28[31] = 1;
  // The shortest input that counts as a container. The case with one byte fewer must find nothing.
  std::vector<uint8_t> tiny(38, 0);
  tiny[0] = 0x10, tiny[1] = 0x2A, tiny[2] = 0x11, tiny[7] = 38;  // virtual 38, physical 0

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<size_t> offsets;
  } cases[] = {
      {"two back to back", Concat({a, b}), {0, a.size()}},
      {"after 4 bytes of padding", Concat({{0, 0, 0, 0}, a}), {4}},
      {"unaligned is not looked at", Concat({{0, 0}, a}), {}},
      {"zero size words", Concat({zero_sizes, b}), {zero_sizes.size()}},
      {"wrapping size words", Concat({wrapping, b}), {wrapping.size()}},
      {"word at +28 not zero", Concat({nonzero28, b}), {nonzero28.size()}},
      {"38 bytes, only position 0", tiny, {0}},
      {"37 bytes", std::vector<uint8_t>(tiny.begin(), tiny.end() - 1), {}},
      {"size past the end", std::vector<uint8_t>(a.begin(), a.end() - 1), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> got;
    for (const FoundContainer& f : ScanContainers(c.bytes.data(), c.bytes.size())) {
      got.push_back(f.offset);
      // The hash covers exactly the container's own bytes, from its offset for its size, without
      // padding or neighbours.
      EXPECT_EQ(XXH3_64bits(c.bytes.data() + f.offset, f.size), f.hash);
    }
    // Compares count and order too, so a missed, extra or repeated container fails.
    EXPECT_EQ(c.offsets, got);
  }
}

// Every corpus shader the compiler takes comes back from SMOL-V word for word.
TEST(CorpusSmolv, RoundTripsEveryCompiledShader) {
  ASSERT_TRUE(g_env);
  std::string include = ReadText(MORVEX_TEST_COMMON_HEADER);
  morvex::shader_package::DxcCompiler compiler;
  size_t compiled = 0;
  for (size_t i = 0; i < CorpusSize(); ++i) {
    SCOPED_TRACE(xenos_asm::Corpus()[i].name);
    auto bytes = Container(i);
    pellacor::ShaderRecompiler recompiler;
    ASSERT_TRUE(recompiler.recompile(bytes.data(), bytes.size(), include)) << recompiler.error();
    // Keeps the compiler's messages out of the test output. The capture is closed again before the
    // continue below, because gtest allows one stderr capture at a time.
    testing::internal::CaptureStderr();
    auto blob = compiler.compile(recompiler.out, recompiler.isPixelShader, false, true, false);
    testing::internal::GetCapturedStderr();
    // A refused shader does not end the loop, so the rest are still checked, but the count after
    // the loop then fails the test.
    if (!blob) continue;
    ++compiled;
    const auto* p = static_cast<const uint8_t*>(blob->GetBufferPointer());
    std::vector<uint8_t> module(p, p + blob->GetBufferSize());
    std::vector<uint8_t> encoded;
    // The flag makes encoding lossy for modules with debug information, so the exact comparison
    // below holds only while the compile above emits none.
    ASSERT_TRUE(smolv::Encode(module.data(), module.size(), encoded, smolv::kEncodeFlagStripDebugInfo));
    EXPECT_LT(encoded.size(), module.size() / 2);
    std::vector<uint8_t> decoded(smolv::GetDecodedBufferSize(encoded.data(), encoded.size()));
    ASSERT_TRUE(smolv::Decode(encoded.data(), encoded.size(), decoded.data(), decoded.size()));
    EXPECT_EQ(module, decoded) << "compiled without debug information, nothing is stripped";
  }
  EXPECT_EQ(CorpusSize(), compiled);
}

TEST_F(BuilderRun, UsageAndMissingHeader) {
  // Too few arguments print the usage text to stdout and count as success, while a missing header
  // gives status 3 and an error on stderr.
  RunResult usage = Run({"a", "b"});
  EXPECT_EQ(0, usage.status);
  EXPECT_EQ("Usage: Pellacor [input path] [output path] [shader common header file path] [optional: HLSL dump dir]",
            usage.out);
  RunResult missing = Run({(root_ / "dump").string(), (root_ / "t.cpp").string(), (root_ / "nope.h").string()});
  EXPECT_EQ(3, missing.status);
  EXPECT_EQ("Pellacor: cannot open " + (root_ / "nope.h").string() + "\n", missing.err);
  // The header is checked before any output is created.
  EXPECT_FALSE(fs::exists(root_ / "t.cpp"));
}

TEST_F(BuilderRun, CorpusToTableAndPackage) {
  ASSERT_TRUE(g_env);
  // The whole corpus, vs_vfetch_forms with its inputs without a location too.
  size_t used = 0;
  for (size_t i = 0; i < CorpusSize(); ++i) {
    WriteBytes(root_ / "dump" / (std::to_string(i) + "_shader.bin"), Container(i));
    ++used;
  }
  // A byte-for-byte copy of container 0, so used is not raised for it: duplicates must collapse
  // into one row and one package entry.
  WriteBytes(root_ / "dump" / "sub" / "again.bin", Container(0));  // the walk goes into folders
  const fs::path package = root_ / "vulkan_spirv.bin";
  setenv("PELLACOR_SPIRV_PACKAGE", package.c_str(), 1);
  RunResult r = RunFolder();
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(used, TableRows());
  EXPECT_NE(std::string::npos, r.out.find("Creating shader cache...\nCompressing DXIL cache...\nCompressing SPIRV cache...\n"));
  EXPECT_NE(std::string::npos,
            r.out.find("SPIR-V package: " + std::to_string(used) + " shaders written to " + package.string()));
  uint32_t count = 0;
  std::string error;
  EXPECT_TRUE(morvex::launcher::CheckPackage(package, count, error)) << error;
  EXPECT_EQ(used, count);
  // Progress after every 10th shader and after the next-to-last one.
  size_t lines = 0;
  // The increment of at steps past the match just counted; without it find would return the same
  // position for ever.
  for (size_t at = 0; (at = r.out.find("Recompiling shaders... ", at)) != std::string::npos; ++at) ++lines;
  // The extra line falls away when the next-to-last shader is itself a 10th one. With 25 shaders
  // the lines come after 10, 20 and 24, so 2 + 1 = 3; with 21 they come after 10 and 20, so 2.
  EXPECT_EQ(used / 10 + ((used - 1) % 10 != 0 ? 1 : 0), lines);
}

// One thread or many: the same table, package, progress lines and failure list.
TEST_F(BuilderRun, ThreadsDoNotChangeTheOutput) {
  std::vector<std::vector<uint8_t>> containers;
  for (size_t i = 0; i < CorpusSize(); ++i) {
    containers.push_back(Container(i));
  }
  for (unsigned repeat = 1; repeat <= 12; ++repeat) {
    containers.push_back(xenos_asm::Assemble(xenos_asm::LongVertexShader(repeat)).bytes);
  }
  for (size_t i = 0; i < containers.size(); ++i) {
    WriteBytes(root_ / "dump" / (std::to_string(i) + "_s.bin"), containers[i]);
  }
  // Runs the same folder with 1 and then 8 threads. Index 0 of the result is the single-threaded
  // run and index 1 the other; the string joins table and package, so one comparison covers both
  // files.
  auto Outcomes = [&] {
    std::vector<std::pair<RunResult, std::string>> out;
    for (unsigned threads : {1u, 8u}) {
      morvex::shader_package::SetWorkerThreads(threads);
      RunResult r = RunFolder();
      out.emplace_back(r, ReadText(root_ / "table.cpp") + ReadText(root_ / "pkg.bin"));
    }
    // The thread count outlives a run, so it is set back for the tests that follow.
    morvex::shader_package::SetWorkerThreads(0);
    return out;
  };
  setenv("PELLACOR_SPIRV_PACKAGE", (root_ / "pkg.bin").c_str(), 1);
  auto good = Outcomes();
  ASSERT_EQ(0, good[0].first.status) << good[0].first.err;
  ASSERT_EQ(0, good[1].first.status) << good[1].first.err;
  EXPECT_EQ(good[0].first.out, good[1].first.out);
  EXPECT_EQ(good[0].second, good[1].second);

  // Two shaders the translator refuses: listed in hash order, whoever reported first.
  for (size_t i : {1u, 3u}) {
    // The changed copy hashes differently from the good container that is still in the folder, so
    // it is not dropped as a duplicate.
    auto bad = containers[i];
    const uint8_t far[4] = {0x00, 0x00, 0xFF, 0xF0};
    std::memcpy(bad.data() + 24, far, 4);
    WriteBytes(root_ / "dump" / (std::to_string(i) + "_bad.bin"), bad);
  }
  fs::remove(root_ / "table.cpp");
  auto bad = Outcomes();
  EXPECT_EQ(2, bad[0].first.status);
  EXPECT_EQ(2, bad[1].first.status);
  // Cuts off what comes before the failure list, because only the list itself has to be the same
  // for both thread counts.
  auto list = [](const std::string& err) { return err.substr(err.find("Recompile failures")); };
  EXPECT_EQ(0u, list(bad[0].first.err).find("Recompile failures (2):\n"));
  EXPECT_EQ(list(bad[0].first.err), list(bad[1].first.err));
  EXPECT_EQ(bad[0].first.out, bad[1].first.out);
}

TEST_F(BuilderRun, NamesAndDumps) {
  auto a = Container(0), b = Container(1);
  // The number in a dump's name is the container's position in its file, counting duplicates. b is
  // at position 2 and becomes first.2.hlsl, although it is the second distinct shader.
  WriteBytes(root_ / "dump" / "first.bin", Concat({a, a, b}));  // a twice, then b as the third container
  RunResult r = RunFolder({(root_ / "hlsl").string()});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(2u, TableRows());
  EXPECT_TRUE(fs::is_regular_file(root_ / "hlsl" / "first.hlsl"));
  EXPECT_TRUE(fs::is_regular_file(root_ / "hlsl" / "first.2.hlsl"));
  EXPECT_FALSE(fs::exists(root_ / "hlsl" / "first.1.hlsl")) << "a duplicate gets no record";
  std::string dump = ReadText(root_ / "hlsl" / "first.hlsl");
  char head[128];
  // The dump opens with the shader kind and the hash of the container's bytes, the same hash the
  // scan reports, so a dump can be matched to its container.
  std::snprintf(head, sizeof head, "// %s shader  hash=0x%016llX  specConstants=0x0\n",
                xenos_asm::Corpus()[0].desc.pixel ? "pixel" : "vertex",
                static_cast<unsigned long long>(XXH3_64bits(a.data(), a.size())));
  EXPECT_EQ(0u, dump.find(head)) << dump.substr(0, 100);
  EXPECT_EQ(std::string::npos, r.out.find("SPIR-V package:")) << "no package without the variable";
}

TEST_F(BuilderRun, HlslDumpFolderFromTheEnvironment) {
  WriteBytes(root_ / "dump" / "one.bin", Container(0));
  setenv("PELLACOR_HLSL_DUMP", (root_ / "env_hlsl").c_str(), 1);
  ASSERT_EQ(0, RunFolder().status);
  EXPECT_TRUE(fs::is_regular_file(root_ / "env_hlsl" / "one.hlsl"));
  // The variable is still set, so the folder is removed to show whether the next run creates it
  // again.
  fs::remove_all(root_ / "env_hlsl");
  ASSERT_EQ(0, RunFolder({""}).status);  // an empty fourth argument dumps nothing
  EXPECT_FALSE(fs::exists(root_ / "env_hlsl"));
}

TEST_F(BuilderRun, DumpOnlyCompilesNothing) {
  size_t vs = 0, ps = 0;
  // Stores index + 1, so 0 can mean not found yet. The loop ends once there is one shader of each
  // kind, and the writes below subtract the 1 again.
  for (size_t i = 0; i < CorpusSize() && (vs == 0 || ps == 0); ++i) (xenos_asm::Corpus()[i].desc.pixel ? ps : vs) = i + 1;
  ASSERT_TRUE(vs && ps);
  WriteBytes(root_ / "dump" / "v.bin", Container(vs - 1));
  WriteBytes(root_ / "dump" / "p.bin", Container(ps - 1));
  setenv("QUELM_HLSL_DUMP_ONLY", "", 1);
  setenv("PELLACOR_SPIRV_PACKAGE", (root_ / "pkg.bin").c_str(), 1);
  RunResult r = RunFolder({(root_ / "hlsl").string()});
  ASSERT_EQ(0, r.status) << r.err;
  // Both shaders are in the folder, yet in this mode the pixel shader is dumped and the vertex
  // shader is not.
  EXPECT_TRUE(fs::exists(root_ / "hlsl" / "p.hlsl"));
  EXPECT_FALSE(fs::exists(root_ / "hlsl" / "v.hlsl"));
  EXPECT_NE(std::string::npos, ReadText(root_ / "table.cpp").find("g_spirvCacheDecompressedSize = 0;"));
  EXPECT_NE(std::string::npos, r.out.find("has no SPIR-V, skipped"));
  // 32 bytes is the size of a package with no shaders in it; the empty folder test gets the same
  // size.
  EXPECT_EQ(32u, fs::file_size(root_ / "pkg.bin"));
  EXPECT_EQ(std::string::npos, r.out.find("Recompiling shaders"));
}

TEST_F(BuilderRun, EmptyFolderWritesEmptyOutputs) {
  // The file starts with a container's first byte but never continues like one, so the scan finds
  // nothing. That is a success with zero rows, not an error.
  WriteBytes(root_ / "dump" / "noise.bin", std::vector<uint8_t>(100, 0x10));
  setenv("PELLACOR_SPIRV_PACKAGE", (root_ / "pkg.bin").c_str(), 1);
  RunResult r = RunFolder();
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(0u, TableRows());
  EXPECT_EQ(32u, fs::file_size(root_ / "pkg.bin"));
}

TEST_F(BuilderRun, OneFailureWithholdsBothOutputs) {
  auto good = Container(0);
  auto bad = Container(1);
  // Point the shader header outside the container: the scan takes it, the translator refuses it.
  const uint8_t far[4] = {0x00, 0x00, 0xFF, 0xF0};
  std::memcpy(bad.data() + 24, far, 4);
  WriteBytes(root_ / "dump" / "good.bin", good);
  WriteBytes(root_ / "dump" / "bad.bin", bad);
  setenv("PELLACOR_SPIRV_PACKAGE", (root_ / "pkg.bin").c_str(), 1);
  RunResult r = RunFolder();
  // Status 2 reports the failure, and the good shader does not save the run: neither the table nor
  // the package may appear.
  EXPECT_EQ(2, r.status);
  EXPECT_FALSE(fs::exists(root_ / "table.cpp"));
  EXPECT_FALSE(fs::exists(root_ / "pkg.bin"));
  char line[96];
  // The compared text stops after reason=, so the wording of the translator's message is free to
  // change.
  std::snprintf(line, sizeof line, "Recompile failures (1):\n  hash=0x%016llX reason=",
                static_cast<unsigned long long>(XXH3_64bits(bad.data(), bad.size())));
  EXPECT_NE(std::string::npos, r.err.find(line)) << r.err;
}

TEST_F(BuilderRun, OverrideThatFailsFallsBack) {
  WriteBytes(root_ / "dump" / "one.bin", Container(0));
  fs::create_directories(root_ / "over");
  // The override is matched by the dump name, here one.hlsl for one.bin. When it does not compile,
  // the translated text is used instead, the run still succeeds and the count is reported on
  // stdout.
  std::ofstream(root_ / "over" / "one.hlsl") << "this is not HLSL";
  setenv("QUELM_HLSL_OVERRIDE", (root_ / "over").c_str(), 1);
  RunResult r = RunFolder();
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("quelm-nx: 1 rewritten shaders (QUELM_HLSL_OVERRIDE) did not compile"));
}

TEST_F(BuilderRun, UnwritableOutputsFail) {
  WriteBytes(root_ / "dump" / "one.bin", Container(0));
  // The folder named no does not exist, and the builder is expected to report that, not to create
  // it.
  RunResult table = Run({(root_ / "dump").string(), (root_ / "no" / "table.cpp").string(), header_.string()});
  EXPECT_EQ(2, table.status);
  EXPECT_NE(std::string::npos, table.err.find("cannot write " + (root_ / "no" / "table.cpp").string())) << table.err;
  // On Linux /dev/full opens normally and then fails every write for lack of space, so this needs
  // the builder to check the write itself and not just the open.
  setenv("PELLACOR_SPIRV_PACKAGE", "/dev/full", 1);
  RunResult package = RunFolder();
  EXPECT_EQ(2, package.status);
  EXPECT_NE(std::string::npos, package.err.find("cannot write /dev/full")) << package.err;
}

TEST_F(BuilderRun, SingleFileWritesHlsl) {
  WriteBytes(root_ / "one.bin", Container(1));
  // A file as input instead of a folder makes the builder write that one shader's HLSL to the
  // output path.
  RunResult r = Run({(root_ / "one.bin").string(), (root_ / "one.hlsl").string(), header_.string()});
  ASSERT_EQ(0, r.status) << r.err;
  std::string hlsl = ReadText(root_ / "one.hlsl");
  EXPECT_EQ(0u, hlsl.find(ReadText(header_))) << "the text begins with the common header";
  EXPECT_FALSE(fs::exists(root_ / "vulkan_spirv.bin"));
  RunResult missing = Run({(root_ / "none.bin").string(), (root_ / "x.hlsl").string(), header_.string()});
  // A missing input gives status 2, unlike the 3 for a missing header, and leaves no output file.
  EXPECT_EQ(2, missing.status);
  EXPECT_EQ("Pellacor: cannot open " + (root_ / "none.bin").string() + "\n", missing.err);
  EXPECT_FALSE(fs::exists(root_ / "x.hlsl"));
}

}  // namespace
