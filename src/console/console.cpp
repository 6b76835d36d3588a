#include "console/console.hpp"

namespace tav::console {

void show_cursor(console& con, unsigned on) { con.state.cursor_shown = (on & 0xFF) != 0; }

void delay_tenths(console& con, unsigned n) {
  n &= 0xFF;
  if (n != 0) con.clock.sleep_ms(n * 100);
}

bool poll_escape(console& con) {
  if (con.state.abort_state != 0) return true;
  if (con.on_poll) con.on_poll();
  if (!con.keyboard.esc_held()) return false;
  con.state.abort_state = con.keyboard.shift_held() ? 2 : 1;
  return true;
}

void wait_pass(console& con) { con.clock.sleep_ms(1); }

}  // namespace tav::console
