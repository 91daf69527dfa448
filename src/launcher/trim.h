// White-space trimming for the launcher's texts.
#pragma once

#include <string>

namespace morvex::launcher {

// `text` without leading and trailing space, tab, LF, VT, FF and CR.
std::string Trim(std::string text);

}  // namespace morvex::launcher
