#include "status/view_mode.hpp"

#include "platform/exit.hpp"
#include "status/texts.hpp"

namespace tav::status {

namespace {

// The PC-9801's two-cell line-drawing characters, and the full-width space.
constexpr char space[] = "\x81\x40";
constexpr char top_left[] = "\x86\xAE", top_edge[] = "\x86\xA2", top_right[] = "\x86\xB4";
constexpr char left_edge[] = "\x86\xA4", right_edge[] = "\x86\xA5";
constexpr char bottom_left[] = "\x86\xB7", bottom_edge[] = "\x86\xA3", bottom_right[] = "\x86\xBD";

std::string repeat(const char* s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Positions are 1-based columns and rows; move_cursor counts from 0.
void at(console::console& con, int column, int row) {
  console::move_cursor(con, static_cast<unsigned>(column - 1), static_cast<unsigned>(row - 1));
}

}  // namespace

// Each string runs past column 80 and wraps: of its four full-width spaces, two fill columns
// 77-80 and two columns 1-4 of the next row, so the next character lands in columns 5-6.
std::string view_frame_top() {
  return repeat(space, 2) + top_left + repeat(top_edge, 34) + top_right + repeat(space, 4) + left_edge;
}
std::string view_frame_side() { return std::string(right_edge) + repeat(space, 4) + left_edge; }
std::string view_frame_bottom() {
  return std::string(right_edge) + repeat(space, 4) + bottom_left + repeat(bottom_edge, 34) + bottom_right;
}

void run_view_mode(view_context& v) {
  console::console& con = v.con;
  console::set_color(con, 7);
  console::show_function_keys(con, 0);
  console::show_cursor(con, 0);
  console::clear_screen(con, 3);
  v.sync.status_channels = 11;
  v.sync.status_info = 1;

  console::set_color(con, 4);
  at(con, 1, 2);
  console::screen_print(con, "%s", view_frame_top().c_str());
  for (int row = 3; row <= 6; ++row) {
    at(con, 75, row);
    console::screen_print(con, "%s", view_frame_side().c_str());
  }
  at(con, 75, 7);
  console::screen_print(con, "%s", view_frame_bottom().c_str());

  at(con, 17, 4);
  console::set_color(con, 6);
  console::screen_print(con, "%s", text::view_title);
  at(con, 13, 6);
  console::set_color(con, 7);
  console::screen_print(con, "%s", text::view_credit);

  at(con, 2, 10);
  console::set_color(con, 7);
  if (!v.scenario_name.empty()) {
    const std::string line = interp::external_command_line(v.player_command, v.scenario_name);
    if (!line.empty()) {
      v.shell.run(line);  // whatever the song player prints shows from here on
      console::note_unpolled_stretch(con);
    }
  }
  v.scenario_name = text::view_mode_name;
  console::wait_key(con);
  v.restore_screen();
  platform::end_program(0);
}

}  // namespace tav::status
