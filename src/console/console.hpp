// The console layer: the only way the rest of the program touches the screen and the keyboard.
// Its state lives in console_state; the services it rests on are handed in.
#pragma once

#include "platform/clock.hpp"
#include "platform/keyboard.hpp"
#include "platform/text_screen.hpp"
#include "platform/vram_screen.hpp"
#include "platform/waiter.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace tav::console {

struct console_state {
  std::uint8_t text_attribute = 7;  // console colour index last chosen by set_color
  std::uint8_t abort_state = 0;     // 0 running, 1 ESC, 2 ESC with SHIFT; never cleared
  bool cursor_shown = true;
  bool function_keys_shown = true;
};

struct console {
 private:
  std::unique_ptr<platform::vram_screen> own_screen_;  // first: the screen below may be this one

 public:
  // A console on a screen that nobody shows (the screen is kept in memory only).
  console(platform::keyboard& k, platform::clock& c);
  console(platform::text_screen& s, platform::keyboard& k, platform::clock& c);

  console_state state;
  platform::text_screen& screen;
  platform::keyboard& keyboard;
  platform::clock& clock;
  // Where a waiting pass sleeps; without one it sleeps on the clock for a pass of 1/60 s.
  platform::idle_waiter* waiter = nullptr;
  // Drawn by every poll before ESC is sensed (the status panel hooks in here).
  std::function<void()> on_poll;
  // How long after the last poll the screen changes by itself (a falling meter, a spinner, the
  // clock), as the poll's drawing found it; none while nothing shown moves, so that a waiting pass
  // sleeps until the driver or a key wakes it.
  std::optional<std::chrono::microseconds> motion_after;
  std::chrono::steady_clock::time_point last_poll{};
  // The program has gone without polls (a timed delay, an external program) since the last poll;
  // the next poll's drawing takes it.
  bool unpolled_stretch = false;
  // Empties the keyboard buffer of the system as well (DOS's own buffer).
  std::function<void()> flush_system_keys;
  // Called before the program sleeps (a delay or a waiting pass): the screen is brought up to date.
  std::function<void()> before_wait;
};

// Colour code (low 4 bits) to console colour index: bits 1 and 2 exchanged.
constexpr std::uint8_t colour_index(unsigned code) {
  return static_cast<std::uint8_t>((code & 9) | ((code & 4) >> 1) | ((code & 2) << 1));
}

void set_color(console& con, unsigned code);
void move_cursor(console& con, unsigned x, unsigned y);
void clear_screen(console& con, unsigned mode);
void clear_line(console& con, unsigned y);
void show_cursor(console& con, unsigned on);
void show_function_keys(console& con, unsigned on);
// Waits n tenths of a second (0-255, as its low byte); nothing is polled meanwhile, and the wait
// is marked as a stretch without polls.
void delay_tenths(console& con, unsigned n);
// Marks that the program has just gone without polls for a while (an external program ran).
void note_unpolled_stretch(console& con);
// True once ESC has been seen; records SHIFT in abort_state at the first sighting.
bool poll_escape(console& con);
// Waits until a key is in the keyboard buffer, polling all the while; the key stays there.
void wait_key(console& con);
void flush_keys(console& con);
// Formats with a fixed format and writes the text at the cursor.
void screen_print(console& con, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Called by a pass that only waits, before it polls: sleeps until a key or a driver change comes,
// or until the screen changes by itself (motion_after from the last poll), whichever is first.
void wait_pass(console& con);

}  // namespace tav::console
