// The status panel and view mode of the real tav98 on a pseudo-terminal, against the real
// resident driver: key-ons made with `pavo2 keyon`, and what the terminal shows read back through
// an independent terminal emulator (libvterm), frame by frame.
#include "support/case_name.hpp"
#include "support/files.hpp"
#include "support/pavo2_binary.hpp"
#include "support/process.hpp"
#include "support/driver_stage.hpp"
#include "support/pty_process.hpp"

#include <gtest/gtest.h>
#include <vterm.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace tav::testing {
namespace {

using ::tav::testing::PrintTo;  // cases print as their names

constexpr int rows = 25, columns = 80;
constexpr int green = 2, cyan = 3, yellow = 6, white = 7;  // console colour indexes

// A terminal of 25x80 fed with what tav98 wrote.
class emulator {
 public:
  emulator() {
    vt_ = vterm_new(rows, columns);
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_reset(screen_, 1);
  }
  ~emulator() { vterm_free(vt_); }
  emulator(const emulator&) = delete;
  emulator& operator=(const emulator&) = delete;

  void feed(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }
  // 1-based column and row.
  VTermScreenCell cell(int column, int row) const {
    VTermScreenCell c{};
    vterm_screen_get_cell(screen_, VTermPos{row - 1, column - 1}, &c);
    return c;
  }
  char32_t ch(int column, int row) const {
    const std::uint32_t c = cell(column, row).chars[0];
    return c == 0 ? U' ' : static_cast<char32_t>(c);
  }

 private:
  VTerm* vt_;
  VTermScreen* screen_;
};

// The ANSI palette entry that a console colour index shows as (console bits: blue 1, green 2, red 4).
int palette_index(int console_index) {
  static const int table[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  return table[console_index & 7] + (console_index & 8);
}

// What the VRAM holds where a test looks, at 1-based columns and rows: characters beyond ASCII
// take two cells. Unpainted cells must be blank; cells marked `any` are not looked at.
class picture {
 public:
  picture& put(int column, int row, std::u32string_view text, int color) {
    int x = column;
    for (const char32_t ch : text) {
      at(x, row) = {ch, color, false, false};
      if (ch > 0x7F) at(++x, row) = {ch, color, true, false};
      ++x;
    }
    return *this;
  }
  picture& any(int column, int row, int cells) {
    for (int x = column; x < column + cells; ++x) at(x, row).any = true;
    return *this;
  }
  // Where the terminal differs from the VRAM on rows first..last; empty when it matches. The
  // second cell of a two-cell character may hold libvterm's continuation or, where the terminal
  // drew the glyph one cell wide, a blank.
  std::string differences(const emulator& e, int first, int last) const {
    std::ostringstream out;
    int reported = 0;
    for (int y = first; y <= last; ++y) {
      for (int x = 1; x <= columns; ++x) {
        const want& w = cells_[static_cast<std::size_t>(y - 1)][static_cast<std::size_t>(x - 1)];
        if (w.any || w.right_half) continue;
        const VTermScreenCell got = e.cell(x, y);
        const char32_t ch = e.ch(x, y);
        bool same = ch == w.ch;
        if (same && w.ch != U' ')
          same = VTERM_COLOR_IS_INDEXED(&got.fg) && got.fg.indexed.idx == palette_index(w.color);
        if (!same && reported++ < 12)
          out << "row " << y << " column " << x << ": U+" << std::hex << static_cast<std::uint32_t>(ch) << std::dec
              << ", wanted U+" << std::hex << static_cast<std::uint32_t>(w.ch) << std::dec << " colour " << w.color
              << "\n";
      }
    }
    return out.str();
  }

 private:
  struct want {
    char32_t ch = U' ';
    int color = -1;
    bool right_half = false;
    bool any = false;
  };
  want& at(int column, int row) { return cells_[static_cast<std::size_t>(row - 1)][static_cast<std::size_t>(column - 1)]; }
  std::array<std::array<want, columns>, rows> cells_{};
};

// All eleven meters dark and the information block, at the start values of the panel's origin.
// The spinner and the clock are left to the test.
picture quiet_full_panel(std::u32string_view name_field) {
  picture p;
  p.put(1, 24, U"KEYON:", yellow).put(1, 23, U"LEVEL:", yellow).any(3, 21, 2);
  for (int n = 0; n < 11; ++n)
    p.put(7 + 4 * n, 23, U"_____", white).put(7 + 4 * n, 22, U"_____", yellow).put(7 + 4 * n, 21, U"_____", cyan);
  p.put(52, 21, U"<TAV98 version 2.11>", yellow).any(72, 21, 8);
  p.put(52, 23, U"TSYNC:", yellow).put(58, 23, U"0/  0 ", white).put(64, 23, U"TAV:", yellow);
  p.put(68, 23, name_field, white);
  p.put(52, 24, U"ZSYNC:", yellow).put(58, 24, U"0/  0 ", white);
  return p;
}

// "%2d時%2d分" of the local time now, and of a minute ago (the minute may have turned meanwhile).
std::vector<std::u32string> clocks_now() {
  std::vector<std::u32string> out;
  for (const std::time_t t : {std::time(nullptr), std::time(nullptr) - 60}) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    const auto two = [](int v) {
      const auto digit = [](int d) { return static_cast<char32_t>(U'0' + static_cast<char32_t>(d)); };
      std::u32string s;
      s += v >= 10 ? digit(v / 10) : U' ';
      s += digit(v % 10);
      return s;
    };
    out.push_back(two(tm.tm_hour) + U"時" + two(tm.tm_min) + U"分");
  }
  return out;
}

// The characters of `cells` cells from a 1-based column and row, read as the VRAM holds them:
// every character beyond ASCII takes two cells, whether the terminal drew it two cells wide or
// one cell wide with a blank beside it.
std::u32string shown_at(const emulator& e, int column, int row, int cells) {
  std::u32string s;
  for (int x = column; x < column + cells; ++x) {
    const char32_t c = e.ch(x, row);
    s += c;
    if (c > 0x7F) ++x;
  }
  return s;
}

// The terminal's output fed to an emulator one frame at a time (a frame ends its synchronized
// update), so that a test can see every frame and not only the last.
class frame_reader {
 public:
  // Feeds every complete frame not yet fed, calling each(emulator) after each.
  template <class F>
  void advance(const std::string& output, F&& each) {
    static constexpr std::string_view frame_end = "\x1b[?2026l";
    for (;;) {
      const auto end = output.find(frame_end, fed_);
      if (end == std::string::npos) return;
      const std::size_t next = end + frame_end.size();
      screen.feed(std::string_view(output).substr(fed_, next - fed_));
      fed_ = next;
      each(screen);
    }
  }
  void advance(const std::string& output) {
    advance(output, [](const emulator&) {});
  }
  emulator screen;

 private:
  std::size_t fed_ = 0;
};

// The stage, with `pavo2` commands that run while the terminal's output is read.
struct stage : driver_stage {
  // `pavo2 ARGS` in the background while the terminal's output is read, until it has ended.
  process_result pavo2_while_reading(const std::vector<std::string>& args, frame_reader* frames = nullptr,
                                     const std::function<void(const emulator&)>& each = {}) {
    std::vector<std::string> argv = {pavo2_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    child_process child(argv, options());
    for (int i = 0; i < 1000 && !child.has_ended(); ++i) {
      pty->read_for(5);
      if (frames != nullptr) frames->advance(pty->output(), each);
    }
    return child.wait(std::chrono::milliseconds(5000));
  }
};

struct release_case {
  const char* name;
  int t_mode;
  std::vector<int> others;  // key-ons of these channels release nothing
};

class PanelRunRelease : public ::testing::TestWithParam<release_case> {};

TEST_P(PanelRunRelease, KeyOnOfTheTsyncChannelReleasesTPrint) {
  const release_case& c = GetParam();
  stage s;
  s.root.write("scn.tav", "t_mode " + std::to_string(c.t_mode) + "\nwrite \"ready\"\nt_print \"released\"\ntimer 1\nend\n");
  s.start({"scn"});
  ASSERT_TRUE(s.pty->wait_for("ready", 5000)) << s.pty->output();
  for (const int ch : c.others) EXPECT_EQ(s.pavo2({"keyon", std::to_string(ch)}).exit_code, 0);
  s.pty->read_for(300);
  EXPECT_EQ(s.pty->output().find("released"), std::string::npos) << "released by another channel's key-on";
  EXPECT_EQ(s.pavo2({"keyon", std::to_string(c.t_mode)}).exit_code, 0);
  EXPECT_EQ(s.pty->wait_exit(5000), 0);
  EXPECT_NE(s.pty->output().find("released"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(PanelRun, PanelRunRelease,
                         ::testing::Values(release_case{"channel_1", 1, {2}},
                                           // Channel 10 is read from the driver's seventh record.
                                           release_case{"channel_10", 10, {7, 11}}),
                         case_name{});

TEST(PanelRun, PanelOnTheTerminalAndItsMetersOnKeyOns) {
  stage s;
  s.root.write("sub/scn.tav", "cls 1\nstatus_mode 11,1\nwait 200\nend\n");
  s.start({"sub/scn"});
  ASSERT_TRUE(s.pty->wait_for("TSYNC:", 5000)) << s.pty->output();
  s.pty->read_for(300);
  frame_reader frames;
  frames.advance(s.pty->output());
  // The name without its folder, as the compiler completed it.
  const picture quiet = quiet_full_panel(U"SCN.TAV     ");
  EXPECT_EQ(quiet.differences(frames.screen, 21, 24), "");
  const auto clocks = clocks_now();
  const std::u32string clock = shown_at(frames.screen, 72, 21, 8);
  EXPECT_TRUE(clock == clocks[0] || clock == clocks[1]);
  const std::u32string spinner = shown_at(frames.screen, 3, 21, 2);
  EXPECT_TRUE(spinner == U"―" || spinner == U"＼" || spinner == U"｜" || spinner == U"／");

  // Three key-ons of channel 7, the seventh meter (column 31): it lights whole in some frame, and
  // no other meter lights at all.
  bool lit_whole = false;
  std::string others_lit;
  const auto meter_row = [](const emulator& e, int n, int row) { return shown_at(e, 7 + 4 * n, row, 5); };
  const auto each = [&](const emulator& e) {
    if (meter_row(e, 6, 21) == U"_■ _" && meter_row(e, 6, 22) == U"_■ _" && meter_row(e, 6, 23) == U"_■ _")
      lit_whole = true;
    for (int n = 0; n < 11; ++n)
      if (n != 6 && meter_row(e, n, 23) != U"_____") others_lit += std::to_string(n) + " ";
  };
  EXPECT_EQ(s.pavo2_while_reading({"keyon", "7", "3", "--every", "150"}, &frames, each).exit_code, 0);
  s.pty->read_for(500);  // 13 passes bring a meter down to nothing
  frames.advance(s.pty->output(), each);
  EXPECT_TRUE(lit_whole);
  EXPECT_EQ(others_lit, "");
  // The key-on glyph turned three times and stays; the meter has fallen dark again.
  picture after = quiet_full_panel(U"SCN.TAV     ");
  after.put(32, 24, U"／", white);
  EXPECT_EQ(after.differences(frames.screen, 21, 24), "");

  EXPECT_EQ(s.pavo2({"z", "200"}).exit_code, 0);
  EXPECT_EQ(s.pty->wait_exit(5000), 0);
  EXPECT_TRUE(same_modes(s.pty->modes(), s.pty->initial_modes()));
}

struct burst_case {
  const char* name;
  int every_ms;
  int count;
};

class PanelRunBurst : public ::testing::TestWithParam<burst_case> {};

// Key-ons 1 ms apart come faster than a pass draws and renders now and then, so that two or more
// fall between two passes; made all at once, all of them do: every one counts, none twice.
TEST_P(PanelRunBurst, EveryKeyOnCountsOnce) {
  const burst_case& c = GetParam();
  stage s;
  s.root.write("dots.tav", "cls 1\nt_mode 1\nwrite \"go\"\nlabel \"l\" : t_print \".\" : goto \"l\"\n");
  s.start({"dots"});
  ASSERT_TRUE(s.pty->wait_for("go", 5000)) << s.pty->output();
  s.pty->read_for(400);  // past the wait for the terminal's answer
  EXPECT_EQ(s.pavo2_while_reading({"keyon", "1", std::to_string(c.count), "--every", std::to_string(c.every_ms)})
                .exit_code,
            0);
  EXPECT_EQ(s.status("keyons").substr(0, 4), std::to_string(c.count) + " ");
  s.pty->read_for(500);
  frame_reader frames;
  frames.advance(s.pty->output());
  int dots = 0;
  for (int row = 2; row <= 24; ++row)
    for (int column = 1; column <= columns; ++column) dots += frames.screen.ch(column, row) == U'.' ? 1 : 0;
  EXPECT_EQ(dots, c.count);
  s.pty->send("\x1b");
  EXPECT_EQ(s.pty->wait_exit(5000), 0);
}

INSTANTIATE_TEST_SUITE_P(PanelRun, PanelRunBurst,
                         ::testing::Values(burst_case{"one_millisecond_apart", 1, 400},
                                           burst_case{"all_at_once", 0, 200}),
                         case_name{});

// A terminal without a key protocol sends ESC as one byte, which is the ESC key only once no
// other byte has followed it for a moment; the pass that the byte woke cannot tell yet. With a
// key already waiting (so the keyboard's state does not change again) and nothing shown that
// moves, the run still ends at the ESC.
TEST(PanelRun, EscAfterAKeyEndsAWaitWithNothingShown) {
  stage s;
  s.root.write("w.tav", "wait 9\nend\n");
  s.start({"w"});
  s.pty->read_for(1000);  // past the wait for the terminal's answer, which never comes
  s.pty->send("x");
  s.pty->read_for(300);
  s.pty->send("\x1b");
  EXPECT_EQ(s.pty->wait_exit(3000), 0) << "ESC not seen";
  EXPECT_NE(s.pty->output().find("ESC"), std::string::npos);
}

struct view_run_case {
  const char* name;
  std::vector<std::string> args;
  std::u32string_view player_output;  // at column 2, row 10
};

class PanelRunView : public ::testing::TestWithParam<view_run_case> {};

TEST_P(PanelRunView, ShowsTheFrameAndThePanelUntilAKey) {
  const view_run_case& c = GetParam();
  stage s;
  // A song player of our own that says what it was given.
  const std::string player = s.root.write("bin/pvp", "#!/bin/sh\nprintf 'played %s' \"$1\"\n");
  std::filesystem::permissions(player, std::filesystem::perms::owner_all);
  s.start(c.args, s.root / "bin");
  ASSERT_TRUE(s.pty->wait_for("VIEW MODE", 5000)) << s.pty->output();
  s.pty->read_for(300);
  frame_reader frames;
  frames.advance(s.pty->output());

  picture p;
  const std::u32string wide_spaces = U"　　";
  p.put(1, 2, wide_spaces, green).put(5, 2, U"┌", green).put(7, 2, std::u32string(34, U'─'), green);
  p.put(75, 2, U"┒", green).put(77, 2, wide_spaces, green);
  for (int row = 3; row <= 7; ++row)
    p.put(1, row, wide_spaces, green).put(5, row, U"│", green).put(75, row, U"┃", green).put(77, row, wide_spaces, green);
  p.put(1, 8, wide_spaces, green).put(5, 8, U"┕", green).put(7, 8, std::u32string(34, U'━'), green).put(75, 8, U"┛", green);
  p.put(17, 4, U"【   ＴＡＶ９８　ＰＶＤ　ＶＩＥＷ　ＭＯＤＥ   】", yellow);
  p.any(7, 6, 68);  // the credit line
  p.put(2, 10, c.player_output, white);
  EXPECT_EQ(p.differences(frames.screen, 1, 20), "");
  EXPECT_EQ(quiet_full_panel(U"VIEW MODE   ").differences(frames.screen, 21, 24), "");

  s.pty->send("x");
  EXPECT_EQ(s.pty->wait_exit(5000), 0);
  EXPECT_TRUE(same_modes(s.pty->modes(), s.pty->initial_modes()));
}

INSTANTIATE_TEST_SUITE_P(PanelRun, PanelRunView,
                         ::testing::Values(view_run_case{"without_a_song", {"-V"}, U""},
                                           view_run_case{"with_a_song", {"-V", "song1"}, U"played song1"}),
                         case_name{});

}  // namespace
}  // namespace tav::testing
