// Starting the program again in a fresh process, without the setup
// switches (after an import that needs a clean process).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace morvex::launcher {

// The arguments for the child: this process's own, without the setup
// switches (--morvex_setup, --morvex_setup_source, --morvex_setup_settings,
// --morvex_setup_fresh_process, with or without a value).
std::vector<std::string> ArgumentsWithoutSetup(const std::vector<std::string>& args);

// Starts `exe_path` with this process's arguments less the setup switches
// and the same environment. Answers the child's id, or 0 with `error` set
// ("could not start " and the reason).
int RelaunchWithoutSetup(const std::filesystem::path& exe_path, std::string& error);

}  // namespace morvex::launcher
