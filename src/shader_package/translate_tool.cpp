// The translate tool run.
#include "shader_package/translate_tool.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "shader_package/shader_cache_builder.h"

namespace morvex::norvi_tool {
namespace {

namespace fs = std::filesystem;

// The error_code overload keeps a failed lookup from throwing, so a missing path, a folder or an
// unreadable parent all count as "no" and the caller goes on to its next candidate.
bool IsRegularFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The running program's folder; empty when its path cannot be had.
fs::path ExecutableFolder() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return {};
  // Resolving links can still fail; the plain link target then serves, so a folder is returned
  // whenever the link itself could be read.
  fs::path canonical = fs::weakly_canonical(exe, ec);
  return (ec ? exe : canonical).parent_path();
}

}  // namespace

int Translate(const TranslateArgs& args, std::string& error) {
  return TranslateFrom(args, ExecutableFolder().string(), error);
}

int TranslateFrom(const TranslateArgs& args, const std::string& executable_folder, std::string& error) {
  error.clear();
  std::error_code ec;
  if (args.dump.empty() || !fs::is_directory(args.dump, ec)) {
    error = "no shader dump folder: " + args.dump;
    return 2;
  }
  // An empty executable folder is not refused: the paths built from it become relative to the
  // working directory.
  const fs::path exe = executable_folder;
  const fs::path tools = exe / kToolsFolderName;

  fs::path common = args.common;
  if (common.empty()) {
    const fs::path bundled = exe / ".." / "Resources" / kToolsFolderName / kCommonHeaderName;
    if (IsRegularFile(tools / kCommonHeaderName)) {
      common = tools / kCommonHeaderName;
    } else if (IsRegularFile(bundled)) {
      common = bundled;
    } else {
      // With neither header present the first place is kept, so that the error below has a path to
      // name.
      common = tools / kCommonHeaderName;
    }
  }
  if (!IsRegularFile(common)) {
    error = "no shader header: " + common.string() + " (the norvi_tools folder beside the exe is incomplete)";
    return 2;
  }

  fs::path output = args.output;
  if (output.empty()) {
    // "dump/" names the same folder as "dump": its parent, not the folder itself.
    fs::path dump = args.dump;
    if (!dump.has_filename()) dump = dump.parent_path();
    // For "/a/dump" and "/a/dump/" alike this gives "/a/shader_cache_translated.cpp"; for a bare
    // "dump" the parent is empty and the file lands in the working directory.
    output = dump.parent_path() / "shader_cache_translated.cpp";
  }

  // The explicit argument wins, then a non-empty environment variable, then the first of three
  // bundled places that exists. If none applies it stays empty.
  std::string library = args.dxcompiler;
  if (library.empty()) {
    const char* env = std::getenv("MORVEX_NORVI_DXCOMPILER");
    if (env != nullptr && env[0] != '\0') {
      library = env;
    } else {
      for (const fs::path& candidate : {tools / kCompilerLibraryName, exe / kCompilerLibraryName,
                                        exe / ".." / "lib" / kCompilerLibraryName}) {
        if (IsRegularFile(candidate)) {
          library = candidate.string();
          break;
        }
      }
    }
  }
  // A bare file name without a slash makes dlopen search the system's library paths.
  const std::string tried = library.empty() ? kCompilerLibraryName : library;
  // Kept open: the compiler loader opens the same file and finds it loaded.
  void* handle = dlopen(tried.c_str(), RTLD_LOCAL | RTLD_NOW);
  const char* why = nullptr;
  bool loaded = handle != nullptr;
  if (!loaded) {
    // dlerror hands out its message once and a later dl call may overwrite it, so it is fetched
    // right after the failure.
    why = dlerror();
  } else {
    dlerror();  // clear any older message
    loaded = dlsym(handle, "DxcCreateInstance") != nullptr;
    if (!loaded) why = dlerror();
  }
  if (!loaded) {
    error = "cannot load the DirectX Shader Compiler " + tried + " (" + (why ? why : "no DxcCreateInstance") +
            "): the bundle's copy is missing or damaged";
    return 2;
  }
  // Exported only when a path was settled on; after a bare-name load the variable is left as it
  // was.
  if (!library.empty()) setenv("MORVEX_NORVI_DXCOMPILER", library.c_str(), 1);

  std::string program = "morvex.exe";
  std::string dump = args.dump;
  std::string out = output.string();
  std::string header = common.string();
  std::string hlsl = args.hlsl;
  // These pointers reach into the local strings above, which must stay alive and unresized until
  // the builder returns.
  std::vector<char*> argv = {program.data(), dump.data(), out.data(), header.data()};
  // Without a dump folder the builder may take it from PELLACOR_HLSL_DUMP.
  if (!hlsl.empty()) argv.push_back(hlsl.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  // The count leaves out the closing null: 4, or 5 with an HLSL folder.
  int status = morvex_pellacor_main(static_cast<int>(argv.size() - 1), argv.data());
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}


}  // namespace morvex::norvi_tool
