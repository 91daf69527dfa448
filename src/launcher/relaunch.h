// Starting the program again in a fresh process, without the setup
// switches (after an import that needs a clean process). UI thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace morvex::launcher {

// The arguments for the new process (after its argv[0]): `args` (this
// process's, after its program name) without any argument that begins
// with "--morvex_setup"; a bare "--morvex_setup_source" (no "=") also
// takes the next argument as its value unless that begins with "--".
std::vector<std::string> ArgumentsWithoutSetup(const std::vector<std::string>& args);

// Starts `executable` with this process's arguments less the setup
// switches and the same environment; not waited for. Answers the new
// process id, or 0 with `error` = "could not start <file name>".
int RelaunchWithoutSetup(const std::filesystem::path& executable, std::string& error);

}  // namespace morvex::launcher
