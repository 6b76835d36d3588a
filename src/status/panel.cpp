#include "status/panel.hpp"

#include "pavo2/segment.hpp"
#include "platform/sjis.hpp"
#include "status/texts.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tav::status {

namespace {

// The channels in screen order (by channel number), each shown when status_channels exceeds its
// threshold: 1-3 show channels 1 to n; 4-6 add 7, 8, 9; 7-9 add 4, 5, 6; 10 adds 10; 11 all.
struct meter_slot {
  std::uint8_t index;
  std::uint8_t threshold;
};
constexpr std::array<meter_slot, channel_count> meter_order = {{
    {0, 0}, {1, 1}, {2, 2}, {3, 6}, {4, 7}, {5, 8}, {8, 3}, {9, 4}, {10, 5}, {6, 9}, {7, 10}}};

void at(panel& p, int column, int row) { p.con.screen.go_to(column, row); }

// The pattern of meter row k (1 bottom, 2 middle, 3 top) at a level: the row lights at 8 k and
// half-lights from 8 k - 3.
const char* meter_row(int level, int k) {
  const int threshold = 8 * k;
  return level >= threshold ? text::meter_lit : level + 3 >= threshold ? text::meter_half : text::meter_dark;
}

int fallen(int level) { return level > 2 ? level - 2 : 0; }

// True while the passes to come without a key-on still change how the meter is drawn.
bool still_falling(int level) {
  for (int k = 1; k <= 3; ++k)
    if (meter_row(level, k) != meter_row(0, k)) return true;
  return false;
}

// The driver's key-on counts, channel number 1 first, read until two reads agree (each count is
// read byte by byte and may be caught in the middle of an increase). None when they cannot be
// read, or never hold still.
std::optional<std::array<std::uint32_t, channel_count>> read_keyon_counts(driver::driver_link& link) {
  std::array<std::uint32_t, channel_count> counts{};
  if (link.port == nullptr || !link.port->read_keyon_counts(counts)) return std::nullopt;
  return counts;
}

// What a pass knows of the driver's counts.
struct count_sample {
  const std::optional<std::array<std::uint32_t, channel_count>>& counts;
  bool in_step;  // the last pass read them too, and no stretch without polls came between
};

// The key-ons of channel index i since the last pass; records what this pass saw.
std::uint32_t keyons_since_last_pass(panel_state& s, const count_sample& sample, std::uint8_t i, std::uint16_t bit) {
  const std::uint32_t by_flag = bit != s.keyon_last[i] ? 1 : 0;
  s.keyon_last[i] = bit;
  if (!sample.counts) return by_flag;
  // The counts were read before the flag, and the driver flips the flag before it counts: a flag
  // whose parity differs from its count's shows a key-on that the count does not hold yet.
  const std::uint32_t count = (*sample.counts)[channel_number_map[i] - 1];
  const std::uint32_t seen = count + (((count & 1) != 0) != (bit != 0) ? 1 : 0);
  const std::uint32_t since = seen - s.keyon_seen[i];
  s.keyon_seen[i] = seen;
  if (!sample.in_step || since > 0x7FFF'FFFFu) return by_flag;  // unknown, or gone back: a new driver
  return since;
}

void draw_channel_meter(panel& p, const count_sample& sample, int column, int row, std::uint8_t i, bool shown) {
  panel_state& s = p.state;
  const auto bit = static_cast<std::uint16_t>(driver::drv_channel_status(p.driver, i) & 0x80);
  const std::uint32_t keyons = keyons_since_last_pass(s, sample, i, bit);
  if (keyons > 0) {
    s.meter_level[i] = 25;
    if (channel_number_map[i] == p.sync.t_channel) p.sync.t_counter = add_keyons(p.sync.t_counter, keyons);
    if (shown) {
      p.con.screen.set_color(7);
      at(p, column + 1, row);
      s.meter_phase[i] = static_cast<std::uint8_t>((s.meter_phase[i] + 1) % 4);
      p.con.screen.print(text::spinner_glyphs[s.meter_phase[i]]);
    }
  } else {
    s.meter_level[i] = static_cast<std::int16_t>(fallen(s.meter_level[i]));
  }
  if (!shown) return;
  for (int k = 1; k <= 3; ++k) {
    console::set_color(p.con, static_cast<unsigned>(8 - k));  // white, yellow, cyan from the bottom
    at(p, column, row - k);
    p.con.screen.print(meter_row(s.meter_level[i], k));
  }
}

void draw_clock(panel& p) {
  const platform::time_of_day t = p.con.clock.now();
  console::screen_print(p.con, text::clock_format, t.hour, t.minute);
}

std::size_t character_length(const std::string& s, std::size_t i) {
  return platform::is_screen_lead_byte(static_cast<std::uint8_t>(s[i])) && i + 1 < s.size() ? 2 : 1;
}

}  // namespace

std::uint8_t add_keyons(std::uint8_t t_counter, std::uint32_t keyons) {
  if (keyons == 0) return t_counter;
  // The first key-on: 255 wraps to 0, and 251-254 become 250; after it the count is at most 250.
  const auto first = static_cast<std::uint8_t>(t_counter + 1);
  const std::uint32_t t = first > 250 ? 250 : first;
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(std::uint64_t{t} + keyons - 1, 250));
}

std::chrono::microseconds until_next_minute(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto into = duration_cast<microseconds>(now.time_since_epoch()) % minutes(1);
  return duration_cast<microseconds>(minutes(1)) - into + milliseconds(5);
}

std::string panel_name(const std::string& scenario_name, int column) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < scenario_name.size(); i += character_length(scenario_name, i)) {
    const char b = scenario_name[i];
    if (b == '/' || b == '\\') start = i + 1;  // a second byte of 5Ch is skipped with its character
  }
  std::string name = scenario_name.substr(start);
  const int room = std::max(12, platform::screen_columns - column);
  int cells = 0;
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t len = character_length(name, i);
    const int width = len == 1 ? 1 : platform::double_byte_cells(static_cast<std::uint8_t>(name[i]),
                                                                  static_cast<std::uint8_t>(name[i + 1]));
    if (cells + width > room) {
      name.resize(i);
      break;
    }
    cells += width;
    i += len;
  }
  return name;
}

void draw_status_panel(panel& p) {
  const int saved_column = p.con.screen.column();
  const int saved_row = p.con.screen.row();
  const std::uint8_t saved_attribute = p.con.state.text_attribute;
  const interp::sync_state& sync = p.sync;
  panel_state& s = p.state;

  // The driver's counts are read before any flag. They count from the last pass only when that
  // pass read them too and the program has polled since.
  const bool stretch = std::exchange(p.con.unpolled_stretch, false);
  const auto counts = read_keyon_counts(p.driver);
  const count_sample sample{counts, counts && s.counts_known && !stretch};
  s.counts_known = counts.has_value();

  const int x0 = sync.status_x + 1;
  const int y = sync.status_y + 4;
  int x = x0;
  if (sync.status_channels > 0) {
    p.con.screen.set_color(6);
    at(p, x0, y);
    p.con.screen.print(text::keyon_label);
    at(p, x0, y - 1);
    p.con.screen.print(text::level_label);
    p.con.screen.set_color(7);
    at(p, x0 + 2, y - 3);
    p.con.screen.print(text::spinner_glyphs[s.panel_spin_count % 4]);
    ++s.panel_spin_count;
    x = x0 + 6;
  }
  // What shown changes by itself before the next pass: the spinner, and faster a falling meter.
  std::optional<std::chrono::microseconds> motion;
  if (sync.status_channels > 0) motion = spinner_pass;
  for (const meter_slot& slot : meter_order) {
    const bool shown = sync.status_channels > slot.threshold;
    draw_channel_meter(p, sample, x, y, slot.index, shown);
    if (shown) {
      x += 4;
      if (still_falling(s.meter_level[slot.index])) motion = meter_pass;
    }
  }
  if (sync.status_info != 0) {
    const int c = x + 1;
    at(p, c, y - 3);
    p.con.screen.set_color(6);
    p.con.screen.print(text::version);
    p.con.screen.set_color(7);
    draw_clock(p);
    at(p, c, y - 1);
    p.con.screen.set_color(6);
    p.con.screen.print("TSYNC:");
    p.con.screen.set_color(7);
    console::screen_print(p.con, "%1d/%3d ", sync.t_channel, sync.t_counter);
    p.con.screen.set_color(6);
    p.con.screen.print("TAV:");
    p.con.screen.set_color(7);
    console::screen_print(p.con, "%-12s", panel_name(p.scenario_name, p.con.screen.column()).c_str());
    at(p, c, y);
    p.con.screen.set_color(6);
    p.con.screen.print("ZSYNC:");
    p.con.screen.set_color(7);
    console::screen_print(p.con, "%1d/%3d ", sync.z_compare_mode, driver::drv_get_z(p.driver));
    // The clock shows hours and minutes: it changes at the minute's turn.
    const auto clock_turns = until_next_minute(std::chrono::system_clock::now());
    motion = motion ? std::min(*motion, clock_turns) : clock_turns;
  }
  p.con.motion_after = motion;
  at(p, saved_column, saved_row);
  p.con.screen.set_color(saved_attribute);
  p.con.state.text_attribute = saved_attribute;
}

}  // namespace tav::status
