// StringBuffer: the translator's output text and indentation level
//. Plain 8-bit text; every statement an instruction translator
// emits starts with `indent()`.
#pragma once

#include <cstdint>
#include <iterator>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace pellacor {

struct StringBuffer {
  std::string out;           // the generated text
  uint32_t indentation = 0;  // tabs written by indent()

  template <typename... Args>
  void print(fmt::format_string<Args...> format, Args&&... args) {
    fmt::format_to(std::back_inserter(out), format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void println(fmt::format_string<Args...> format, Args&&... args) {
    print(format, std::forward<Args>(args)...);
    out.push_back('\n');
  }
  void indent() { out.append(indentation, '\t'); }
};

}  // namespace pellacor
