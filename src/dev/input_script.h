// The developer input script: timed presses of a virtual gamepad, for
// repeatable runs without a player ("ms:button[:hold_ms],...").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvex::dev {

struct Press {
  int32_t time_ms = 0;   // after the script's start
  int32_t hold_ms = 100;
  int32_t button = 0;    // SDL game controller button
  std::string name;      // as written
};

// The SDL button of a script name, or nothing.
std::optional<int32_t> ButtonByName(std::string_view name);

// Parses a whole script; nothing (after logging why) when any piece is
// bad or there is no piece at all.
std::optional<std::vector<Press>> ParseInputScript(std::string_view script);

// UI thread. True when the script parsed and its thread started.
bool StartInputScript(const std::string& script);
// UI thread. Stops the script thread and waits for it; harmless without one.
void StopInputScript();

}  // namespace morvex::dev
