// Helpers of the translator tests: assemble, translate, find text.
#pragma once

#include <string>

#include "glslang_compile.h"
#include "pellacor/shader_recompiler.h"
#include "xenos_asm/xenos_asm.h"

namespace pellacor_test {

// Translates an assembled container with the common header; the test fails
// when the translator rejects it.
inline pellacor::ShaderRecompiler Translate(const xenos_asm::ShaderDesc& desc, const xenos_asm::Faults& faults = {}) {
  const xenos_asm::Assembled a = xenos_asm::Assemble(desc, faults);
  pellacor::ShaderRecompiler t;
  const bool ok = t.recompile(a.bytes.data(), a.bytes.size(), "// header");
  if (!ok) ADD_FAILURE() << "rejected: " << t.error();
  return t;
}

// The text of main from "void main(" on.
inline std::string MainOf(const pellacor::ShaderRecompiler& t) {
  const size_t at = t.out.find("\nvoid main(");
  return at == std::string::npos ? std::string() : t.out.substr(at + 1);
}

inline bool Has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

}  // namespace pellacor_test
