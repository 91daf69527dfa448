/*
 * Cuts a text down to the span from its first to its last non-blank character; an all-blank text
 * comes back empty.
 */
#include "launcher/trim.h"

namespace morvex::launcher {

std::string Trim(std::string text) {
  constexpr const char* kBlank = " \t\n\v\f\r";
  const size_t first = text.find_first_not_of(kBlank);
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

}  // namespace morvex::launcher
