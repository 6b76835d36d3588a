// The status panel: a key-on meter for each of up to eleven channels, two spinners, the version,
// the time of day, the TSYNC and ZSYNC state and the scenario's name, drawn on every poll. The
// same pass samples the driver's key-on flags and counts the TSYNC channel's key-ons.
//
// Counting. The driver flips a channel's flag at every key-on and also counts the key-ons of each
// channel in its state area. While the program polls, a pass counts every key-on that the counts
// show since the last pass, however close together they came, as the original's busy loop saw
// every flip. The first pass, the first pass after a stretch without polls (a timed delay, an
// external program), a pass whose counts cannot be read and a channel whose count went back (a
// new driver) count by the flag: a flag that differs from its last sample is one key-on, one that
// flipped back is none.
#pragma once

#include "console/console.hpp"
#include "driver/driver.hpp"
#include "interp/interpreter.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tav::status {

inline constexpr int channel_count = 11;

// Panel channel index (the driver's order) to channel number (1-6 FM, 7-9 SSG, 10 PCM, 11 rhythm).
inline constexpr std::array<std::uint8_t, channel_count> channel_number_map = {1, 2, 3, 4, 5, 6, 10, 11, 7, 8, 9};

// The panel's own memory, kept for the whole run.
struct panel_state {
  std::array<std::uint16_t, channel_count> keyon_last{};  // the key-on bit as last sampled (0 or 80h)
  std::array<std::int16_t, channel_count> meter_level{};
  std::array<std::uint8_t, channel_count> meter_phase{};
  std::uint8_t panel_spin_count = 0;
  // Each channel index's key-on count as of the last pass, a flip that the flag shows before the
  // count does included; meaningful while counts_known.
  std::array<std::uint32_t, channel_count> keyon_seen{};
  bool counts_known = false;
};

// How often a waiting program passes while something shown moves: a falling meter steps each
// 1/60 s; the panel's spinner alone turns each 1/15 s.
inline constexpr auto meter_pass = std::chrono::microseconds(1'000'000 / 60);
inline constexpr auto spinner_pass = std::chrono::microseconds(1'000'000 / 15);

struct panel {
  panel_state state;
  console::console& con;
  driver::driver_link& driver;
  interp::sync_state& sync;
  const std::string& scenario_name;
};

// One pass: samples every channel, counts TSYNC key-ons, draws what is shown, and leaves the
// cursor, the colour and text_attribute as it found them. It tells the console when what it drew
// changes by itself (motion_after), and takes the console's mark of a stretch without polls.
void draw_status_panel(panel& p);

// The name the panel shows from a column: the file's own name without its folders, whole while it
// ends before the row's last column, cut there otherwise (never inside a two-byte character), but
// never to fewer than the 12 columns of a DOS name. Text in the last column would move the cursor
// on to the next row, and on the window's last row scroll the screen.
std::string panel_name(const std::string& scenario_name, int column);

// Key-ons added to t_counter as that many single events: each adds one, 255 wraps to 0, and a
// result above 250 becomes 250.
std::uint8_t add_keyons(std::uint8_t t_counter, std::uint32_t keyons);

// From a moment of the system clock to the next turn of its minute, a little past it.
std::chrono::microseconds until_next_minute(std::chrono::system_clock::time_point now);

}  // namespace tav::status
