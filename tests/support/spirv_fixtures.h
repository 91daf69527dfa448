// Small SPIR-V and HLSL fixtures shared by the shader toolchain tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace shader_fixtures {

// Builds a module word by word: the 5-word header, then instructions.
class ModuleBuilder {
 public:
  explicit ModuleBuilder(uint32_t bound = 64);
  ModuleBuilder& Op(uint32_t opcode, std::initializer_list<uint32_t> operands);
  ModuleBuilder& OpWords(uint32_t opcode, const std::vector<uint32_t>& operands);
  // An instruction whose operands are `before`, then a zero-terminated string.
  ModuleBuilder& OpString(uint32_t opcode, std::initializer_list<uint32_t> before, std::string_view text,
                          std::initializer_list<uint32_t> after = {});
  const std::vector<uint32_t>& words() const { return words_; }
  std::vector<uint8_t> bytes() const;

 private:
  std::vector<uint32_t> words_;
};

// A minimal valid vertex module (void main with an entry point); with
// `names`, OpSource and OpName instructions are added.
std::vector<uint32_t> MinimalVertexModule(bool names);

// Hand-written HLSL sources the stand-in compiler accepts.
extern const char* const kVertexHlsl;
extern const char* const kPixelHlsl;  // declares bool specialisation constants 1000 and 1037 and uses clip()

// Compiles through the stand-in library (dlopen'd from the build folder).
// Empty on failure, `log` then holds the compiler's text.
std::vector<uint8_t> CompileWithStandIn(std::string_view hlsl, const std::vector<std::wstring>& args,
                                        std::string* log = nullptr);
std::vector<std::wstring> SpirvArgs(bool pixel, bool strip_debug);

std::vector<uint32_t> ToWords(const std::vector<uint8_t>& bytes);

}  // namespace shader_fixtures
