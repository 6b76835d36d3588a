#include "status/panel.hpp"

#include "status/texts.hpp"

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

void draw_channel_meter(panel& p, int column, int row, std::uint8_t i, bool shown) {
  panel_state& s = p.state;
  const std::uint16_t bit = driver::drv_channel_status(p.driver, i) & 0x80;
  if (bit != s.keyon_last[i]) {
    // A key-on event (a change either way).
    s.meter_level[i] = 25;
    if (channel_number_map[i] == p.sync.t_channel) {
      const auto counted = static_cast<std::uint8_t>(p.sync.t_counter + 1);
      p.sync.t_counter = counted > 250 ? 250 : counted;
    }
    if (shown) {
      p.con.screen.set_color(7);
      at(p, column + 1, row);
      s.meter_phase[i] = static_cast<std::uint8_t>((s.meter_phase[i] + 1) % 4);
      p.con.screen.print(text::spinner_glyphs[s.meter_phase[i]]);
    }
  } else {
    s.meter_level[i] = static_cast<std::int16_t>(s.meter_level[i] > 2 ? s.meter_level[i] - 2 : 0);
  }
  s.keyon_last[i] = bit;
  if (!shown) return;
  for (int k = 1; k <= 3; ++k) {
    console::set_color(p.con, static_cast<unsigned>(8 - k));  // white, yellow, cyan from the bottom
    at(p, column, row - k);
    const int threshold = 8 * k;
    const int level = s.meter_level[i];
    p.con.screen.print(level >= threshold ? text::meter_lit : level + 3 >= threshold ? text::meter_half : text::meter_dark);
  }
}

void draw_clock(panel& p) {
  const platform::time_of_day t = p.con.clock.now();
  console::screen_print(p.con, text::clock_format, t.hour, t.minute);
}

}  // namespace

std::string panel_name(const std::string& scenario_name) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < scenario_name.size(); ++i) {
    const auto b = static_cast<unsigned char>(scenario_name[i]);
    if (b == '/' || b == '\\') {
      start = i + 1;
    } else if (((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC)) && i + 1 < scenario_name.size()) {
      ++i;  // a double-byte character, whose second byte may be 5Ch
    }
  }
  std::string name = scenario_name.substr(start);
  if (name.size() > 12) {
    std::size_t cut = 0;
    for (std::size_t i = 0; i < name.size();) {
      const auto b = static_cast<unsigned char>(name[i]);
      const std::size_t len = ((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC)) ? 2 : 1;
      if (i + len > 12) break;
      i += len;
      cut = i;
    }
    name.resize(cut);
  }
  return name;
}

void draw_status_panel(panel& p) {
  const int saved_column = p.con.screen.column();
  const int saved_row = p.con.screen.row();
  const std::uint8_t saved_attribute = p.con.state.text_attribute;
  const interp::sync_state& sync = p.sync;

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
    p.con.screen.print(text::spinner_glyphs[p.state.panel_spin_count % 4]);
    ++p.state.panel_spin_count;
    x = x0 + 6;
  }
  for (const meter_slot& slot : meter_order) {
    const bool shown = sync.status_channels > slot.threshold;
    draw_channel_meter(p, x, y, slot.index, shown);
    if (shown) x += 4;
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
    console::screen_print(p.con, "%-12s", panel_name(p.scenario_name).c_str());
    at(p, c, y);
    p.con.screen.set_color(6);
    p.con.screen.print("ZSYNC:");
    p.con.screen.set_color(7);
    console::screen_print(p.con, "%1d/%3d ", sync.z_compare_mode, driver::drv_get_z(p.driver));
  }
  at(p, saved_column, saved_row);
  p.con.screen.set_color(saved_attribute);
  p.con.state.text_attribute = saved_attribute;
}

}  // namespace tav::status
