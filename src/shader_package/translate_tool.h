// The translate tool run: the program hosts the shader cache builder.
// The application shell calls Translate right after logging is set up,
// before any runtime or window exists, then EndProcess with its status.
#pragma once

#include <string>

namespace morvex::norvi_tool {

// Filled from the configuration keys; each a path, empty = not given.
struct TranslateArgs {
  std::string dump;        // morvex_norvi_translate: folder of dumped containers
  std::string output;      // morvex_norvi_translate_out: the shader table source
  std::string common;      // morvex_norvi_translate_common: shader_common.h
  std::string hlsl;        // morvex_norvi_translate_hlsl: HLSL dump folder
  std::string dxcompiler;  // morvex_norvi_dxcompiler: the compiler library
};

inline constexpr const char* kToolsFolderName = "norvi_tools";
inline constexpr const char* kCommonHeaderName = "shader_common.h";
inline constexpr const char* kCompilerLibraryName = "libdxcompiler.so";

// Completes the arguments from the tools folder beside the executable,
// test-loads the compiler and runs the builder in this process. Answers
// the builder's status (0, 2, 3), or 2 with `error` set for a failure of
// its own (no dump folder, no header, no loadable compiler); `error` stays
// empty otherwise. Sets MORVEX_NORVI_DXCOMPILER for the compiler loader.
int Translate(const TranslateArgs& args, std::string& error);
// The same with the executable's folder given (tests, bundles laid out by hand).
int TranslateFrom(const TranslateArgs& args, const std::string& executable_folder, std::string& error);

// Flushes stdout, stderr and the logs and ends the process at once with
// `status`: no static destructors, no exit handlers (end_process.cpp, with
// the kit's logs).
[[noreturn]] void EndProcess(int status);

}  // namespace morvex::norvi_tool
