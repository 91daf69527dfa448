// Stands in for the program in its two tool modes, for the shader
// preparation tests. Behaviour comes from MORVEX_FAKE (comma-separated
// words) in the environment it inherits:
//   dump_fail, translate_fail   exit 3 in that mode
//   dump_sleep, translate_sleep sleep 600 s in that mode
//   ignore_term                 SIGTERM is ignored
//   no_manifest                 the dump writes no manifest.csv
//   no_package, bad_package     the translation writes nothing / garbage
//   dump=N, package=N           file counts (default 3 and the dump's)
// Every run appends its argv and its PELLACOR_SPIRV_PACKAGE to the file
// MORVEX_FAKE_RECORD names.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string Config() {
  const char* c = std::getenv("MORVEX_FAKE");
  return c != nullptr ? "," + std::string(c) + "," : ",";
}

bool Has(const std::string& config, const std::string& word) {
  return config.find("," + word + ",") != std::string::npos;
}

int Number(const std::string& config, const std::string& key, int fallback) {
  const size_t at = config.find("," + key + "=");
  return at == std::string::npos ? fallback : std::atoi(config.c_str() + at + key.size() + 2);
}

std::string Value(int argc, char** argv, const std::string& prefix) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return argv[i] + prefix.size();
  }
  return {};
}

void Le32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
}

// A package from its layout: 32-byte header, 56-byte entries in ascending
// hash order, one 8-byte blob each.
std::string Package(uint32_t n) {
  std::string p = "QVKS";
  Le32(p, 1);
  Le32(p, n);
  Le32(p, 0);
  Le32(p, 32);
  Le32(p, 32 + 56 * n);
  p.append(8, '\0');
  for (uint32_t i = 0; i < n; ++i) {
    Le32(p, 0x100 + i);  // hash, low word
    Le32(p, 0);          // hash, high word
    Le32(p, 8 * i);      // blob offset
    Le32(p, 8);          // stored size
    Le32(p, 8);          // SPIR-V size
    Le32(p, i % 2 == 0 ? 0 : 4);
    p.append(32, '\0');
  }
  p.append(8 * n, 'x');
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string config = Config();
  if (Has(config, "ignore_term")) signal(SIGTERM, SIG_IGN);
  if (const char* record = std::getenv("MORVEX_FAKE_RECORD")) {
    std::ofstream out(record, std::ios::app);
    for (int i = 0; i < argc; ++i) out << argv[i] << '\n';
    const char* package = std::getenv("PELLACOR_SPIRV_PACKAGE");
    out << "PELLACOR_SPIRV_PACKAGE=" << (package != nullptr ? package : "(unset)") << "\n--\n";
  }
  const std::string dump = Value(argc, argv, "--morvex_norvi_dump_shaders=");
  const std::string translate = Value(argc, argv, "--morvex_norvi_translate=");
  const int dump_count = Number(config, "dump", 3);
  if (!dump.empty()) {
    if (Has(config, "dump_sleep")) sleep(600);
    if (Has(config, "dump_fail")) return 3;
    std::filesystem::create_directories(dump);
    for (int i = 0; i < dump_count; ++i) {
      std::ofstream(std::filesystem::path(dump) / ("vs_" + std::to_string(i) + ".bin")) << "shader";
    }
    std::ofstream(std::filesystem::path(dump) / "notes.BIN") << "not counted";
    if (!Has(config, "no_manifest")) std::ofstream(std::filesystem::path(dump) / "manifest.csv") << "hash\n";
    return 0;
  }
  if (!translate.empty()) {
    if (Has(config, "translate_sleep")) sleep(600);
    if (Has(config, "translate_fail")) return 3;
    // The tests may limit the file size of their own process; the real
    // translator is not bound by that.
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_FSIZE, &limit);
    const char* package = std::getenv("PELLACOR_SPIRV_PACKAGE");
    if (package == nullptr || Has(config, "no_package")) return 0;
    std::ofstream out(package, std::ios::binary);
    out << (Has(config, "bad_package") ? std::string("garbage") : Package(Number(config, "package", dump_count)));
    return 0;
  }
  return 0;
}
