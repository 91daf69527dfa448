// Stand-in DirectX Shader Compiler: argument parsing.
#include "compile_options.h"

#include <cstddef>
#include <string_view>

namespace dxc_standin {
namespace {

// Switches that change nothing for this back end: glslang has one HLSL
// dialect, binds every resource it declares and emits no reflection.
constexpr std::string_view kIgnored[] = {
    "-all-resources-bound", "-Wno-ignored-attributes", "-Qstrip_reflect",
};

// substr clamps to the end of the text, so a text shorter than the prefix compares unequal instead
// of throwing.
bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// "-T x" or "-Tx" or "-T" followed by the next word: the value after a switch.
bool TakeValue(const std::vector<std::string>& args, size_t& i, std::string_view flag, std::string& value) {
  std::string_view word = args[i];
  if (!StartsWith(word, flag)) return false;
  std::string_view rest = word.substr(flag.size());
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (!rest.empty()) {
    value.assign(rest);
    return true;
  }
  // The next word belongs to the flag only when this word is exactly the flag. "-T " with nothing
  // but blanks after it is refused here, and the caller then reports it as an unknown argument.
  if (word.size() != flag.size()) return false;
  if (i + 1 >= args.size()) {
    // The flag was the last word. It still counts as matched, with an empty value, so the caller
    // can give the error that fits this switch.
    value.clear();
    return true;
  }
  // Moving the caller's index keeps the value from being read as a switch of its own: for "-E",
  // "main" the loop goes on after "main".
  value = args[++i];
  return true;
}

bool ReadProfile(std::string_view profile, CompileOptions& options, std::string& error) {
  if (StartsWith(profile, "lib_")) {
    error = "library targets (" + std::string(profile) + ") are not supported by this compiler";
    return false;
  }
  size_t under = profile.find('_');
  std::string_view kind = profile.substr(0, under);
  // The npos test has to come first, because npos + 1 wraps to 0. "ps_6_0" splits at 2 and passes;
  // "ps" has no underscore and "ps_" has nothing after it, so both fail. The version text itself
  // is not checked.
  bool versioned = under != std::string_view::npos && under + 1 < profile.size();
  if (versioned && kind == "vs") {
    options.stage = Stage::kVertex;
  } else if (versioned && kind == "ps") {
    options.stage = Stage::kPixel;
  } else {
    error = "unsupported target profile '" + std::string(profile) + "'";
    return false;
  }
  return true;
}

}  // namespace

// Options are stored as the words are read, so a false return can leave the record partly filled.
// A repeated -T or -E replaces the earlier value, while each -D adds another entry.
bool ParseArguments(const std::vector<std::string>& args, CompileOptions& options, std::string& error) {
  bool have_profile = false;
  bool spirv = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    std::string value;
    bool ignored = false;
    for (std::string_view name : kIgnored) ignored = ignored || word == name;
    if (ignored) continue;
    if (word == "-spirv") {
      spirv = true;
    } else if (word == "-fvk-invert-y") {
      options.invert_y = true;
    } else if (word == "-fvk-use-dx-layout") {
      options.dx_layout = true;
    } else if (word == "-Qstrip_debug") {
      options.strip_debug = true;
    } else if (TakeValue(args, i, "-HV", value)) {
      if (value.empty()) {
        error = "-HV needs a language version";
        return false;
      }
    } else if (TakeValue(args, i, "-T", value)) {
      if (!ReadProfile(value, options, error)) return false;
      have_profile = true;
    } else if (TakeValue(args, i, "-E", value)) {
      if (value.empty()) {
        error = "-E needs an entry point name";
        return false;
      }
      options.entry = value;
    } else if (TakeValue(args, i, "-D", value)) {
      if (value.empty()) {
        error = "-D needs a macro name";
        return false;
      }
      // Only the first '=' separates name from value: "A=B=C" defines A as "B=C", "A=" gives A an
      // empty value, and a bare "A" becomes "1".
      size_t eq = value.find('=');
      if (eq == std::string::npos) {
        options.defines.emplace_back(value, "1");
      } else {
        options.defines.emplace_back(value.substr(0, eq), value.substr(eq + 1));
      }
    } else {
      error = "unknown argument '" + word + "'";
      return false;
    }
  }
  // These two checks wait for the end of the loop because the switches may come in any order.
  if (!have_profile) {
    error = "no target profile (-T)";
    return false;
  }
  if (!spirv) {
    error = "DXIL output is not supported by this compiler: pass -spirv";
    return false;
  }
  return true;
}

}  // namespace dxc_standin
