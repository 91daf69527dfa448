// The test title's shader table build step.
#include "norvi_shim/title_shader_table.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "norvi_shim/shader_dump.h"
#include "rex/runtime/image_file.h"
#include "shader_package/shader_cache_builder.h"

namespace morvex::norvi_tool {
namespace {

namespace fs = std::filesystem;

// An image file laid out at its base as the runtime maps it.
bool MapImageFile(const fs::path& path, std::vector<uint8_t>& memory, uint32_t& base, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path.string();
    return false;
  }
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), {});
  rex::runtime::Image image;
  if (!rex::runtime::ParseImageFile(file, &image, &error)) {
    error = path.string() + ": " + error;
    return false;
  }
  // Zeroed first, so bytes that no section covers read as 0. Section addresses include the base:
  // one at 0x82001000 in an image based at 0x82000000 lands at offset 0x1000.
  memory.assign(image.image_size, 0);
  for (const auto& section : image.sections) {
    // The parser checked that every section lies inside the image.
    std::copy(section.bytes.begin(), section.bytes.end(), memory.begin() + (section.address - image.image_base));
  }
  base = image.image_base;
  return true;
}

// Serves the dump from files on disk instead of a running kit. The images it hands out point into
// its own buffers, so a module's bytes are valid only until the next LoadModule or UnloadModule,
// and the object must outlive the scan.
class ImageFiles : public DumpImageSource {
 public:
  explicit ImageFiles(fs::path assets) : assets_(std::move(assets)) {}

  bool HasKernelStateAndMemory() override { return true; }
  bool ExecutableImage(MappedImage& image) override {
    std::string error;
    if (!MapImageFile(assets_ / "default.xex", default_, default_base_, error)) {
      fmt::print(stderr, "{}\n", error);
      return false;
    }
    image = {default_.data(), default_base_, static_cast<uint32_t>(default_.size())};
    return true;
  }
  bool LoadModule(const std::string& guest_path, MappedImage& image) override {
    // "game:\media\Module\<name>.xex" names assets/media/module/<name>.xex.
    std::string name = guest_path.substr(guest_path.find_last_of('\\') + 1);
    // The reason for a failure stays here, since the interface only answers true or false;
    // DumpShaders notes the path that did not load.
    std::string error;
    uint32_t base = 0;
    if (!MapImageFile(assets_ / "media" / "module" / name, module_, base, error)) return false;
    image = {module_.data(), base, static_cast<uint32_t>(module_.size())};
    return true;
  }
  void UnloadModule() override { module_.clear(); }

 private:
  fs::path assets_;
  std::vector<uint8_t> default_, module_;
  uint32_t default_base_ = 0;
};

}  // namespace

bool DumpTitleShaders(const fs::path& assets, const fs::path& dump, DumpResult& result, std::string& error,
                      const Dump::LogFn& log) {
  ImageFiles files(assets);
  return DumpShaders(files, dump, result, error, log);
}

// Runs three steps in order: the dump, the builder over the dump folder, and the linked copy made
// from the builder's output. Each step needs the files of the one before, so the first failure
// ends the run with its own status.
int BuildTitleShaderTable(const TitleShaderTableArgs& args) {
  DumpResult result;
  std::string error;
  bool dumped = DumpTitleShaders(args.assets, args.dump, result, error,
                                 [](const std::string& line) { fmt::print("{}\n", line); });
  // Rejections are kept as notes only; a build step should show them.
  for (const std::string& note : result.notes) {
    if (note.rfind("rejected ", 0) == 0) fmt::print("shader dump: {}\n", note);
  }
  if (!dumped) {
    fmt::print(stderr, "shader dump: {}\n", error);
    return 1;
  }
  // The builder is called inside this process, so its settings go into this process's environment
  // before the call. An empty package removes the variable, so a value inherited from the calling
  // shell does not stay in force.
  setenv("MORVEX_NORVI_DXCOMPILER", args.dxcompiler.c_str(), 1);
  if (args.package.empty()) {
    unsetenv("PELLACOR_SPIRV_PACKAGE");
  } else {
    setenv("PELLACOR_SPIRV_PACKAGE", args.package.c_str(), 1);
  }
  // The builder takes arguments like a main function, as pointers to writable text, so the strings
  // are copied into locals that live through the call. The closing null is not part of the count
  // of 4.
  std::string program = "morvex.exe", dump = args.dump, table = args.table, common = args.common;
  std::vector<char*> argv = {program.data(), dump.data(), table.data(), common.data(), nullptr};
  int status = morvex_pellacor_main(4, argv.data());
  std::fflush(stdout);
  std::fflush(stderr);
  // With no linked path the builder's table is the final product, and its status is the answer
  // either way.
  if (status != 0 || args.linked.empty()) return status;
  std::ifstream in(args.table, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  std::string linked;
  // Reading through stream buffer iterators does not change the stream's own state, so a failed
  // `in` here means that the file did not open.
  if (!in || !LinkedShaderTable(text, linked, error)) {
    fmt::print(stderr, "shader table: {}: {}\n", args.table, in ? error : "cannot read it");
    return 2;
  }
  std::ofstream out(args.linked, std::ios::binary | std::ios::trunc);
  out.write(linked.data(), static_cast<std::streamsize>(linked.size()));
  // Closed before the test, so that an error while flushing the last bytes is caught too.
  out.close();
  if (!out) {
    fmt::print(stderr, "shader table: cannot write {}\n", args.linked);
    return 2;
  }
  return 0;
}

namespace {

// Replaces the number after `prefix` on a line that starts with it.
bool ZeroValue(std::string& line, std::string_view prefix) {
  if (line.rfind(prefix, 0) != 0) return false;
  line = std::string(prefix) + "0;";
  return true;
}

// A row "\t{ hash, dxil offset, dxil size, spirv offset, spirv size, ..."
// with fields 3 and 4 set to 0.
bool ZeroRowSpirv(std::string& row) {
  size_t at = row.find('{');
  if (at == std::string::npos) return false;
  // Five commas must be present, because the fifth one ends the SPIR-V size field.
  size_t commas[5];
  for (size_t& c : commas) {
    c = row.find(',', at + 1);
    if (c == std::string::npos) return false;
    at = c;
  }
  // Keeps everything up to the third comma and from the fifth on. "{ 7, 10, 20, 30, 40, 5 },"
  // becomes "{ 7, 10, 20, 0, 0, 5 },".
  row = row.substr(0, commas[2] + 1) + " 0, 0" + row.substr(commas[4]);
  return true;
}

}  // namespace

// Copies the source line by line, rewriting only the lines that carry SPIR-V, and records which
// parts it met. `linked` is assigned only on success, so a failed call leaves it as it was.
bool LinkedShaderTable(const std::string& table, std::string& linked, std::string& error) {
  std::string out;
  bool in_rows = false, rows = false, blob = false, compressed = false, decompressed = false;
  size_t start = 0;
  while (start < table.size()) {
    size_t end = table.find('\n', start);
    // A last line without a newline runs to the end of the text and gains one in the copy.
    if (end == std::string::npos) end = table.size();
    std::string line = table.substr(start, end - start);
    start = end + 1;
    if (line.rfind("ShaderCacheEntry g_shaderCacheEntries[] = {", 0) == 0) {
      in_rows = rows = true;
    } else if (in_rows && line == "};") {
      in_rows = false;
    } else if (in_rows) {
      // Between the opening line and "};" each line has to be a row; even a blank one fails the
      // call.
      if (!ZeroRowSpirv(line)) {
        error = "a shader row without its SPIR-V fields: " + line.substr(0, 80);
        return false;
      }
    } else if (line.rfind("const uint8_t g_compressedSpirvCache[] = {", 0) == 0) {
      // Replaces the whole line, including blob bytes written on it. One zero byte stays because
      // standard C++ has no arrays of length zero.
      line = "const uint8_t g_compressedSpirvCache[1] = {0};";
      blob = true;
    } else if (ZeroValue(line, "const size_t g_spirvCacheCompressedSize = ")) {
      compressed = true;
    } else if (ZeroValue(line, "const size_t g_spirvCacheDecompressedSize = ")) {
      decompressed = true;
    }
    out += line;
    out += '\n';
  }
  // in_rows still being set means that the closing "};" of the rows never came, as in a truncated
  // table.
  if (!rows || in_rows || !blob || !compressed || !decompressed) {
    error = "not a shader table source (rows, SPIR-V blob or its sizes missing)";
    return false;
  }
  linked = std::move(out);
  return true;
}

}  // namespace morvex::norvi_tool
