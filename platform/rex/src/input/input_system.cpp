// Stand-in for the recompilation kit's input system over SDL2 controllers.
#include "rex/input/input_system.h"

#include <SDL.h>

#include <atomic>

namespace rex::input {
namespace {
// Turns SDL game controllers into the big-endian pad state the guest reads. Add and remove events
// open and close pads in a fixed set of slots, and a slot's position is the guest's user index.
// GetState takes a reading from the test source if one is set, otherwise from SDL, and byte-swaps
// it into the guest record. mutex_ guards the slots, the source and the packet counters, while the
// frame-read delay is a separate atomic that needs no lock.
std::atomic<FrameReadDelayFunction> g_delay{nullptr};

// Guest fields are big-endian: 0x1000 is stored as 0x0010.
uint16_t Swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

struct ButtonBit {
  SDL_GameControllerButton sdl;
  uint16_t bit;
};
constexpr ButtonBit kButtonBits[] = {
    {SDL_CONTROLLER_BUTTON_DPAD_UP, X_INPUT_GAMEPAD_DPAD_UP},
    {SDL_CONTROLLER_BUTTON_DPAD_DOWN, X_INPUT_GAMEPAD_DPAD_DOWN},
    {SDL_CONTROLLER_BUTTON_DPAD_LEFT, X_INPUT_GAMEPAD_DPAD_LEFT},
    {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, X_INPUT_GAMEPAD_DPAD_RIGHT},
    {SDL_CONTROLLER_BUTTON_START, X_INPUT_GAMEPAD_START},
    {SDL_CONTROLLER_BUTTON_BACK, X_INPUT_GAMEPAD_BACK},
    {SDL_CONTROLLER_BUTTON_LEFTSTICK, X_INPUT_GAMEPAD_LEFT_THUMB},
    {SDL_CONTROLLER_BUTTON_RIGHTSTICK, X_INPUT_GAMEPAD_RIGHT_THUMB},
    {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, X_INPUT_GAMEPAD_LEFT_SHOULDER},
    {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, X_INPUT_GAMEPAD_RIGHT_SHOULDER},
    {SDL_CONTROLLER_BUTTON_A, X_INPUT_GAMEPAD_A},
    {SDL_CONTROLLER_BUTTON_B, X_INPUT_GAMEPAD_B},
    {SDL_CONTROLLER_BUTTON_X, X_INPUT_GAMEPAD_X},
    {SDL_CONTROLLER_BUTTON_Y, X_INPUT_GAMEPAD_Y},
};
}  // namespace

void SetFrameReadDelayFunction(FrameReadDelayFunction fn) { g_delay.store(fn); }
FrameReadDelayFunction GetFrameReadDelayFunction() { return g_delay.load(); }

InputSystem::InputSystem() = default;

InputSystem::~InputSystem() {
  std::lock_guard lock(mutex_);
  for (void*& p : pads_) {
    // Once the controller subsystem has shut down, SDL has closed its pads itself, and closing
    // them again would touch freed objects.
    if (p != nullptr && SDL_WasInit(SDL_INIT_GAMECONTROLLER)) {
      SDL_GameControllerClose(static_cast<SDL_GameController*>(p));
    }
    p = nullptr;
  }
}

void InputSystem::OnControllerAdded(int device_index) {
  SDL_GameController* pad = SDL_GameControllerOpen(device_index);
  if (pad == nullptr) return;
  std::lock_guard lock(mutex_);
  for (void* p : pads_) {
    if (p == pad) return;  // SDL hands out one object per device
  }
  // Takes the first free slot, so a pad plugged in after another was removed can inherit its user
  // index while the rest keep theirs.
  for (void*& p : pads_) {
    if (p == nullptr) {
      p = pad;
      return;
    }
  }
  SDL_GameControllerClose(pad);  // four pads at most
}

// SDL reports a removal by instance id, not by the device index used when adding, so each open pad
// is asked for its id.
void InputSystem::OnControllerRemoved(int32_t instance_id) {
  std::lock_guard lock(mutex_);
  for (void*& p : pads_) {
    auto* pad = static_cast<SDL_GameController*>(p);
    if (pad != nullptr &&
        SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(pad)) == instance_id) {
      SDL_GameControllerClose(pad);
      p = nullptr;
    }
  }
}

void InputSystem::SetSourceForTesting(Source source) {
  std::lock_guard lock(mutex_);
  source_ = std::move(source);
}

// Expects mutex_ to be held and user_index to be below 4; GetState ensures both. An empty slot or
// detached pad gives a default reading.
PadReading InputSystem::ReadSdl(uint32_t user_index) {
  PadReading r;
  auto* pad = static_cast<SDL_GameController*>(pads_[user_index]);
  if (pad == nullptr || !SDL_GameControllerGetAttached(pad)) return r;
  r.connected = true;
  for (const ButtonBit& b : kButtonBits) {
    if (SDL_GameControllerGetButton(pad, b.sdl)) r.buttons |= b.bit;
  }
  auto trigger = [&](SDL_GameControllerAxis a) {
    int v = SDL_GameControllerGetAxis(pad, a);
    // Scales 0..32767 to 0..255, rounding down: 16384 gives 127 and 32767 gives 255.
    return static_cast<uint8_t>(v <= 0 ? 0 : v * 255 / 32767);
  };
  r.left_trigger = trigger(SDL_CONTROLLER_AXIS_TRIGGERLEFT);
  r.right_trigger = trigger(SDL_CONTROLLER_AXIS_TRIGGERRIGHT);
  // SDL's y axes point down, the guest's up.
  auto inv = [](int v) { return static_cast<int16_t>(v == -32768 ? 32767 : -v); };
  r.thumb[0] = SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_LEFTX);
  // inv treats -32768 apart because its negation, 32768, does not fit in 16 bits; it becomes
  // 32767.
  r.thumb[1] = inv(SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_LEFTY));
  r.thumb[2] = SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_RIGHTX);
  r.thumb[3] = inv(SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_RIGHTY));
  return r;
}

uint32_t InputSystem::GetState(uint32_t user_index, X_INPUT_STATE* out) {
  if (out == nullptr) return X_ERROR_DEVICE_NOT_CONNECTED;
  *out = X_INPUT_STATE{};
  // Must come before pads_ and packet_ are indexed. The record is already zeroed, so a failed read
  // leaves no stale input.
  if (user_index >= 4) return X_ERROR_DEVICE_NOT_CONNECTED;
  std::lock_guard lock(mutex_);
  PadReading r = source_ ? source_(user_index) : ReadSdl(user_index);
  if (!r.connected) return X_ERROR_DEVICE_NOT_CONNECTED;
  // Counts successful reads, so the number advances even when the pad has not changed.
  ++packet_[user_index];
  out->packet_number = __builtin_bswap32(packet_[user_index]);
  out->gamepad.buttons = Swap16(r.buttons);
  // Triggers are single bytes and need no swap.
  out->gamepad.left_trigger = r.left_trigger;
  out->gamepad.right_trigger = r.right_trigger;
  out->gamepad.thumb_lx = static_cast<int16_t>(Swap16(static_cast<uint16_t>(r.thumb[0])));
  out->gamepad.thumb_ly = static_cast<int16_t>(Swap16(static_cast<uint16_t>(r.thumb[1])));
  out->gamepad.thumb_rx = static_cast<int16_t>(Swap16(static_cast<uint16_t>(r.thumb[2])));
  out->gamepad.thumb_ry = static_cast<int16_t>(Swap16(static_cast<uint16_t>(r.thumb[3])));
  return X_ERROR_SUCCESS;
}

}  // namespace rex::input
