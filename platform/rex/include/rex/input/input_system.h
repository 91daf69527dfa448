// Stand-in for the recompilation kit's input system: up to four SDL game
// controllers as the guest's pads.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

namespace rex::input {

// Guest pad state, big-endian as in guest memory.
// 0x00 buttons, 0x02 left_trigger, 0x03 right_trigger,
// 0x04 thumb_lx, 0x06 thumb_ly, 0x08 thumb_rx, 0x0A thumb_ry.
struct X_INPUT_GAMEPAD {
  uint16_t buttons;  // big-endian
  uint8_t left_trigger;
  uint8_t right_trigger;
  int16_t thumb_lx;  // big-endian
  int16_t thumb_ly;
  int16_t thumb_rx;
  int16_t thumb_ry;
};
static_assert(sizeof(X_INPUT_GAMEPAD) == 12);

// 0x00 packet_number (big-endian), 0x04 gamepad.
struct X_INPUT_STATE {
  uint32_t packet_number;
  X_INPUT_GAMEPAD gamepad;
};
static_assert(sizeof(X_INPUT_STATE) == 16);

// Button bits of X_INPUT_GAMEPAD::buttons (after the byte swap).
enum : uint16_t {
  X_INPUT_GAMEPAD_DPAD_UP = 0x0001,
  X_INPUT_GAMEPAD_DPAD_DOWN = 0x0002,
  X_INPUT_GAMEPAD_DPAD_LEFT = 0x0004,
  X_INPUT_GAMEPAD_DPAD_RIGHT = 0x0008,
  X_INPUT_GAMEPAD_START = 0x0010,
  X_INPUT_GAMEPAD_BACK = 0x0020,
  X_INPUT_GAMEPAD_LEFT_THUMB = 0x0040,
  X_INPUT_GAMEPAD_RIGHT_THUMB = 0x0080,
  X_INPUT_GAMEPAD_LEFT_SHOULDER = 0x0100,
  X_INPUT_GAMEPAD_RIGHT_SHOULDER = 0x0200,
  X_INPUT_GAMEPAD_A = 0x1000,
  X_INPUT_GAMEPAD_B = 0x2000,
  X_INPUT_GAMEPAD_X = 0x4000,
  X_INPUT_GAMEPAD_Y = 0x8000,
};

inline constexpr uint32_t X_ERROR_SUCCESS = 0;
inline constexpr uint32_t X_ERROR_DEVICE_NOT_CONNECTED = 0x48F;

// Host-order state of one pad: what a source reports.
struct PadReading {
  bool connected = false;
  uint16_t buttons = 0;
  uint8_t left_trigger = 0;
  uint8_t right_trigger = 0;
  int16_t thumb[4] = {};
};

class InputSystem {
 public:
  InputSystem();
  ~InputSystem();

  // Reads pad `user_index` (0..3) into `out` in guest byte order.
  // X_ERROR_SUCCESS when connected, else X_ERROR_DEVICE_NOT_CONNECTED (and
  // `out` zeroed). Any thread.
  uint32_t GetState(uint32_t user_index, X_INPUT_STATE* out);

  // UI thread: opens and closes SDL game controllers as they come and go
  // (SDL_CONTROLLERDEVICEADDED / REMOVED), pad slots in order of arrival.
  void OnControllerAdded(int device_index);
  void OnControllerRemoved(int32_t instance_id);

  // Tests: replaces SDL as the source of the pads (null restores SDL).
  using Source = std::function<PadReading(uint32_t user_index)>;
  void SetSourceForTesting(Source source);

 private:
  PadReading ReadSdl(uint32_t user_index);
  std::mutex mutex_;
  void* pads_[4] = {};  // SDL_GameController*, guarded by mutex_
  uint32_t packet_[4] = {};
  Source source_;
};

// Called before each pad read of the title (the frame-read delay), or not
// at all when null; answers the microseconds the read waits first. Any
// thread.
using FrameReadDelayFunction = uint32_t (*)();
void SetFrameReadDelayFunction(FrameReadDelayFunction fn);
FrameReadDelayFunction GetFrameReadDelayFunction();

}  // namespace rex::input
