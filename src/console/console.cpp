#include "console/console.hpp"

#include "platform/text_output.hpp"

#include <cstdarg>

namespace tav::console {

namespace {
// A pass of its own when there is no waiter to sleep on (tests, on a fake clock).
constexpr std::uint32_t clock_pass_ms = 17;
}

console::console(platform::keyboard& k, platform::clock& c)
    : own_screen_(std::make_unique<platform::vram_screen>()), screen(*own_screen_), keyboard(k), clock(c) {}

console::console(platform::text_screen& s, platform::keyboard& k, platform::clock& c)
    : screen(s), keyboard(k), clock(c) {}

void set_color(console& con, unsigned code) {
  const std::uint8_t index = colour_index(code & 0x0F);
  con.screen.set_color(index);
  con.state.text_attribute = index;
}

void move_cursor(console& con, unsigned x, unsigned y) {
  con.screen.go_to(static_cast<int>(x & 0xFF) + 1, static_cast<int>(y & 0xFF) + 1);
}

void clear_screen(console& con, unsigned mode) {
  if ((mode & 1) == 0) return;
  con.screen.set_window(1, 1, platform::screen_columns, platform::screen_rows - 1);
  con.screen.clear();
}

void clear_line(console& con, unsigned y) {
  con.screen.go_to(1, static_cast<int>(y & 0xFF) + 1);
  con.screen.clear_to_eol();
}

void show_cursor(console& con, unsigned on) {
  con.state.cursor_shown = (on & 0xFF) != 0;
  con.screen.set_cursor_shown(con.state.cursor_shown);
}

void show_function_keys(console& con, unsigned on) {
  con.state.function_keys_shown = (on & 0xFF) != 0;
  con.screen.console_output(con.state.function_keys_shown ? "\x1b[>1l" : "\x1b[>1h");
}

void delay_tenths(console& con, unsigned n) {
  n &= 0xFF;
  if (n == 0) return;
  if (con.before_wait) con.before_wait();
  con.clock.sleep_ms(n * 100);
  note_unpolled_stretch(con);
}

void note_unpolled_stretch(console& con) { con.unpolled_stretch = true; }

bool poll_escape(console& con) {
  if (con.state.abort_state != 0) return true;
  if (con.on_poll) con.on_poll();
  con.last_poll = std::chrono::steady_clock::now();
  if (!con.keyboard.esc_held()) return false;
  con.state.abort_state = con.keyboard.shift_held() ? 2 : 1;
  return true;
}

void flush_keys(console& con) {
  do {
    con.keyboard.reset();
    if (con.flush_system_keys) con.flush_system_keys();
  } while (con.keyboard.key_waiting());
}

void wait_key(console& con) {
  flush_keys(con);
  for (;;) {
    poll_escape(con);
    if (con.keyboard.key_waiting()) return;
    wait_pass(con);
  }
}

void screen_print(console& con, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  const std::string text = platform::vformat_text(format, args);
  va_end(args);
  con.screen.print(text);
}

void wait_pass(console& con) {
  if (con.before_wait) con.before_wait();
  if (con.waiter == nullptr) {
    con.clock.sleep_ms(clock_pass_ms);
    return;
  }
  // The waiter keeps an event that came after the poll looked, so nothing between the poll and
  // this sleep is slept through.
  std::optional<platform::idle_waiter::time_point> deadline;
  if (con.motion_after) deadline = con.last_poll + *con.motion_after;
  con.waiter->wait_for_event(deadline);
}

}  // namespace tav::console
