// The text VRAM's output rules and the console operations over it.
#include "console/console.hpp"
#include "platform/vram_screen.hpp"
#include "support/fakes.hpp"

#include "support/case_name.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace tav::console {
namespace {

using ::tav::testing::PrintTo;  // cases print as their names

using platform::cell_part;

struct console_fixture {
  platform::vram_screen screen;
  testing::fake_keyboard keyboard;
  testing::fake_clock clock;
  console con{screen, keyboard, clock};

  std::string row(int r) const { return screen.row_text(r); }
  // The row without its trailing blanks.
  std::string text(int r) const {
    std::string s = row(r);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }
  std::pair<int, int> cursor() const {
    const auto img = screen.snapshot();
    return {img.cursor_x, img.cursor_y};
  }
  const platform::cell& at(int x, int y) const {
    static platform::screen_image img;
    img = screen.snapshot();
    return img.cells[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)];
  }
};

struct output_case {
  const char* name;
  std::string text;           // printed after clear_screen(1)
  std::vector<std::string> rows;  // expected rows 0.. (trailing blanks dropped)
  std::pair<int, int> cursor;     // 0-based screen position afterwards
};

class OutputRules : public ::testing::TestWithParam<output_case> {};

TEST_P(OutputRules, PutTextWhereItBelongs) {
  console_fixture f;
  clear_screen(f.con, 1);
  f.screen.print(GetParam().text);
  for (std::size_t r = 0; r < GetParam().rows.size(); ++r)
    EXPECT_EQ(f.text(static_cast<int>(r)), GetParam().rows[r]) << "row " << r;
  EXPECT_EQ(f.cursor(), GetParam().cursor);
}

INSTANTIATE_TEST_SUITE_P(
    Console, OutputRules,
    ::testing::Values(
        output_case{"cr_lf", "ab\r\ncd", {"ab", "cd"}, {2, 1}},
        output_case{"lf_keeps_column", "ab\ncd", {"ab", "  cd"}, {4, 1}},
        output_case{"eighty_then_crlf_leaves_empty_row", std::string(80, 'x') + "\r\ny", {std::string(80, 'x'), "", "y"}, {1, 2}},
        output_case{"wrap_after_last_column", std::string(81, 'x'), {std::string(80, 'x'), "x"}, {1, 1}},
        output_case{"tab_stops", "a\tb\t\tc", {"a       b               c"}, {25, 0}},
        output_case{"tab_from_a_stop_moves_eight", "\tx", {"        x"}, {9, 0}},
        output_case{"bs_stops_at_left_edge", "\b\bab\bc", {"ac"}, {2, 0}},
        output_case{"bel_does_not_move", "a\x07" "b", {"ab"}, {2, 0}},
        output_case{"control_codes_are_shown", "\x0b\x0c\x1b", {"\u240b\u240c\u241b"}, {3, 0}},
        output_case{"double_byte_takes_two_cells", "\x82\xA0x", {"\u3042x"}, {3, 0}},
        output_case{"one_cell_double_byte_rows", "\x85\x41\x86\x43x", {"\"\u2500x"}, {3, 0}},
        output_case{"double_byte_at_column_80_moves_down", std::string(79, 'x') + "\x82\xA0", {std::string(79, 'x'), "\u3042"}, {2, 1}},
        output_case{"halfwidth_katakana_one_cell", "\xB1\xB2", {"\uff71\uff72"}, {2, 0}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Console, ScrollStaysInsideTheWindow) {
  console_fixture f;
  f.screen.set_window(1, 1, 80, 25);
  f.screen.go_to(1, 25);
  f.screen.print("key line");
  clear_screen(f.con, 1);  // rows 1-24 from now on
  for (int i = 0; i < 30; ++i) f.screen.print(std::to_string(i) + "\r\n");
  EXPECT_EQ(f.text(0), "7");
  EXPECT_EQ(f.text(22), "29");
  EXPECT_EQ(f.text(23), "");
  EXPECT_EQ(f.text(24), "key line");  // row 25 is outside the window
  EXPECT_EQ(f.cursor(), std::make_pair(0, 23));
}

TEST(Console, OverwritingHalfACharacterBlanksTheOtherHalf) {
  console_fixture f;
  clear_screen(f.con, 1);
  f.screen.print("\x82\xA0\x82\xA2");  // two two-cell characters in columns 0-3
  f.screen.go_to(2, 1);
  f.screen.print("x");  // over the right half of the first
  EXPECT_EQ(f.text(0), " x\u3044");
  f.screen.go_to(3, 1);
  f.screen.print("y");  // over the left half of the second
  EXPECT_EQ(f.text(0), " xy");
  EXPECT_EQ(f.at(3, 0).part, cell_part::single);
  // Clearing from the middle of a character blanks it whole.
  f.screen.go_to(1, 2);
  f.screen.print("\x82\xA0\x82\xA2");
  f.screen.go_to(2, 2);
  f.screen.clear_to_eol();
  EXPECT_EQ(f.text(1), "");
}

TEST(Console, ColourCodesBecomeIndexes) {
  const std::pair<unsigned, std::uint8_t> cases[] = {{0, 0}, {1, 1}, {2, 4}, {3, 5}, {4, 2}, {5, 3},
                                                     {6, 6}, {7, 7}, {10, 12}, {12, 10}, {18, 4}, {255, 15}};
  for (const auto& [code, index] : cases) {
    console_fixture f;
    set_color(f.con, code);
    EXPECT_EQ(f.con.state.text_attribute, index) << code;
    f.screen.print("x");
    EXPECT_EQ(f.at(0, 0).color, index) << code;
  }
}

TEST(Console, CursorAndWindowRules) {
  console_fixture f;
  clear_screen(f.con, 1);
  move_cursor(f.con, 79, 23);
  EXPECT_EQ(f.cursor(), std::make_pair(79, 23));
  move_cursor(f.con, 80, 0);
  move_cursor(f.con, 0, 24);
  EXPECT_EQ(f.cursor(), std::make_pair(79, 23));  // outside the window: stays
  // An invalid window is ignored.
  f.screen.set_window(10, 5, 9, 6);
  f.screen.set_window(0, 1, 80, 24);
  f.screen.set_window(1, 1, 81, 24);
  EXPECT_EQ(f.screen.window(), (platform::screen_rect{1, 1, 80, 24}));
  // clear_line beyond the window blanks from the cursor and leaves it.
  move_cursor(f.con, 5, 3);
  f.screen.print("abcdef");
  move_cursor(f.con, 8, 3);
  clear_line(f.con, 30);
  EXPECT_EQ(f.text(3), "     abc");
  EXPECT_EQ(f.cursor(), std::make_pair(8, 3));
  clear_line(f.con, 3);
  EXPECT_EQ(f.text(3), "");
  EXPECT_EQ(f.cursor(), std::make_pair(0, 3));
}

TEST(Console, ClearScreenModes) {
  for (const auto& [mode, cleared] : std::vector<std::pair<unsigned, bool>>{{0, false}, {1, true}, {2, false}, {3, true}}) {
    console_fixture f;
    f.screen.print("text");
    clear_screen(f.con, mode);
    EXPECT_EQ(f.text(0).empty(), cleared) << mode;
  }
}

TEST(Console, CursorAndFunctionKeyDisplay) {
  console_fixture f;
  show_cursor(f.con, 0);
  show_function_keys(f.con, 0);
  auto img = f.screen.snapshot();
  EXPECT_FALSE(img.cursor_shown);
  EXPECT_FALSE(img.function_keys_shown);
  show_cursor(f.con, 256);  // the low byte is 0
  show_function_keys(f.con, 1);
  img = f.screen.snapshot();
  EXPECT_FALSE(img.cursor_shown);
  EXPECT_TRUE(img.function_keys_shown);
  EXPECT_EQ(f.text(0), "");  // the sequences print nothing
}

TEST(Console, PollEscapeRecordsShiftOnce) {
  console_fixture f;
  int draws = 0;
  f.con.on_poll = [&] { ++draws; };
  EXPECT_FALSE(poll_escape(f.con));
  f.keyboard.esc = true;
  f.keyboard.shift = true;
  EXPECT_TRUE(poll_escape(f.con));
  EXPECT_EQ(f.con.state.abort_state, 2);
  f.keyboard.esc = false;
  f.keyboard.shift = false;
  EXPECT_TRUE(poll_escape(f.con));
  EXPECT_EQ(f.con.state.abort_state, 2);
  EXPECT_EQ(draws, 2);  // no drawing once aborted
}

TEST(Console, WaitKeyDiscardsKeysTypedAhead) {
  console_fixture f;
  f.keyboard.waiting = true;  // typed before the wait
  int passes = 0;
  f.clock.on_sleep = [&] {
    if (++passes == 3) f.keyboard.waiting = true;
  };
  wait_key(f.con);
  EXPECT_EQ(passes, 3);
  EXPECT_GE(f.keyboard.resets, 1);
  EXPECT_TRUE(f.keyboard.waiting);  // the key stays in the buffer
}

TEST(Console, DelayTenths) {
  console_fixture f;
  delay_tenths(f.con, 0);
  delay_tenths(f.con, 256);
  EXPECT_FALSE(f.con.unpolled_stretch) << "no delay, no stretch without polls";
  delay_tenths(f.con, 255);
  EXPECT_EQ(f.clock.sleeps, std::vector<std::uint32_t>{25500});
  EXPECT_TRUE(f.con.unpolled_stretch);
}

// --- Waiting passes ---------------------------------------------------------------------------

// A waiter that records the deadline of each wait and answers as told: woken by an event, or
// not (its deadline passed).
class recording_waiter final : public platform::idle_waiter {
 public:
  bool wait_for_event(std::optional<time_point> deadline) override {
    deadlines.push_back(deadline);
    const bool woken = !answers.empty() && answers.front();
    if (!answers.empty()) answers.erase(answers.begin());
    return woken;
  }
  std::vector<std::optional<time_point>> deadlines;
  std::vector<bool> answers;
};

struct motion_case {
  const char* name;
  std::optional<std::chrono::microseconds> motion;  // what the poll's drawing found
};

class WaitPass : public ::testing::TestWithParam<motion_case> {};

// A waiting pass sleeps until what is shown changes by itself, counted from the poll; while
// nothing shown moves it sleeps until an event, without a deadline.
TEST_P(WaitPass, SleepsUntilTheScreenMovesOrAnEvent) {
  console_fixture f;
  recording_waiter waiter;
  f.con.waiter = &waiter;
  int renders = 0;
  f.con.before_wait = [&] { ++renders; };
  f.con.on_poll = [&] { f.con.motion_after = GetParam().motion; };
  poll_escape(f.con);
  const auto polled = f.con.last_poll;
  wait_pass(f.con);
  ASSERT_EQ(waiter.deadlines.size(), 1u);
  if (GetParam().motion)
    EXPECT_EQ(waiter.deadlines[0], polled + *GetParam().motion);
  else
    EXPECT_EQ(waiter.deadlines[0], std::nullopt);
  EXPECT_EQ(renders, 1) << "the screen is brought up to date before the sleep";
  EXPECT_TRUE(f.clock.sleeps.empty());
}

INSTANTIATE_TEST_SUITE_P(Console, WaitPass,
                         ::testing::Values(motion_case{"nothing_moves", std::nullopt},
                                           motion_case{"a_meter_falls", std::chrono::microseconds(16'666)},
                                           motion_case{"the_clock_turns", std::chrono::seconds(42)}),
                         testing::case_name{});

// A pass that an event woke adds no wake-up of its own: what a key's bytes come to mean later (a
// lone ESC settled after its timeout) wakes the pass by itself, so the sleep after an event has
// no deadline while nothing shown moves, and a motion's deadline otherwise.
TEST(Console, AfterAnEventThePassSleepsUntilTheNext) {
  console_fixture f;
  recording_waiter waiter;
  waiter.answers = {true, true, false};
  f.con.waiter = &waiter;
  f.con.on_poll = [&] { f.con.motion_after = std::nullopt; };
  for (int pass = 0; pass < 3; ++pass) {
    poll_escape(f.con);
    wait_pass(f.con);
  }
  EXPECT_EQ(waiter.deadlines, (std::vector<std::optional<platform::idle_waiter::time_point>>(3, std::nullopt)));
  f.con.on_poll = [&] { f.con.motion_after = std::chrono::milliseconds(5); };
  poll_escape(f.con);
  wait_pass(f.con);
  EXPECT_EQ(waiter.deadlines.back(), f.con.last_poll + std::chrono::milliseconds(5));
}

TEST(EventGate, AnEventBeforeTheWaitIsNotSleptThrough) {
  platform::event_gate gate;
  gate.notify();  // the driver changed after the pass looked, before it slept
  EXPECT_TRUE(gate.wait_for_event(std::nullopt));
  // Seen once: the next wait runs to its deadline.
  EXPECT_FALSE(gate.wait_for_event(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
}

TEST(EventGate, AWaitWithoutDeadlineEndsAtTheNextEvent) {
  platform::event_gate gate;
  std::thread notifier([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate.notify();
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(gate.wait_for_event(std::nullopt));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(40));
  notifier.join();
}

TEST(Console, ScreenPrintTakesTextAsAnArgument) {
  console_fixture f;
  screen_print(f.con, "%s", "%d%s");
  EXPECT_EQ(f.text(0), "%d%s");
}

}  // namespace
}  // namespace tav::console
