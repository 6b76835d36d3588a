// The keyboard as the program senses it: four questions asked by polling, as the PC-9801's BIOS
// answered them.
#pragma once

namespace tav::platform {

class keyboard {
 public:
  virtual ~keyboard() = default;
  virtual bool esc_held() = 0;     // is ESC down at this moment?
  virtual bool shift_held() = 0;   // is SHIFT down at this moment?
  virtual bool key_waiting() = 0;  // has a key been pressed since the last reset?
  virtual void reset() = 0;        // empties the keyboard buffer
};

// No keyboard at all: nothing is ever held or waiting.
class no_keyboard final : public keyboard {
 public:
  bool esc_held() override { return false; }
  bool shift_held() override { return false; }
  bool key_waiting() override { return false; }
  void reset() override {}
};

}  // namespace tav::platform
