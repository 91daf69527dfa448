// Boolean specialisation pass.
#include "pellacor/bool_spec.h"

#include <cctype>
#include <cstdlib>
#include <set>
#include <string_view>

namespace quelm_bool_spec {

// Running totals over successful Specialise calls. Relaxed order is enough because each counter is
// a plain sum and neither publishes other data.
std::atomic<uint64_t> g_constants{0};
std::atomic<uint64_t> g_shaders{0};

// Rewrites BOOL_BIT(n) to QUELM_BOOL_n in a copy of the text and returns the number of distinct n.
// Each return of 0 happens before hlsl is assigned, so the caller's string is then unchanged.
uint64_t Specialise(std::string& hlsl) {
  if (const char* v = std::getenv("QUELM_NORVI_BOOL_SPEC"); v != nullptr && v[0] == '0') return 0;
  if (hlsl.find("\nvoid main(") == std::string::npos) return 0;

  constexpr std::string_view kCall = "BOOL_BIT(";
  std::set<uint32_t> indices;
  std::string text;
  text.reserve(hlsl.size() + 256);
  size_t copied = 0;
  for (size_t at = hlsl.find(kCall); at != std::string::npos; at = hlsl.find(kCall, at)) {
    size_t p = at + kCall.size();
    uint32_t value = 0;
    size_t digits = 0;
    while (p < hlsl.size() && std::isdigit(static_cast<unsigned char>(hlsl[p]))) {
      // Accumulation stops once value passes 255, so a long digit run cannot overflow:
      // BOOL_BIT(99999) stops at 999 and is rejected below, while p still moves past the digits.
      if (value <= 255) value = value * 10 + uint32_t(hlsl[p] - '0');
      ++p;
      ++digits;
    }
    // Rejects a match inside a longer identifier, such as MY_BOOL_BIT(3).
    const bool boundary =
        at == 0 || !(std::isalnum(static_cast<unsigned char>(hlsl[at - 1])) || hlsl[at - 1] == '_');
    text.append(hlsl, copied, at - copied);
    if (digits > 0 && p < hlsl.size() && hlsl[p] == ')' && value <= 255 && boundary) {
      indices.insert(value);
      text += "QUELM_BOOL_";
      text += std::to_string(value);
      at = p + 1;
    } else {
      text += kCall;
      at += kCall.size();
    }
    copied = at;
  }
  if (indices.empty()) return 0;
  text.append(hlsl, copied, std::string::npos);

  std::string block =
      "\n// quelm-nx: bool constants as specialization constants (quelm_bool_spec.h)\n#ifdef __spirv__\n";
  for (uint32_t n : indices) {
    const std::string s = std::to_string(n);
    // The default 2 means not specialised: select then falls back to BOOL_BIT(n). A pipeline value
    // of 0 or 1 replaces the run-time bit.
    block += "[[vk::constant_id(" + std::to_string(n + kFirstConstantId) + ")]] const uint g_quelmBool" +
             s + " = 2;\n";
    block += "#define QUELM_BOOL_" + s + " select(g_quelmBool" + s + " == 2u, BOOL_BIT(" + s +
             "), g_quelmBool" + s + " != 0u)\n";
  }
  block += "#else\n";
  for (uint32_t n : indices) {
    const std::string s = std::to_string(n);
    block += "#define QUELM_BOOL_" + s + " BOOL_BIT(" + s + ")\n";
  }
  block += "#endif\n";

  // The block goes in after the scan, so the BOOL_BIT calls in its own macros are not rewritten
  // into references to themselves.
  const size_t main = text.find("void main(");
  size_t at = main == std::string::npos ? std::string::npos : text.rfind('\n', main);
  if (at == std::string::npos) at = 0;
  text.insert(at, block);
  hlsl = std::move(text);
  g_shaders.fetch_add(1, std::memory_order_relaxed);
  g_constants.fetch_add(indices.size(), std::memory_order_relaxed);
  return indices.size();
}

}  // namespace quelm_bool_spec
