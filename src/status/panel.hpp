// The status panel: a key-on meter for each of up to eleven channels, two spinners, the version,
// the time of day, the TSYNC and ZSYNC state and the scenario's name, drawn on every poll. The
// same pass samples the driver's key-on flags and counts the TSYNC channel's key-ons.
#pragma once

#include "console/console.hpp"
#include "driver/driver.hpp"
#include "interp/interpreter.hpp"

#include <array>
#include <cstdint>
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
};

struct panel {
  panel_state state;
  console::console& con;
  driver::driver_link& driver;
  interp::sync_state& sync;
  const std::string& scenario_name;
};

// One pass: samples every channel, counts TSYNC key-ons, draws what is shown, and leaves the
// cursor, the colour and text_attribute as it found them.
void draw_status_panel(panel& p);

// The name the panel shows: the file's own name without its folders, at most 12 columns (as a
// DOS name was), so that a long path cannot push the panel off its rows.
std::string panel_name(const std::string& scenario_name);

}  // namespace tav::status
