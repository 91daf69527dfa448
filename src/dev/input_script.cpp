// The developer input script over an SDL virtual gamepad.
#include "dev/input_script.h"

#include <SDL.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>

#include "rex/logging.h"

namespace morvex::dev {
namespace {

struct ButtonName {
  const char* name;
  int32_t button;
};
// SDL game controller button numbers.
constexpr ButtonName kButtons[] = {
    {"a", 0},     {"b", 1},      {"x", 2},     {"y", 3},      {"start", 6}, {"back", 4},
    {"up", 11},   {"down", 12},  {"left", 13}, {"right", 14}, {"lb", 9},    {"rb", 10},
};

// Raised by StopInputScript, and by StartInputScript before it replaces a running script. The
// script thread polls it between short sleeps, so it reacts within roughly 10 ms.
std::atomic<bool> g_stop{false};
// Stays joinable after Run has returned. Assigning over a joinable std::thread ends the process,
// so a join must come before each new start.
std::thread g_thread;

// strtol over the whole field, within 32 bits.
std::optional<int32_t> ParseInt32(const std::string& field) {
  if (field.empty()) return std::nullopt;
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would reject
  // a good number.
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(field.c_str(), &end, 10);
  // The end pointer must reach the field's last byte, so "12x" fails. The explicit range matters
  // where long has 64 bits and 3000000000 would parse without ERANGE.
  if (end != field.c_str() + field.size() || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) {
    return std::nullopt;
  }
  return static_cast<int32_t>(v);
}

bool Stopped() { return g_stop.load(std::memory_order_acquire); }

// Sleeps in 10 ms steps until `until`; false when stopped on the way.
bool WaitUntil(std::chrono::steady_clock::time_point until) {
  while (std::chrono::steady_clock::now() < until) {
    if (Stopped()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Asked once more because a deadline already in the past skips the loop, and a stop must still
  // be noticed then.
  return !Stopped();
}

// Owns its copy of the presses. They are played in list order, not sorted by time.
void Run(std::vector<Press> presses, std::chrono::steady_clock::time_point start) {
  // The pad can be attached only once SDL's controller subsystem is up. The inner loop asks SDL
  // every 50 ms but looks at the stop flag every 10 ms. Presses that fall due meanwhile are played
  // late, one after another.
  while (!(SDL_WasInit(SDL_INIT_GAMECONTROLLER) & SDL_INIT_GAMECONTROLLER)) {
    for (int i = 0; i < 5; ++i) {
      if (Stopped()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // SDL2 drops pad input while none of the program's windows has the
  // focus; a scripted run must not depend on where the focus is.
  SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
  SDL_VirtualJoystickDesc desc{};
  desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
  desc.naxes = 6;
  desc.nbuttons = 26;
  // One bit for each declared control: 26 bits for the buttons, 6 for the axes.
  desc.button_mask = 0x03FFFFFF;
  desc.axis_mask = 0x3F;
  desc.name = "morvex_input_script";
  // SDL2 answers a device index, where 0 is a valid index and -1 failure.
  const int index = SDL_JoystickAttachVirtualEx(&desc);
  SDL_Joystick* joy = index >= 0 ? SDL_JoystickOpen(index) : nullptr;
  if (joy == nullptr) {
    REX_ERROR(rex::LogCore(), "morvex_input_script: no virtual gamepad: {}", SDL_GetError());
    return;
  }
  REX_INFO(rex::LogCore(), "morvex_input_script: virtual gamepad attached (id {}), {} presses",
           SDL_JoystickInstanceID(joy), presses.size());
  for (const Press& p : presses) {
    // Deadlines count from the common start, so delays do not add up. Presses do not overlap
    // either: in "0:a:500,200:b", b goes down only after a is released at about 500 ms.
    if (!WaitUntil(start + std::chrono::milliseconds(p.time_ms))) break;
    REX_INFO(rex::LogCore(), "morvex_input_script: {} ms: {} down ({} ms)", p.time_ms, p.name, p.hold_ms);
    SDL_JoystickSetVirtualButton(joy, p.button, SDL_PRESSED);
    // The hold counts from the actual press, so a late press still gets its full length.
    const bool held = WaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(p.hold_ms));
    // Released even when the hold was cut short, so that a stop leaves no button down.
    SDL_JoystickSetVirtualButton(joy, p.button, SDL_RELEASED);
    if (!held || Stopped()) break;
  }
  REX_INFO(rex::LogCore(), "morvex_input_script: done");
}

}  // namespace

std::optional<int32_t> ButtonByName(std::string_view name) {
  for (const ButtonName& b : kButtons) {
    if (name == b.name) return b.button;
  }
  return std::nullopt;
}

std::optional<std::vector<Press>> ParseInputScript(std::string_view script) {
  std::vector<Press> presses;
  bool ok = true;
  size_t pos = 0;
  // With pos equal to the size, one last empty piece is read; pos then becomes size + 1 and the
  // loop ends.
  while (ok && pos <= script.size()) {
    size_t comma = script.find(',', pos);
    if (comma == std::string_view::npos) comma = script.size();
    const std::string piece(script.substr(pos, comma - pos));
    pos = comma + 1;
    if (piece.empty()) continue;
    std::string fields[3];
    size_t start = 0;
    for (int f = 0; f < 3; ++f) {
      const size_t colon = piece.find(':', start);
      if (colon == std::string::npos) {
        fields[f] = piece.substr(start);
        start = std::string::npos;
        break;
      }
      fields[f] = piece.substr(start, colon - start);
      start = colon + 1;
    }
    // A piece without a third colon leaves the later fields empty; note
    // whether a hold field was written at all.
    Press p;
    std::optional<int32_t> time = ParseInt32(fields[0]);
    if (!time) {
      REX_ERROR(rex::LogCore(), "morvex_input_script: bad time in '{}'", piece);
      ok = false;
      break;
    }
    p.time_ms = *time;
    // An empty hold field, as in "500:a:", counts as absent and keeps the default of 100 ms.
    if (!fields[2].empty()) {
      std::optional<int32_t> hold = ParseInt32(fields[2]);
      if (!hold || *hold < 1) {
        REX_ERROR(rex::LogCore(), "morvex_input_script: bad hold in '{}'", piece);
        ok = false;
        break;
      }
      p.hold_ms = *hold;
    }
    // A piece without a colon, such as "500", has an empty name here and fails as an unknown
    // button.
    std::optional<int32_t> button = ButtonByName(fields[1]);
    if (!button) {
      REX_ERROR(rex::LogCore(),
                "morvex_input_script: unknown button '{}' (a b x y start back up down left right lb rb)",
                fields[1]);
      ok = false;
      break;
    }
    p.button = *button;
    p.name = fields[1];
    presses.push_back(std::move(p));
  }
  if (!ok || presses.empty()) {
    REX_ERROR(rex::LogCore(), "morvex_input_script: '{}' does not parse; off", script);
    return std::nullopt;
  }
  return presses;
}

bool StartInputScript(const std::string& script) {
  // Parsed before the old thread is touched, so a bad script leaves a running one alone.
  std::optional<std::vector<Press>> presses = ParseInputScript(script);
  if (!presses) return false;
  // One script per process; a finished one is joined first.
  if (g_thread.joinable()) {
    g_stop.store(true);
    g_thread.join();
  }
  // Cleared only after the join; earlier, the old thread could miss its stop and the join would
  // wait for its whole script.
  g_stop.store(false);
  const auto start = std::chrono::steady_clock::now();
  g_thread = std::thread(Run, std::move(*presses), start);
  return true;
}

void StopInputScript() {
  g_stop.store(true);
  if (g_thread.joinable()) g_thread.join();
}

}  // namespace morvex::dev
