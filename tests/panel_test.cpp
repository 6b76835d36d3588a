// The status panel and view mode in-process: the panel drawn into a text VRAM over a driver in
// memory, key-ons made by flipping the driver's flags between passes; view mode run to its end
// with a recording shell and a key typed while it waits.
#include "console/console.hpp"
#include "driver/driver.hpp"
#include "interp/interpreter.hpp"
#include "platform/exit.hpp"
#include "platform/vram_screen.hpp"
#include "status/panel.hpp"
#include "status/view_mode.hpp"
#include "support/case_name.hpp"
#include "support/fakes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tav::status {
namespace {

using ::tav::testing::PrintTo;  // cases print as their names

using platform::cell_part;
using platform::screen_image;

// Console colour indexes.
constexpr int green = 2, cyan = 3, yellow = 6, white = 7;

// The screen a test expects, painted at 1-based columns and rows. Every character beyond ASCII
// takes two cells. Cells left unpainted must be blank; cells marked `any` are not looked at.
class picture {
 public:
  picture& put(int column, int row, std::u32string_view text, int color) {
    int x = column - 1;
    for (const char32_t ch : text) {
      const bool wide = ch > 0x7F;
      at(x, row - 1) = {ch, color, wide ? cell_part::left : cell_part::single, false};
      if (wide) at(x + 1, row - 1) = {ch, color, cell_part::right, false};
      x += wide ? 2 : 1;
    }
    return *this;
  }
  picture& any(int column, int row, int cells) {
    for (int x = column - 1; x < column - 1 + cells; ++x) at(x, row - 1).any = true;
    return *this;
  }

  // Where the image differs on rows first..last (1-based); empty when it matches.
  std::string differences(const screen_image& img, int first = 1, int last = platform::screen_rows) const {
    std::ostringstream out;
    int reported = 0;
    for (int y = first - 1; y < last; ++y) {
      for (int x = 0; x < platform::screen_columns; ++x) {
        const want& w = cells_[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)];
        const platform::cell& g = img.cells[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)];
        if (w.any) continue;
        const bool blank_wanted = w.ch == U' ' && w.color < 0;
        const bool same = g.ch == w.ch && (blank_wanted || (g.color == w.color && g.part == w.part));
        if (!same && reported++ < 12) {
          out << "row " << y + 1 << " column " << x + 1 << ": U+" << std::hex << static_cast<std::uint32_t>(g.ch)
              << std::dec << " colour " << int{g.color} << ", wanted U+" << std::hex
              << static_cast<std::uint32_t>(w.ch) << std::dec << " colour " << w.color << "\n";
        }
      }
    }
    return out.str();
  }

 private:
  struct want {
    char32_t ch = U' ';
    int color = -1;  // -1: a blank cell of any colour
    cell_part part = cell_part::single;
    bool any = false;
  };
  want& at(int x, int y) { return cells_[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)]; }
  std::array<std::array<want, platform::screen_columns>, platform::screen_rows> cells_{};
};

// The characters of `count` cells from a 1-based column and row, a two-cell character once.
std::u32string cells_at(const screen_image& img, int column, int row, int count) {
  std::u32string s;
  for (int x = column - 1; x < column - 1 + count; ++x) {
    const platform::cell& c = img.cells[static_cast<std::size_t>(row - 1)][static_cast<std::size_t>(x)];
    if (c.part != cell_part::right) s += c.ch;
  }
  return s;
}

constexpr std::u32string_view lit = U"_■ _", half = U"_□__", dark = U"_____";

// The panel as a pass draws it when no key-on has come yet (every meter dark) and the panel
// spinner shows `spinner`: `meters` meters from the origin (x, y), and the information block.
picture quiet_panel(int meters, bool info, int x, int y, std::u32string_view name_field,
                    std::u32string_view spinner = U"―", std::u32string_view clock = U"12時34分") {
  picture p;
  int c = x + 2;
  if (meters > 0) {
    p.put(x + 1, y + 4, U"KEYON:", yellow).put(x + 1, y + 3, U"LEVEL:", yellow).put(x + 3, y + 1, spinner, white);
    for (int n = 0; n < meters; ++n) {
      p.put(x + 7 + 4 * n, y + 3, dark, white).put(x + 7 + 4 * n, y + 2, dark, yellow).put(x + 7 + 4 * n, y + 1, dark, cyan);
    }
    c += 6 + 4 * meters;
  }
  if (info) {
    p.put(c, y + 1, U"<TAV98 version 2.11>", yellow).put(c + 20, y + 1, clock, white);
    p.put(c, y + 3, U"TSYNC:", yellow).put(c + 6, y + 3, U"0/  0 ", white).put(c + 12, y + 3, U"TAV:", yellow);
    p.put(c + 16, y + 3, name_field, white);
    p.put(c, y + 4, U"ZSYNC:", yellow).put(c + 6, y + 4, U"0/  0 ", white);
  }
  return p;
}

// A panel over a text VRAM and a driver in memory, with the start values of the status variables.
struct panel_fixture {
  platform::vram_screen screen;
  testing::fake_keyboard keyboard;
  testing::fake_clock clock;
  console::console con{screen, keyboard, clock};
  testing::fake_driver_port port;
  driver::driver_link link;
  interp::sync_state sync;
  std::string name = "DEMO.TAV";
  panel p{{}, con, link, sync, name};

  explicit panel_fixture(int channels = 0, int info = 0) {
    link.port = &port;
    EXPECT_TRUE(driver::probe_driver(link));
    port.calls.clear();
    sync.status_channels = static_cast<std::uint8_t>(channels);
    sync.status_info = static_cast<std::uint8_t>(info);
  }
  void pass() { draw_status_panel(p); }
  void keyon(int channel_number) { port.view().flip_keyon(channel_number); }
  screen_image image() const { return screen.snapshot(); }
};

// --- What a pass draws ------------------------------------------------------------------------

TEST(PanelDraw, AllMetersAndTheInformationBlockFillRows21To24) {
  panel_fixture f(11, 1);
  f.pass();
  const std::string meters(45, '_');  // eleven meters of five columns, each overlapping the next
  EXPECT_EQ(f.screen.row_text(20), "  ―  " + meters + "<TAV98 version 2.11>12時34分 ");
  EXPECT_EQ(f.screen.row_text(21), "      " + meters + std::string(29, ' '));
  EXPECT_EQ(f.screen.row_text(22), "LEVEL:" + meters + "TSYNC:0/  0 TAV:DEMO.TAV     ");
  EXPECT_EQ(f.screen.row_text(23), "KEYON:" + std::string(45, ' ') + "ZSYNC:0/  0 " + std::string(17, ' '));
  for (int row = 0; row < 20; ++row) EXPECT_EQ(f.screen.row_text(row), std::string(80, ' ')) << "row " << row + 1;
}

struct state_case {
  const char* name;
  int channels, info;
  int x = 0, y = 20;
  int meters;  // meters shown
};

class PanelStates : public ::testing::TestWithParam<state_case> {};

TEST_P(PanelStates, DrawCellForCell) {
  const state_case& c = GetParam();
  panel_fixture f(c.channels, c.info);
  f.sync.status_x = static_cast<std::uint8_t>(c.x);
  f.sync.status_y = static_cast<std::uint8_t>(c.y);
  f.pass();
  EXPECT_EQ(quiet_panel(c.meters, c.info != 0, c.x, c.y, U"DEMO.TAV    ").differences(f.image()), "");
  // Eleven key-on flags read, and the Z value when the block shows it: nothing more.
  std::vector<std::uint8_t> calls(11, driver::fn::peek);
  if (c.info) calls.push_back(driver::fn::get_z);
  EXPECT_EQ(f.port.functions(), calls);
  // The next pass draws the same, with the panel spinner turned once.
  f.pass();
  EXPECT_EQ(quiet_panel(c.meters, c.info != 0, c.x, c.y, U"DEMO.TAV    ", U"＼").differences(f.image()), "");
}

INSTANTIATE_TEST_SUITE_P(
    PanelDraw, PanelStates,
    ::testing::Values(state_case{"nothing", 0, 0, 0, 20, 0}, state_case{"information_only", 0, 1, 0, 20, 0},
                      state_case{"one", 1, 0, 0, 20, 1}, state_case{"one_with_information", 1, 1, 0, 20, 1},
                      state_case{"three", 3, 1, 0, 20, 3}, state_case{"six", 6, 0, 0, 20, 6},
                      state_case{"nine", 9, 1, 0, 20, 9}, state_case{"eleven", 11, 0, 0, 20, 11},
                      state_case{"eleven_with_information", 11, 1, 0, 20, 11},
                      state_case{"255_shows_eleven", 255, 1, 0, 20, 11},
                      state_case{"moved", 3, 1, 5, 2, 3}, state_case{"moved_information_only", 0, 1, 30, 0, 0},
                      state_case{"moved_no_information", 6, 0, 12, 10, 6}),
    testing::case_name{});

struct order_case {
  const char* name;
  int channels;
  std::vector<int> shown;  // channel numbers, left to right
};

class PanelOrder : public ::testing::TestWithParam<order_case> {};

// Each channel gets a key-on of its own on a fresh panel: its meter, and only it, lights, and its
// key-on glyph appears above it; a hidden channel lights nothing.
TEST_P(PanelOrder, MetersStandInChannelOrder) {
  const order_case& c = GetParam();
  for (int channel = 1; channel <= 11; ++channel) {
    panel_fixture f(c.channels, 0);
    f.keyon(channel);
    f.pass();
    const screen_image img = f.image();
    std::vector<int> glyphs, lit_meters;
    for (int slot = 0; slot < 11; ++slot) {
      const int column = 7 + 4 * slot;
      if (cells_at(img, column + 1, 24, 2) != U"  ") glyphs.push_back(slot);
      if (cells_at(img, column, 21, 5) == lit) lit_meters.push_back(slot);
    }
    const auto at = std::find(c.shown.begin(), c.shown.end(), channel);
    const std::vector<int> want =
        at == c.shown.end() ? std::vector<int>{} : std::vector<int>{static_cast<int>(at - c.shown.begin())};
    EXPECT_EQ(glyphs, want) << "key-on glyph of channel " << channel;
    EXPECT_EQ(lit_meters, want) << "meter of channel " << channel;
  }
}

INSTANTIATE_TEST_SUITE_P(PanelDraw, PanelOrder,
                         ::testing::Values(order_case{"one", 1, {1}}, order_case{"three", 3, {1, 2, 3}},
                                           order_case{"four", 4, {1, 2, 3, 7}},
                                           order_case{"six", 6, {1, 2, 3, 7, 8, 9}},
                                           order_case{"seven", 7, {1, 2, 3, 4, 7, 8, 9}},
                                           order_case{"nine", 9, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
                                           order_case{"ten", 10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
                                           order_case{"eleven", 11, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}),
                         testing::case_name{});

struct clock_case {
  const char* name;
  platform::time_of_day time;
  std::u32string_view shown;
};

class PanelClock : public ::testing::TestWithParam<clock_case> {};

TEST_P(PanelClock, ShowsHourAndMinuteInTwoColumnsEach) {
  panel_fixture f(11, 1);
  f.pass();
  f.clock.time = GetParam().time;  // read anew by every pass
  f.pass();
  EXPECT_EQ(quiet_panel(11, true, 0, 20, U"DEMO.TAV    ", U"＼", GetParam().shown).differences(f.image()), "");
}

INSTANTIATE_TEST_SUITE_P(PanelDraw, PanelClock,
                         ::testing::Values(clock_case{"morning", {9, 5}, U" 9時 5分"},
                                           clock_case{"midnight", {0, 0}, U" 0時 0分"},
                                           clock_case{"late", {23, 59}, U"23時59分"}),
                         testing::case_name{});

struct field_case {
  const char* name;
  int t_channel, t_counter, z_mode, z;
  std::u32string_view tsync, zsync;  // the values after "TSYNC:" and "ZSYNC:"
};

class PanelFields : public ::testing::TestWithParam<field_case> {};

TEST_P(PanelFields, ShowTheSyncValues) {
  const field_case& c = GetParam();
  panel_fixture f(11, 1);
  f.sync.t_channel = static_cast<std::uint8_t>(c.t_channel);
  f.sync.t_counter = static_cast<std::uint8_t>(c.t_counter);
  f.sync.z_compare_mode = static_cast<std::uint8_t>(c.z_mode);
  f.port.set_z(static_cast<std::uint8_t>(c.z));
  f.pass();
  const screen_image img = f.image();
  picture p;
  const int tav = 52 + 6 + static_cast<int>(c.tsync.size());
  p.put(52, 23, U"TSYNC:", yellow).put(58, 23, c.tsync, white).put(tav, 23, U"TAV:", yellow);
  p.put(tav + 4, 23, U"DEMO.TAV    ", white);
  p.put(52, 24, U"ZSYNC:", yellow).put(58, 24, c.zsync, white);
  p.any(1, 23, 51).any(1, 24, 51);
  EXPECT_EQ(p.differences(img, 23, 24), "");
}

INSTANTIATE_TEST_SUITE_P(PanelDraw, PanelFields,
                         ::testing::Values(field_case{"start", 0, 0, 0, 0, U"0/  0 ", U"0/  0 "},
                                           field_case{"three_digits", 1, 250, 2, 255, U"1/250 ", U"2/255 "},
                                           // "%1d" is a minimum width: 10 and 11 take two digits.
                                           field_case{"two_digit_numbers", 10, 7, 11, 200, U"10/  7 ", U"11/200 "},
                                           field_case{"eleven", 11, 99, 1, 3, U"11/ 99 ", U"1/  3 "}),
                         testing::case_name{});

struct name_field_case {
  const char* name;
  std::string scenario_name;
  int channels;
  int t_channel;
  std::string shown;  // after "TAV:", up to blanks that run to the end of the row
};

class PanelNameField : public ::testing::TestWithParam<name_field_case> {};

// The name is drawn whole while it ends before column 80; a longer one is cut there, so that the
// row never runs on into the next; a DOS name keeps its 12 columns as before.
TEST_P(PanelNameField, ShowsTheWholeNameBeforeTheLastColumn) {
  const name_field_case& c = GetParam();
  panel_fixture f(c.channels, 1);
  f.sync.t_channel = static_cast<std::uint8_t>(c.t_channel);
  f.name = c.scenario_name;
  f.pass();
  const std::string row = f.screen.row_text(22);
  const std::size_t at = row.find("TAV:");
  ASSERT_NE(at, std::string::npos) << row;
  EXPECT_EQ(row.substr(at), "TAV:" + c.shown + std::string(80 - at - 4 - c.shown.size(), ' '));
  const std::size_t block = row.find("TSYNC:");
  EXPECT_EQ(f.screen.row_text(23).substr(block), "ZSYNC:0/  0 " + std::string(80 - block - 12, ' '))
      << "nothing runs on into the next row";
}

INSTANTIATE_TEST_SUITE_P(
    PanelDraw, PanelNameField,
    ::testing::Values(
        // Eleven meters: the field starts at column 68 and has room for 12 columns before column 80.
        name_field_case{"dos_name", "..\\X.TAV", 11, 0, "X.TAV"},
        name_field_case{"long_name_cut_before_column_80", "/a/b/LONGSCENARIO.TAV", 11, 0, "LONGSCENARIO"},
        // A two-digit TSYNC channel moves the field to column 69: a name still keeps 12 columns.
        name_field_case{"twelve_columns_from_69", "/a/b/LONGSCENARIO.TAV", 11, 10, "LONGSCENARIO"},
        // Three meters: the field starts at column 36, the name is shown whole.
        name_field_case{"long_name_whole", "/a/b/LONGSCENARIO.TAV", 3, 0, "LONGSCENARIO.TAV"},
        name_field_case{"very_long_name_cut_at_column_79", "SCN/" + std::string(50, 'N') + ".TAV", 3, 0,
                        std::string(44, 'N')}),
    testing::case_name{});

struct name_case {
  const char* name;
  std::string scenario_name;
  int column;  // where the field starts
  std::string shown;
};

class PanelName : public ::testing::TestWithParam<name_case> {};

TEST_P(PanelName, DropsFoldersAndEndsBeforeTheLastColumn) {
  EXPECT_EQ(panel_name(GetParam().scenario_name, GetParam().column), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    PanelName, PanelName,
    ::testing::Values(name_case{"plain", "DEMO.TAV", 68, "DEMO.TAV"}, name_case{"view_mode", "VIEW MODE", 68, "VIEW MODE"},
                      name_case{"slash_folders", "/A/B/DEMO.TAV", 68, "DEMO.TAV"},
                      name_case{"backslash_folders", "..\\SCN\\X.TAV", 68, "X.TAV"},
                      name_case{"twelve_kept", "ABCDEFGH.TAV", 68, "ABCDEFGH.TAV"},
                      name_case{"longer_whole_with_room", "ABCDEFGHIJKLMN.TAV", 20, "ABCDEFGHIJKLMN.TAV"},
                      name_case{"longer_cut_before_column_80", "ABCDEFGHIJKLMN.TAV", 66, "ABCDEFGHIJKLMN"},
                      name_case{"never_fewer_than_twelve", "ABCDEFGHIJKLMN.TAV", 75, "ABCDEFGHIJKL"},
                      name_case{"folder_only", "SCN/", 68, ""}, name_case{"empty", "", 68, ""},
                      // 表 is 95 5C: its second byte is no folder separator.
                      name_case{"second_byte_5c", "\x95\\\x8E\xA6.TAV", 68, "\x95\\\x8E\xA6.TAV"},
                      name_case{"second_byte_5c_after_folder", "SCN\\\x95\\\x8E\xA6.TAV", 68, "\x95\\\x8E\xA6.TAV"},
                      // A two-column character that would take columns 79 and 80 is left out whole.
                      name_case{"double_byte_not_split", "ABCDEFGHIJK\x95\\.TAV", 68, "ABCDEFGHIJK"},
                      // The PC-9801's one-cell two-byte characters take one column each.
                      name_case{"one_cell_double_bytes", "\x85\x41\x85\x42\x85\x43\x85\x44\x85\x45\x85\x46\x85\x47"
                                                         "\x85\x48\x85\x49\x85\x4A\x85\x4B\x85\x4C\x85\x4D", 68,
                                "\x85\x41\x85\x42\x85\x43\x85\x44\x85\x45\x85\x46\x85\x47\x85\x48\x85\x49\x85\x4A"
                                "\x85\x4B\x85\x4C"},
                      name_case{"halfwidth_katakana", "\xB1\xB2\xB3.TAV", 68, "\xB1\xB2\xB3.TAV"}),
    testing::case_name{});

struct restore_case {
  const char* name;
  int channels, info;
};

class PanelRestores : public ::testing::TestWithParam<restore_case> {};

TEST_P(PanelRestores, CursorColourAndTextAttribute) {
  panel_fixture f(GetParam().channels, GetParam().info);
  console::set_color(f.con, 2);  // red: console index 4
  console::move_cursor(f.con, 10, 5);
  for (int pass = 0; pass < 3; ++pass) {
    for (int ch = 1; ch <= 11; ++ch) f.keyon(ch);  // every meter and key-on glyph drawn
    f.pass();
  }
  EXPECT_EQ(f.screen.column(), 11);
  EXPECT_EQ(f.screen.row(), 6);
  EXPECT_EQ(f.screen.color(), 4);
  EXPECT_EQ(f.con.state.text_attribute, 4);
  f.screen.print("z");
  const platform::cell z = f.image().cells[5][10];
  EXPECT_EQ(z.ch, U'z');
  EXPECT_EQ(z.color, 4);
}

INSTANTIATE_TEST_SUITE_P(PanelDraw, PanelRestores,
                         ::testing::Values(restore_case{"nothing_shown", 0, 0}, restore_case{"information_only", 0, 1},
                                           restore_case{"meters_only", 3, 0}, restore_case{"everything", 11, 1}),
                         testing::case_name{});

// --- Meters -----------------------------------------------------------------------------------

struct level_step {
  int level;
  std::u32string_view top, middle, bottom;
};

TEST(PanelMeters, LevelFallsTwoPerPassAfterAKeyOn) {
  // The bottom row (white) lights at 8 and half-lights from 5, the middle (yellow) at 16 and from
  // 13, the top (cyan) at 24 and from 21.
  const level_step steps[] = {
      {25, lit, lit, lit},   {23, half, lit, lit},   {21, half, lit, lit},   {19, dark, lit, lit},
      {17, dark, lit, lit},  {15, dark, half, lit},  {13, dark, half, lit},  {11, dark, dark, lit},
      {9, dark, dark, lit},  {7, dark, dark, half},  {5, dark, dark, half},  {3, dark, dark, dark},
      {1, dark, dark, dark}, {0, dark, dark, dark},  {0, dark, dark, dark},
  };
  panel_fixture f(1, 0);
  f.keyon(1);
  int pass = 0;
  for (const level_step& s : steps) {
    f.pass();
    picture p;
    p.put(1, 24, U"KEYON:", yellow).put(1, 23, U"LEVEL:", yellow).any(3, 21, 2);
    p.put(8, 24, U"＼", white);  // drawn at the key-on, left standing
    p.put(7, 21, s.top, cyan).put(7, 22, s.middle, yellow).put(7, 23, s.bottom, white);
    EXPECT_EQ(p.differences(f.image()), "") << "pass " << pass;
    EXPECT_EQ(f.p.state.meter_level[0], s.level) << "pass " << pass;
    ++pass;
  }
  // A new key-on lifts it to the top again, however far it had fallen.
  f.keyon(1);
  f.pass();
  EXPECT_EQ(cells_at(f.image(), 7, 21, 5), lit);
  EXPECT_EQ(f.p.state.meter_level[0], 25);
}

TEST(PanelMeters, GlyphsTurnOnePhasePerPassAndPerKeyOn) {
  panel_fixture f(2, 0);
  struct step {
    bool keyon;
    std::u32string_view spinner, glyph;
  };
  const step steps[] = {{true, U"―", U"＼"}, {true, U"＼", U"｜"}, {true, U"｜", U"／"},
                        {true, U"／", U"―"}, {true, U"―", U"＼"}, {false, U"＼", U"＼"}};
  int pass = 0;
  for (const step& s : steps) {
    if (s.keyon) f.keyon(1);
    f.pass();
    const screen_image img = f.image();
    EXPECT_EQ(cells_at(img, 3, 21, 2), s.spinner) << "pass " << pass;
    EXPECT_EQ(cells_at(img, 8, 24, 2), s.glyph) << "pass " << pass;
    EXPECT_EQ(img.cells[23][7].color, white);
    EXPECT_EQ(cells_at(img, 12, 24, 2), U"  ") << "channel 2 had no key-on";
    ++pass;
  }
}

TEST(PanelMeters, HiddenChannelKeepsItsLevelButNotItsGlyphPhase) {
  panel_fixture f(1, 0);
  f.keyon(2);
  f.pass();
  f.keyon(2);
  f.pass();  // two key-ons while hidden: level 25, nothing drawn for it
  EXPECT_EQ(f.p.state.meter_level[1], 25);
  EXPECT_EQ(cells_at(f.image(), 12, 21, 5), U"     ");
  EXPECT_EQ(cells_at(f.image(), 12, 24, 2), U"  ");
  f.sync.status_channels = 2;
  f.pass();  // shown now, without a key-on: it goes on falling from where it was, no glyph
  const screen_image img = f.image();
  EXPECT_EQ(cells_at(img, 11, 21, 5), half);
  EXPECT_EQ(cells_at(img, 11, 22, 5), lit);
  EXPECT_EQ(cells_at(img, 11, 23, 5), lit);
  EXPECT_EQ(cells_at(img, 12, 24, 2), U"  ");
  f.keyon(2);
  f.pass();  // its first shown key-on turns the glyph to its first phase
  EXPECT_EQ(cells_at(f.image(), 12, 24, 2), U"＼");
}

// --- TSYNC counting ---------------------------------------------------------------------------

// Marks, in a list of key-ons before a pass, a stretch without polls (a delay, an external program).
constexpr int stretch = 0;

struct count_case {
  const char* name;
  int t_channel;
  int start;
  std::vector<std::vector<int>> flips;  // the key-ons made before each pass, by channel number
  int counted;
  int channels = 0;  // meters shown
};

class PanelCount : public ::testing::TestWithParam<count_case> {};

TEST_P(PanelCount, CountsKeyOnsOfTheTsyncChannel) {
  const count_case& c = GetParam();
  panel_fixture f(c.channels, 0);
  f.sync.t_channel = static_cast<std::uint8_t>(c.t_channel);
  f.sync.t_counter = static_cast<std::uint8_t>(c.start);
  for (const auto& before_pass : c.flips) {
    for (const int ch : before_pass) {
      if (ch == stretch)
        console::note_unpolled_stretch(f.con);
      else
        f.keyon(ch);
    }
    f.pass();
  }
  EXPECT_EQ(f.sync.t_counter, c.counted);
  if (c.channels == 0) {
    EXPECT_EQ(picture{}.differences(f.image()), "");  // counted without drawing anything
  }
}

const std::vector<int> all_channels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

INSTANTIATE_TEST_SUITE_P(
    PanelCount, PanelCount,
    ::testing::Values(
        // The first pass has no count to go from: the flag, which the panel's memory starts
        // cleared, counts one when it is set, none when it flipped back.
        count_case{"set_at_the_first_pass_counts_once", 1, 0, {{1}, {}, {}}, 1},
        count_case{"even_flips_before_the_first_pass_count_none", 1, 0, {{1, 1}}, 0},
        count_case{"odd_flips_before_the_first_pass_count_one", 1, 0, {{1, 1, 1}}, 1},
        // From then on every key-on counts, however many came between two passes.
        count_case{"each_change_counts_either_way", 1, 0, {{1}, {1}, {1}}, 3},
        count_case{"two_between_passes_count_two", 1, 0, {{}, {1, 1}}, 2},
        count_case{"many_between_passes_count_all", 1, 0, {{1}, {1, 1, 1, 1, 1}, {}, {1, 1, 1, 1}}, 10},
        // Across a stretch without polls the flag decides, as at the first pass.
        count_case{"even_flips_in_a_stretch_count_none", 1, 0, {{}, {stretch, 1, 1}, {1}}, 1},
        count_case{"odd_flips_in_a_stretch_count_one", 1, 0, {{}, {1, stretch, 1, 1}, {1, 1}}, 3},
        count_case{"others_do_not_count", 1, 0, {{}, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}, 0},
        count_case{"up_to_250", 1, 249, {{1}}, 250}, count_case{"stays_at_250", 1, 250, {{1}}, 250},
        count_case{"251_becomes_250", 1, 251, {{1}}, 250}, count_case{"254_becomes_250", 1, 254, {{1}}, 250},
        count_case{"255_wraps_to_0", 1, 255, {{1}}, 0},
        count_case{"several_stop_at_250", 1, 247, {{}, {1, 1, 1, 1, 1}}, 250},
        count_case{"several_from_252_stop_at_250", 1, 252, {{}, {1, 1, 1}}, 250},
        count_case{"several_from_255_wrap_first", 1, 255, {{}, {1, 1, 1}}, 2},
        count_case{"hidden_channel_counts", 11, 0, {{11}, {11, 11}}, 3, 1},
        count_case{"shown_channel_counts", 3, 0, {{3}, {3, 3}}, 3, 11},
        count_case{"channel_0_counts_nothing", 0, 5, {all_channels, all_channels}, 5},
        count_case{"channel_12_counts_nothing", 12, 5, {all_channels, all_channels}, 5},
        count_case{"channel_255_counts_nothing", 255, 5, {all_channels, all_channels}, 5}),
    testing::case_name{});

TEST(PanelCount, EachChannelNumberCountsItsOwnKeyOns) {
  for (int t = 1; t <= 11; ++t) {
    panel_fixture f(0, 0);
    f.sync.t_channel = static_cast<std::uint8_t>(t);
    for (const int ch : all_channels)
      if (ch != t) f.keyon(ch);
    f.pass();
    EXPECT_EQ(f.sync.t_counter, 0) << "t_channel " << t;
    f.keyon(t);
    f.keyon(t);
    f.pass();
    EXPECT_EQ(f.sync.t_counter, 2) << "t_channel " << t;
  }
}

TEST(PanelCount, TwoKeyOnsBetweenPassesLightTheMeterAndTurnItsGlyphOnce) {
  panel_fixture f(1, 0);
  f.pass();
  f.keyon(1);
  f.keyon(1);
  f.pass();
  EXPECT_EQ(cells_at(f.image(), 7, 21, 5), lit);
  EXPECT_EQ(cells_at(f.image(), 8, 24, 2), U"＼");
}

// The driver flips a flag first and counts the key-on after it: a pass that comes between the two
// counts the key-on by its flag, and the count that follows adds nothing.
TEST(PanelCount, AKeyOnCaughtBetweenFlagAndCountCountsOnce) {
  panel_fixture f(0, 0);
  f.sync.t_channel = 1;
  f.pass();
  const auto flag = static_cast<std::uint16_t>(pavo2::channel_table + pavo2::record_of_channel(1) * pavo2::channel_record_size +
                                               pavo2::keyon_byte);
  f.port.memory[flag] ^= pavo2::keyon_bit;
  f.pass();
  EXPECT_EQ(f.sync.t_counter, 1);
  EXPECT_EQ(f.p.state.meter_level[0], 25);
  ++f.port.memory[pavo2::state_area::keyon_counts];  // the count of channel 1 follows
  f.pass();
  EXPECT_EQ(f.sync.t_counter, 1);
  f.keyon(1);
  f.pass();
  EXPECT_EQ(f.sync.t_counter, 2);
}

// A driver started anew counts from 0 again: the count going back is judged by the flag once.
TEST(PanelCount, ACountThatGoesBackIsJudgedByTheFlagOnce) {
  panel_fixture f(0, 0);
  f.sync.t_channel = 1;
  for (int i = 0; i < 5; ++i) f.keyon(1);
  f.pass();  // the flag is set: one
  EXPECT_EQ(f.sync.t_counter, 1);
  pavo2::format_segment(f.port.view());  // a new driver: flags and counts 0
  f.keyon(1);                            // its first key-on sets the flag, which was set before
  f.pass();
  EXPECT_EQ(f.sync.t_counter, 1);
  f.keyon(1);
  f.keyon(1);
  f.pass();
  EXPECT_EQ(f.sync.t_counter, 3);
}

// A port over the fake driver whose reads of the key-on counts fail, or change for a while as a
// count does when it is caught in the middle of an increase.
class count_trouble_port final : public driver::driver_port {
 public:
  explicit count_trouble_port(testing::fake_driver_port& inner) : inner_(inner) {}
  bool read_vector_segment(std::uint16_t offset, std::span<std::uint8_t> out) override {
    const bool counts = offset == pavo2::state_area::keyon_counts;
    if (counts && unreadable) return false;
    if (!inner_.read_vector_segment(offset, out)) return false;
    if (counts && unsteady_reads > 0) {
      --unsteady_reads;
      out[1] = static_cast<std::uint8_t>(out[1] + unsteady_reads + 1);  // channel 1's second byte, torn
    }
    return true;
  }
  driver::registers call(const driver::registers& in) override { return inner_.call(in); }
  bool unreadable = false;
  int unsteady_reads = 0;

 private:
  testing::fake_driver_port& inner_;
};

struct trouble_case {
  const char* name;
  bool unreadable;
  int unsteady_reads;
  int counted;  // of two key-ons between two passes
};

class PanelCountTrouble : public ::testing::TestWithParam<trouble_case> {};

TEST_P(PanelCountTrouble, CountsThatCannotBeTrustedLeaveTheFlag) {
  const trouble_case& c = GetParam();
  panel_fixture f(0, 0);
  count_trouble_port port(f.port);
  f.link.port = &port;
  f.sync.t_channel = 1;
  f.pass();
  f.keyon(1);
  f.keyon(1);
  f.keyon(1);
  port.unreadable = c.unreadable;
  port.unsteady_reads = c.unsteady_reads;
  f.pass();
  EXPECT_EQ(f.sync.t_counter, c.counted);
}

INSTANTIATE_TEST_SUITE_P(
    PanelCount, PanelCountTrouble,
    ::testing::Values(trouble_case{"steady", false, 0, 3},
                      // Read again until two reads agree.
                      trouble_case{"torn_once", false, 1, 3}, trouble_case{"torn_a_few_times", false, 4, 3},
                      // Counts that never hold still, or cannot be read: the flag, set by three flips.
                      trouble_case{"never_steady", false, 100, 1}, trouble_case{"unreadable", true, 0, 1}),
    testing::case_name{});

// --- What moves while a program waits ---------------------------------------------------------

TEST(PanelMotion, NothingShownMovesNothing) {
  panel_fixture f(0, 0);
  f.keyon(2);
  f.pass();
  EXPECT_EQ(f.con.motion_after, std::nullopt);
  f.sync.status_channels = 1;
  f.pass();
  EXPECT_EQ(f.con.motion_after, spinner_pass) << "the spinner turns while the meter is dark";
}

TEST(PanelMotion, AFallingMeterStepsEverySixtiethUntilItsDrawingStops) {
  panel_fixture f(1, 0);
  f.keyon(2);  // a hidden channel: its fall shows nowhere
  f.pass();
  EXPECT_EQ(f.con.motion_after, spinner_pass);
  f.keyon(1);
  std::vector<int> fast;  // the levels after the passes that asked for 1/60 s
  for (int pass = 0; pass < 14; ++pass) {
    f.pass();
    if (f.con.motion_after == meter_pass)
      fast.push_back(f.p.state.meter_level[0]);
    else
      EXPECT_EQ(f.con.motion_after, spinner_pass);
  }
  // Down to 5 the bottom row still half-lights; from 3 all three rows are dark, as at 0.
  EXPECT_EQ(fast, (std::vector<int>{25, 23, 21, 19, 17, 15, 13, 11, 9, 7, 5}));
}

TEST(PanelMotion, TheClockTurnsAtTheMinute) {
  panel_fixture f(0, 1);
  f.pass();
  ASSERT_TRUE(f.con.motion_after.has_value());
  EXPECT_GT(*f.con.motion_after, std::chrono::microseconds(0));
  EXPECT_LE(*f.con.motion_after, std::chrono::microseconds(60'005'000));
  f.sync.status_channels = 11;
  f.pass();
  EXPECT_LE(f.con.motion_after, spinner_pass);

  using namespace std::chrono;
  const system_clock::time_point minute{minutes(29'000'000)};
  EXPECT_EQ(until_next_minute(minute), microseconds(60'005'000));
  EXPECT_EQ(until_next_minute(minute + seconds(59)), microseconds(1'005'000));
  EXPECT_EQ(until_next_minute(minute + microseconds(59'999'999)), microseconds(5'001));
}

// --- View mode --------------------------------------------------------------------------------

struct view_case {
  const char* name;
  std::string song;                   // the name after the view option
  std::string player = "pvp";         // player_command
  std::vector<std::string> commands;  // run through the shell
  bool esc = false;                   // ESC held from the start
  bool key_before = false;            // a key waiting before view mode starts (it is discarded)
  std::size_t key_at = 1;             // a key typed at this sleep
  std::u32string_view spinner = U"＼";
};

class PanelView : public ::testing::TestWithParam<view_case> {};

struct view_fixture {
  platform::vram_screen screen;
  testing::fake_keyboard keyboard;
  testing::fake_clock clock;
  console::console con{screen, keyboard, clock};
  testing::fake_driver_port port;
  driver::driver_link link;
  interp::sync_state sync;
  testing::recording_shell shell;
  std::string name;
  std::string player;
  panel p{{}, con, link, sync, name};
  std::optional<screen_image> at_restore;  // the screen when restore_screen was called
  bool key_at_restore = false;
  int restores = 0;
  view_context v{con, sync, shell, player, name, [this] {
                   ++restores;
                   at_restore = screen.snapshot();
                   key_at_restore = keyboard.waiting;
                 }};

  view_fixture() {
    link.port = &port;
    EXPECT_TRUE(driver::probe_driver(link));
    con.on_poll = [this] { draw_status_panel(p); };
    // What was on the screen before, row 25 included.
    screen.set_window(1, 1, platform::screen_columns, platform::screen_rows);
    for (int row = 1; row <= platform::screen_rows; ++row) {
      screen.go_to(1, row);
      screen.print(std::string(79, 'x'));
    }
  }

  std::optional<int> run() {
    try {
      run_view_mode(v);
    } catch (const platform::program_exit& e) {
      return e.code;
    }
    return std::nullopt;
  }
};

// The frame of PC-9801 line-drawing characters: columns 5-76, rows 2-8, in green; the full-width
// spaces that carry each string past column 80 onto the next row fill columns 77-80 and 1-4.
picture view_frame() {
  picture p;
  const std::u32string wide_spaces = U"　　";
  p.put(1, 2, wide_spaces, green).put(5, 2, U"┌", green).put(7, 2, std::u32string(34, U'─'), green);
  p.put(75, 2, U"┒", green).put(77, 2, wide_spaces, green);
  for (int row = 3; row <= 7; ++row) {
    p.put(1, row, wide_spaces, green).put(5, row, U"│", green);
    p.put(75, row, U"┃", green).put(77, row, wide_spaces, green);
  }
  p.put(1, 8, wide_spaces, green).put(5, 8, U"┕", green).put(7, 8, std::u32string(34, U'━'), green);
  p.put(75, 8, U"┛", green);
  return p;
}

TEST_P(PanelView, FramesTheTitleAndShowsThePanelUntilAKey) {
  const view_case& c = GetParam();
  view_fixture f;
  f.name = c.song;
  f.player = c.player;
  f.keyboard.esc = c.esc;
  f.keyboard.waiting = c.key_before;
  f.clock.on_sleep = [&] {
    if (f.clock.sleeps.size() == c.key_at) f.keyboard.waiting = true;
  };
  f.shell.on_run = [&](const std::string&) { f.con.screen.print("played"); };

  EXPECT_EQ(f.run(), 0);
  EXPECT_EQ(f.shell.commands, c.commands);
  EXPECT_EQ(f.clock.sleeps.size(), c.key_at);
  ASSERT_EQ(f.restores, 1);
  EXPECT_TRUE(f.key_at_restore) << "the key that ended the wait is left for restore_screen";
  EXPECT_EQ(f.name, "VIEW MODE");
  EXPECT_EQ(f.sync.status_channels, 11);
  EXPECT_EQ(f.sync.status_info, 1);
  EXPECT_FALSE(f.con.state.function_keys_shown);
  EXPECT_FALSE(f.con.state.cursor_shown);

  picture p = view_frame();
  p.put(17, 4, U"【   ＴＡＶ９８　ＰＶＤ　ＶＩＥＷ　ＭＯＤＥ   】", yellow);
  p.any(7, 6, 68);  // the credit line
  if (!c.commands.empty()) p.put(2, 10, U"played", white);  // the player's output lands here
  const picture panel = quiet_panel(11, true, 0, 20, U"VIEW MODE   ", c.spinner);
  EXPECT_EQ(p.differences(*f.at_restore, 1, 20), "");
  EXPECT_EQ(panel.differences(*f.at_restore, 21, 24), "");
  // Row 25 lies outside the window that view mode cleared.
  EXPECT_EQ(f.at_restore->cells[24][0].ch, U'x');
  // The credit line, in white, inside the frame.
  const platform::cell& credit = f.at_restore->cells[5][12];
  EXPECT_NE(credit.ch, U' ');
  EXPECT_EQ(credit.color, white);
}

INSTANTIATE_TEST_SUITE_P(
    PanelView, PanelView,
    ::testing::Values(view_case{"without_a_name", "", "pvp", {}},
                      view_case{"with_a_name", "SONG.M", "pvp", {"pvp SONG.M"}},
                      view_case{"player_from_the_settings", "a b.m", "myplay", {"myplay a b.m"}},
                      view_case{"key_typed_before_is_discarded", "", "pvp", {}, false, true, 3, U"／"},
                      // ESC ends the panel's redraws as well as the wait, and the exit code is still 0.
                      view_case{"esc_held", "", "pvp", {}, true, false, 1, U"―"}),
    testing::case_name{});

}  // namespace
}  // namespace tav::status
