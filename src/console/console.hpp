// The console layer: the only way the rest of the program touches the screen and the keyboard.
// Its state lives in console_state; the services it rests on are handed in.
#pragma once

#include "platform/clock.hpp"
#include "platform/keyboard.hpp"

#include <cstdint>
#include <functional>

namespace tav::console {

struct console_state {
  std::uint8_t text_attribute = 7;  // console colour index last chosen by set_color
  std::uint8_t abort_state = 0;     // 0 running, 1 ESC, 2 ESC with SHIFT; never cleared
  bool cursor_shown = true;
  bool function_keys_shown = true;
};

struct console {
  console(platform::keyboard& k, platform::clock& c) : keyboard(k), clock(c) {}

  console_state state;
  platform::keyboard& keyboard;
  platform::clock& clock;
  // Drawn by every poll before ESC is sensed (the status panel hooks in here).
  std::function<void()> on_poll;
};

void show_cursor(console& con, unsigned on);
// Waits n tenths of a second (0-255, as its low byte); nothing is polled meanwhile.
void delay_tenths(console& con, unsigned n);
// True once ESC has been seen; records SHIFT in abort_state at the first sighting.
bool poll_escape(console& con);
// Called by a pass that only waits, before it polls: sleeps briefly so that an idle wait does
// not spin.
void wait_pass(console& con);

}  // namespace tav::console
