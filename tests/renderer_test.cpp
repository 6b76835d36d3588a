// The terminal renderer, checked against an independent terminal emulator (libvterm): whatever
// the renderer sends must leave the emulator showing the VRAM, every cell in its place, after a
// full redraw and after any sequence of partial updates, on terminals of any size, whether they
// draw the glyphs of uncertain width one cell wide or two.
#include "console/console.hpp"
#include "driver/driver.hpp"
#include "interp/interpreter.hpp"
#include "platform/glyphs.hpp"
#include "platform/sjis.hpp"
#include "platform/terminal_renderer.hpp"
#include "platform/vram_screen.hpp"
#include "status/panel.hpp"
#include "status/view_mode.hpp"
#include "support/case_name.hpp"
#include "support/fakes.hpp"
#include "support/terminal_emulator.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace tav::platform {
namespace {

using testing::continuation;
using testing::has_index;
using testing::palette_index;
using emulator = testing::terminal_emulator;

constexpr terminal_size full_size{};

std::string hex(char32_t c) {
  std::ostringstream s;
  s << "U+" << std::hex << std::uppercase << static_cast<std::uint32_t>(c);
  return s.str();
}

// The function-key bar as it must read: ten labels of seven columns, in two groups of five.
std::string bar_text() {
  std::string s(screen_columns, ' ');
  for (int key = 0; key < 10; ++key) {
    const std::string label = "F" + std::to_string(key + 1);
    s.replace(static_cast<std::size_t>((key < 5 ? key * 8 : 41 + (key - 5) * 8) + 1), label.size(), label);
  }
  return s;
}

// What a single VRAM cell must show on a terminal `columns` wide, at column x.
char32_t expected_single(char32_t ch, int x, int columns) {
  const char32_t c = printable(ch);
  const width_kind kind = width_of(c);
  if (kind == width_kind::wide || (kind == width_kind::uncertain && x == columns - 1)) return one_cell_stand_in(c);
  return c;
}

// Where the emulator differs from what a terminal of `size` must show for the image ("" when it
// shows it): the VRAM at the top-left, cut at the terminal's edges; a two-cell glyph whose
// second cell is cut off as a blank; in a terminal smaller than 80x25 the size notice in the last
// row; blanks on black everywhere else; the cursor in its place while it is shown and in view; and
// nothing scrolled.
std::string mismatches(const emulator& e, const screen_image& img, terminal_size size = full_size) {
  std::ostringstream out;
  int reported = 0;
  const auto report = [&](int y, int x, const std::string& what) {
    if (reported++ < 6) out << "row " << y << " column " << x << ": " << what << "\n";
  };
  const int columns = size.columns, rows = size.rows;
  const int notice_row = columns < screen_columns || rows < screen_rows ? rows - 1 : -1;
  const auto expect_blank = [&](int y, int x) {
    const VTermScreenCell got = e.cell(y, x);
    if (e.ch(y, x) != U' ') report(y, x, "shows " + hex(e.ch(y, x)) + " where a blank belongs");
    if (!has_index(got.bg, 0)) report(y, x, "background not black");
  };
  for (int y = 0; y < rows; ++y) {
    if (y == notice_row) {
      const std::string notice = terminal_renderer::size_notice(size);
      const std::string text = e.row_text(y);
      if (text.substr(0, notice.size()) != notice || text.find_first_not_of(' ', notice.size()) != std::string::npos)
        report(y, 0, "the last row reads '" + text + "', not the notice '" + notice + "'");
      for (int x = 0; x < static_cast<int>(notice.size()); ++x)
        if (!has_index(e.cell(y, x).bg, palette_index(4))) report(y, x, "the notice is not on red");
      continue;
    }
    for (int x = 0; x < columns; ++x) {
      if (y >= screen_rows || x >= screen_columns) {
        expect_blank(y, x);
        continue;
      }
      if (y == screen_rows - 1 && img.function_keys_shown) {
        if (x == 0) {
          const std::string want = bar_text().substr(0, static_cast<std::size_t>(std::min(columns, screen_columns)));
          if (e.row_text(y).substr(0, want.size()) != want) report(y, 0, "function-key bar reads '" + e.row_text(y) + "'");
        }
        continue;
      }
      const auto& row = img.cells[static_cast<std::size_t>(y)];
      const cell& want = row[static_cast<std::size_t>(x)];
      const VTermScreenCell got = e.cell(y, x);
      const char32_t got_ch = e.ch(y, x);
      const bool paired_left = want.part == cell_part::left && x + 1 < screen_columns &&
                               row[static_cast<std::size_t>(x + 1)].part == cell_part::right;
      const bool paired_right =
          want.part == cell_part::right && x > 0 && row[static_cast<std::size_t>(x - 1)].part == cell_part::left;
      if (paired_right) continue;  // checked with its left half
      if (paired_left && x + 1 < columns) {
        const char32_t ch = printable(want.ch);
        if (got_ch != ch) report(y, x, "shows " + hex(got_ch) + " instead of " + hex(ch));
        if (!has_index(got.fg, palette_index(want.color)))
          report(y, x, "colour " + std::to_string(want.color) + " shown as palette " + std::to_string(got.fg.indexed.idx));
        if (!has_index(got.bg, 0)) report(y, x, "background not black");
        // Drawn two cells wide, or one cell wide beside the line that continues it or a blank.
        const char32_t second = e.ch(y, x + 1);
        const char32_t line =
            width_of(ch) == width_kind::uncertain && x + 1 < columns - 1 ? second_cell_line(ch) : 0;
        const char32_t want_second = got.width == 2 ? continuation : line != 0 ? line : U' ';
        if (second != want_second)
          report(y, x + 1, "second cell of " + hex(ch) + " holds " + hex(second) + ", not " + hex(want_second));
        if (line != 0 && got.width == 1 && !has_index(e.cell(y, x + 1).fg, palette_index(want.color)))
          report(y, x + 1, "the line in the second cell is not in the glyph's colour");
        ++x;
        continue;
      }
      if (want.part != cell_part::single) {
        expect_blank(y, x);  // half of a pair that is missing its other half or cut off
        continue;
      }
      const char32_t ch = expected_single(want.ch, x, columns);
      if (ch == U' ') {
        expect_blank(y, x);
        continue;
      }
      if (got_ch != ch) report(y, x, "shows " + hex(got_ch) + " instead of " + hex(ch));
      if (got.width != 1) report(y, x, "a one-cell character drawn two cells wide");
      if (!has_index(got.fg, palette_index(want.color)))
        report(y, x, "colour " + std::to_string(want.color) + " shown as palette " + std::to_string(got.fg.indexed.idx));
      if (!has_index(got.bg, 0)) report(y, x, "background not black");
    }
  }
  const bool in_view = img.cursor_x < columns && img.cursor_y < std::min(rows, screen_rows) && img.cursor_y != notice_row;
  const bool visible = img.cursor_shown && in_view;
  if (visible && e.cursor() != std::pair{img.cursor_x, img.cursor_y})
    out << "cursor at " << e.cursor().first << "," << e.cursor().second << " instead of " << img.cursor_x << ","
        << img.cursor_y << "\n";
  if (e.cursor_visible != visible) out << "cursor visibility " << e.cursor_visible << "\n";
  if (e.scrolled != 0) out << "the terminal scrolled " << e.scrolled << " lines\n";
  return out.str();
}

// What a terminal that once showed something else shows before a full redraw.
void dirty(emulator& e) {
  e.feed("\x1b[1;7;33;44mJUNK\xe3\x81\x82 junk \x1b[3;70H\xe6\xbc\xa2\xe5\xad\x97\xe6\xbc\xa2\xe5\xad\x97\xe6\xbc\xa2");
  e.feed("\x1b[2;1Hsecond\x1b[5;20r\x1b[4h\x1b[?25l\x1b[2;1H");
}

std::string full(const screen_image& img) { return render_frame(nullptr, img); }

// --- Full redraw ------------------------------------------------------------------------------

struct screen_case {
  const char* name;
  std::function<void(vram_screen&)> draw;
};

void hide_keys_and_use_row_25(vram_screen& s) {
  s.console_output("\x1b[>1h");
  s.set_window(1, 1, 80, 25);
}

const screen_case screen_cases[] = {
    {"japanese",
     [](vram_screen& s) {
       s.print("\x83\x81\x83\x82\x83\x8A\x82\xCC\x8A\xBF\x8E\x9A ASCII \xB1\xB2\xB3 \x82\xA0\x82\xA2\r\n");
       s.go_to(79, 3);
       s.print("a\x82\xA0");  // the two-cell character does not fit in column 80 and moves on
       for (int i = 0; i < 39; ++i) s.print("\x8A\xBF");  // the last one ends in column 80
       s.print("\x82\xA0");
     }},
    {"ambiguous_glyphs",
     [](vram_screen& s) {
       s.print("\x81\x5C\x81\x63\x81\xA1\x81\xA0x\x86\xA2\x86\xA4\x86\xAE\x86\xBD|\x87\x40\x81\x98\x81\x7E\r\n");
       for (int i = 0; i < 20; ++i) s.print(i % 3 ? "\x81\xA1" : "\x81\xA0");
       s.print("end");
       s.go_to(79, 5);
       s.print("\x81\xA1");  // columns 79-80
       s.go_to(77, 6);
       s.print("\x86\xA2\x86\xA2");  // lines in columns 77-80
     }},
    {"one_cell_rows",
     [](vram_screen& s) {
       s.print("\x85\x40\x85\x9E\x85\x9F\x85\xDD\x86\x43\x86\x44\x86\x8F" "after");
       s.go_to(80, 2);
       s.print("\x86\x43");  // a one-cell line in the last column
     }},
    {"colours",
     [](vram_screen& s) {
       for (std::uint8_t c = 0; c < 16; ++c) {
         s.set_color(c);
         s.print("Ab\x82\xA0\x81\xA1\x86\xA2");
       }
       s.set_color(2);
       s.go_to(1, 10);
       s.print("red only");
     }},
    {"full_width_spaces",
     [](vram_screen& s) {
       s.set_color(3);
       s.print("\x81\x40\x81\x40x\x81\x40y");
     }},
    {"row_25_with_the_keys_hidden",
     [](vram_screen& s) {
       hide_keys_and_use_row_25(s);
       s.go_to(1, 25);
       s.print("bottom row \x82\xA0\x81\xA1");
       s.go_to(78, 25);
       s.print("\x82\xA0");
       s.set_color(3);
       s.print("Z");  // the very last cell: the terminal must not scroll
       s.go_to(1, 1);
       s.print("top");
     }},
    {"function_key_bar_over_row_25",
     [](vram_screen& s) {
       s.set_window(1, 1, 80, 25);
       s.go_to(1, 25);
       s.print("hidden under the bar");
       s.go_to(5, 3);
     }},
    {"cursor_hidden_in_the_corner",
     [](vram_screen& s) {
       s.set_cursor_shown(false);
       s.go_to(80, 24);
     }},
};

class RenderFullRedraw : public ::testing::TestWithParam<screen_case> {};

TEST_P(RenderFullRedraw, ShowsTheVramOnAnyTerminal) {
  vram_screen s;
  GetParam().draw(s);
  const screen_image img = s.snapshot();
  emulator fresh, used;
  fresh.feed(full(img));
  EXPECT_EQ(mismatches(fresh, img), "");
  dirty(used);
  used.feed(full(img));
  EXPECT_EQ(mismatches(used, img), "") << "on a terminal that showed something else";
}

INSTANTIATE_TEST_SUITE_P(Render, RenderFullRedraw, ::testing::ValuesIn(screen_cases), testing::case_name{});

TEST(RenderFullRedraw, HoldsTheColumnsOfAWideCharacterInAOneCellWindow) {
  vram_screen s;
  s.set_window(1, 1, 80, 25);
  s.print("0123456789ABCDEFGHIJ");
  s.set_window(5, 1, 5, 24);  // one column wide: each character gets one cell
  s.print("\x8A\xBF\x82\x60");  // 漢 and a fullwidth A
  const screen_image img = s.snapshot();
  emulator e;
  e.feed(full(img));
  EXPECT_EQ(e.row_text(0).substr(0, 20), "0123?56789ABCDEFGHIJ");
  EXPECT_EQ(e.row_text(1).substr(0, 5), "    A");
}

// --- Partial updates ------------------------------------------------------------------------------

struct change_case {
  const char* name;
  std::function<void(vram_screen&)> before, change;
};

const auto nothing = [](vram_screen&) {};

const change_case change_cases[] = {
    {"kanji_shifted_over_ascii", [](vram_screen& s) { s.print("abcdefghijklmnopqrstuvwxyz"); },
     [](vram_screen& s) {
       s.go_to(2, 1);
       s.print("\x8A\xBF\x8E\x9A\x82\xA0");
     }},
    {"ascii_over_halves_of_kanji", [](vram_screen& s) { s.print("\x8A\xBF\x8E\x9A\x82\xA0\x82\xA2\x82\xA4"); },
     [](vram_screen& s) {
       s.go_to(2, 1);
       s.print("x");
       s.go_to(6, 1);
       s.print("yz");
     }},
    {"pairs_shifted_by_one", [](vram_screen& s) { s.print("\x82\xA0\x81\xA1\x82\xA2\x81\xA0\x86\xA2"); },
     [](vram_screen& s) {
       s.go_to(1, 1);
       s.print(" \x82\xA0\x81\xA1\x82\xA2\x81\xA0\x86\xA2");
     }},
    {"ambiguous_over_ascii_and_kanji", [](vram_screen& s) { s.print("AB\x82\xA0" "CD"); },
     [](vram_screen& s) {
       s.go_to(1, 1);
       s.print("\x81\xA1\x81\x5C");  // ■ over AB, ― over あ
     }},
    {"kanji_and_ascii_over_ambiguous", [](vram_screen& s) { s.print("\x81\xA1\x81\xA0\x86\xA2" "cd"); },
     [](vram_screen& s) {
       s.go_to(1, 1);
       s.print("\x82\xA0xy\x86\xA4");
     }},
    {"line_replaced_by_a_glyph_without_an_arm", [](vram_screen& s) { s.print("\x86\xA2\x86\xAE\x81\x5C|"); },
     [](vram_screen& s) {
       s.go_to(1, 1);
       s.print("\x86\xA4\x86\xB4\x81\xA1");  // │ over ─, ┒ over ┌, ■ over ―
     }},
    {"lines_shifted_by_one", [](vram_screen& s) { s.print("\x86\xA2\x86\xA2\x86\xA3\x81\x5C" "ab"); },
     [](vram_screen& s) {
       s.go_to(1, 1);
       s.print("x\x86\xA2\x86\xA2\x86\xA3\x81\x5C" "a");
     }},
    {"meters_move",
     [](vram_screen& s) {
       for (int i = 0; i < 30; ++i) s.print("\x81\xA0");
     },
     [](vram_screen& s) {
       s.go_to(1, 1);
       for (int i = 0; i < 30; ++i) s.print(i % 4 == 1 ? "\x81\xA1" : "\x81\xA0");
     }},
    {"colour_only", [](vram_screen& s) { s.print("same \x82\xA0\x81\xA1\x86\xA2 text"); },
     [](vram_screen& s) {
       s.go_to(1, 1);
       s.set_color(12);
       s.print("same \x82\xA0\x81\xA1\x86\xA2 text");
     }},
    {"scrolled_window",
     [](vram_screen& s) {
       for (int i = 0; i < 24; ++i) s.print(std::string(1, static_cast<char>('a' + i)) + "\x82\xA0\x81\xA1\r\n");
     },
     [](vram_screen& s) { s.print("last\r\n\x86\xA2\r\n"); }},
    {"cleared", [](vram_screen& s) { s.print("\x82\xA0\x81\xA1\x86\xA2 text\r\nmore"); }, [](vram_screen& s) { s.clear(); }},
    {"middle_of_a_row_blanked",
     [](vram_screen& s) {
       s.set_color(6);
       for (int i = 0; i < 8; ++i) s.print("word \x82\xA0\x86\xA2 ");
     },
     [](vram_screen& s) {
       s.go_to(9, 1);
       s.print(std::string(50, ' '));
     }},
    {"last_column_then_cursor_home", nothing,
     [](vram_screen& s) {
       s.go_to(80, 24);
       s.print("Q");
       s.go_to(1, 1);
     }},
    {"keys_hidden_uncovers_row_25",
     [](vram_screen& s) {
       s.set_window(1, 1, 80, 25);
       s.go_to(1, 25);
       s.print("was under the bar \x82\xA0");
     },
     [](vram_screen& s) { s.console_output("\x1b[>1h"); }},
    {"keys_shown_cover_row_25",
     [](vram_screen& s) {
       hide_keys_and_use_row_25(s);
       s.go_to(1, 25);
       s.print("row 25 \x82\xA0\x81\xA1");
     },
     [](vram_screen& s) { s.console_output("\x1b[>1l"); }},
    {"cursor_moves_and_hides", nothing,
     [](vram_screen& s) {
       s.go_to(40, 12);
       s.set_cursor_shown(false);
     }},
    {"cursor_shows_again", [](vram_screen& s) { s.set_cursor_shown(false); },
     [](vram_screen& s) {
       s.go_to(7, 7);
       s.set_cursor_shown(true);
     }},
};

class RenderUpdate : public ::testing::TestWithParam<change_case> {};

TEST_P(RenderUpdate, LeavesTheTerminalShowingTheNewScreen) {
  for (const bool wide : {false, true}) {
    vram_screen s;
    GetParam().before(s);
    const screen_image before = s.snapshot();
    GetParam().change(s);
    const screen_image after = s.snapshot();
    terminal_renderer r;
    emulator e(screen_rows, screen_columns, wide);
    e.feed(r.frame(before, full_size));
    if (!wide) {
      ASSERT_EQ(mismatches(e, before), "");
    }
    const std::string diff = r.frame(after, full_size);
    e.feed(diff);
    if (!wide) {
      EXPECT_EQ(mismatches(e, after), "");
      EXPECT_LT(diff.size(), full(after).size());
    } else {
      // A terminal that draws ambiguous glyphs two cells wide: every glyph in its column.
      for (int y = 0; y < screen_rows - 1; ++y)
        for (int x = 0; x < screen_columns; ++x) {
          const cell& c = after.cells[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)];
          if (c.part == cell_part::left) {
            EXPECT_EQ(e.ch(y, x), c.ch) << "wide terminal, row " << y << " column " << x;
          }
          if (c.part == cell_part::single && c.ch != U' ' && width_of(c.ch) != width_kind::uncertain) {
            EXPECT_EQ(e.ch(y, x), expected_single(c.ch, x, screen_columns)) << "wide terminal, row " << y << " column " << x;
          }
        }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Render, RenderUpdate, ::testing::ValuesIn(change_cases), testing::case_name{});

// Random screens, one after another into the same terminal: cells of every width class in
// every colour, pairs broken by what is written over them, the cursor and the key bar.
class random_screens {
 public:
  // With one_cell_ambiguous false, no one-cell glyph of uncertain width is written: a terminal
  // that draws those two cells wide cannot show them in one.
  random_screens(unsigned seed, bool one_cell_ambiguous = true) : rng_(seed), one_cell_ambiguous_(one_cell_ambiguous) {}

  void change(screen_image& img) {
    const int kind = pick(10);
    const int count = kind < 3 ? 1 : kind < 6 ? pick(6) + 1 : kind < 9 ? 80 : 400;
    const int row = pick(screen_rows);
    for (int i = 0; i < count; ++i) {
      const bool whole_row = kind >= 6 && kind < 9;
      const int y = whole_row ? row : pick(screen_rows);
      const int x = whole_row ? i : pick(screen_columns);
      put(img, y, x);
    }
    if (pick(3) == 0) {
      img.cursor_x = pick(screen_columns);
      img.cursor_y = pick(screen_rows);
    }
    if (pick(10) == 0) img.cursor_shown = !img.cursor_shown;
    if (pick(10) == 0) img.function_keys_shown = !img.function_keys_shown;
  }

  void fill(screen_image& img) {
    for (int y = 0; y < screen_rows; ++y)
      for (int x = 0; x < screen_columns; ++x) put(img, y, x);
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  void put(screen_image& img, int y, int x) {
    static const char32_t singles[] = {U'A', U'z', U'~', U' ', U' ', U'ｱ', U'ﾟ', U'─', U'╋'};
    static const char32_t pairs[] = {U'あ', U'漢', U'Ａ', U'■', U'□', U'―', U'…', U'─', U'━',
                                     U'┌', U'┒', U'┕', U'│', U'┄', U'①', U'　'};
    auto& r = img.cells[static_cast<std::size_t>(y)];
    const bool pair = x < screen_columns - 1 && pick(2) == 0;
    const int w = pair ? 2 : 1;
    // Writing over one half of a pair blanks its other half, as the VRAM does.
    for (int i = x; i < x + w; ++i) {
      const auto ui = static_cast<std::size_t>(i);
      if (r[ui].part == cell_part::left) r[ui + 1] = cell{};
      if (r[ui].part == cell_part::right) r[ui - 1] = cell{};
    }
    const auto colour = static_cast<std::uint8_t>(pick(16));
    const auto ux = static_cast<std::size_t>(x);
    if (pair) {
      const char32_t ch = pairs[pick(static_cast<int>(std::size(pairs)))];
      r[ux] = {ch, colour, cell_part::left};
      r[ux + 1] = {ch, colour, cell_part::right};
    } else {
      const int n = static_cast<int>(std::size(singles)) - (one_cell_ambiguous_ ? 0 : 2);
      r[ux] = {singles[pick(n)], colour, cell_part::single};
    }
  }

  std::mt19937 rng_;
  bool one_cell_ambiguous_;
};

TEST(RenderUpdate, FollowsALongRandomSequenceOfScreens) {
  for (const std::size_t synchronize_from : {std::size_t{256}, std::size_t{0}}) {
    random_screens gen(synchronize_from == 0 ? 1998 : 2024);
    terminal_renderer r({synchronize_from});
    screen_image img;
    emulator e;
    e.feed(r.frame(img, full_size));
    for (int frame = 0; frame < 600; ++frame) {
      screen_image next = img;
      gen.change(next);
      e.feed(r.frame(next, full_size));
      img = next;
      ASSERT_EQ(mismatches(e, img), "") << "frame " << frame;
    }
  }
}

// A terminal that draws every glyph of uncertain width two cells wide: each glyph stays in its
// column, the lines of the second cells never push or cover anything, nothing scrolls.
TEST(RenderUpdate, HoldsTheColumnsWhereAmbiguousGlyphsAreDrawnTwoCellsWide) {
  for (const terminal_size size : {terminal_size{80, 25}, terminal_size{61, 20}}) {
    random_screens gen(77, false);
    terminal_renderer r;
    screen_image img;
    gen.fill(img);
    emulator e(size.rows, size.columns, true);
    e.feed(r.frame(img, size));
    for (int frame = 0; frame < 300; ++frame) {
      screen_image next = img;
      gen.change(next);
      e.feed(r.frame(next, size));
      img = next;
      std::string wrong;
      for (int y = 0; y < std::min(size.rows - (size.rows < screen_rows ? 1 : 0), screen_rows); ++y) {
        if (y == screen_rows - 1 && img.function_keys_shown) continue;
        for (int x = 0; x < std::min(size.columns, screen_columns); ++x) {
          const cell& c = img.cells[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)];
          char32_t want = U' ';
          if (c.part == cell_part::left && x + 1 < size.columns) want = c.ch;
          if (c.part == cell_part::single) want = expected_single(c.ch, x, size.columns);
          if (c.part == cell_part::right) continue;
          if (e.ch(y, x) != want && wrong.size() < 300)
            wrong += "row " + std::to_string(y) + " column " + std::to_string(x) + ": " + hex(e.ch(y, x)) +
                     " instead of " + hex(want) + "\n";
        }
      }
      ASSERT_EQ(wrong, "") << size.columns << "x" << size.rows << " frame " << frame;
      ASSERT_EQ(e.scrolled, 0);
    }
  }
}

// --- The terminal's size --------------------------------------------------------------------------

class RenderSize : public ::testing::TestWithParam<terminal_size> {};

// A full screen, then random frames: every cell that fits in its place, the notice in the last
// row of a terminal that is too small, nothing past the edges, nothing scrolled.
TEST_P(RenderSize, ShowsTheCellsThatFitAndNothingElse) {
  const terminal_size size = GetParam();
  random_screens gen(static_cast<unsigned>(size.columns * 100 + size.rows));
  terminal_renderer r;
  screen_image img;
  gen.fill(img);
  img.cells[24][79] = {U'Z', 3, cell_part::single};  // the VRAM's very last cell
  img.function_keys_shown = false;
  emulator e(size.rows, size.columns);
  if (size.columns > 1) dirty(e);  // (libvterm 0.1 fails on a wide glyph in a terminal one column wide)
  e.scrolled = 0;
  e.feed(r.frame(img, size));
  ASSERT_EQ(mismatches(e, img, size), "") << "the full screen";
  for (int frame = 0; frame < 300; ++frame) {
    screen_image next = img;
    gen.change(next);
    e.feed(r.frame(next, size));
    img = next;
    ASSERT_EQ(mismatches(e, img, size), "") << "frame " << frame;
  }
}

INSTANTIATE_TEST_SUITE_P(Render, RenderSize,
                         ::testing::Values(terminal_size{80, 25}, terminal_size{80, 24}, terminal_size{60, 20},
                                           terminal_size{120, 24}, terminal_size{60, 40}, terminal_size{9, 3},
                                           terminal_size{1, 1}, terminal_size{132, 50}, terminal_size{79, 25}),
                         [](const auto& p) {
                           return std::to_string(p.param.columns) + "x" + std::to_string(p.param.rows);
                         });

TEST(RenderSize, ANewSizeRedrawsEverything) {
  random_screens gen(4711);
  terminal_renderer r;
  screen_image img;
  gen.fill(img);
  emulator e;
  e.feed(r.frame(img, full_size));
  for (const terminal_size size : {terminal_size{60, 20}, terminal_size{132, 50}, terminal_size{9, 3},
                                   terminal_size{80, 24}, terminal_size{1, 1}, terminal_size{80, 25}}) {
    e.resize(size.rows, size.columns);
    const std::string redraw = r.frame(img, size);
    EXPECT_TRUE(redraw.starts_with("\x1b[?2026h")) << "a redraw is synchronized";
    e.feed(redraw);
    ASSERT_EQ(mismatches(e, img, size), "") << "redrawn at " << size.columns << "x" << size.rows;
    for (int frame = 0; frame < 30; ++frame) {
      gen.change(img);
      e.feed(r.frame(img, size));
      ASSERT_EQ(mismatches(e, img, size), "") << size.columns << "x" << size.rows << " frame " << frame;
    }
  }
}

TEST(RenderSize, TheNoticeSaysTheSizeAndTheSizeNeeded) {
  struct c {
    terminal_size size;
    const char* notice;
  };
  const c cases[] = {
      {{80, 25}, ""},
      {{200, 60}, ""},
      {{60, 20}, "terminal 60x20: the screen needs 80x25 - enlarge the window"},
      {{80, 24}, "terminal 80x24: the screen needs 80x25 - enlarge the window"},
      {{40, 30}, "terminal 40x30: the screen needs 80x25"},
      {{20, 10}, "20x10: needs 80x25"},
      {{12, 5}, "needs 80x25"},
      {{9, 3}, "80x25"},
      {{3, 3}, "80x"},
      {{1, 1}, "8"},
  };
  for (const auto& [size, notice] : cases)
    EXPECT_EQ(terminal_renderer::size_notice(size), notice) << size.columns << "x" << size.rows;
}

// --- Line drawing ---------------------------------------------------------------------------------

TEST(RenderLines, TheLineInTheSecondCellFollowsTheGlyphsArm) {
  struct c {
    char32_t glyph, line;
  };
  const c cases[] = {{U'─', U'─'}, {U'━', U'━'}, {U'┌', U'─'}, {U'┕', U'━'}, {U'┒', 0},   {U'┛', 0},
                     {U'│', 0},    {U'┃', 0},    {U'├', U'─'}, {U'┝', U'━'}, {U'┼', U'─'}, {U'╋', U'━'},
                     {U'┬', U'─'}, {U'┴', U'─'}, {U'┤', 0},    {U'┄', U'┄'}, {U'―', U'─'}, {U'■', 0},
                     {U'…', 0},    {U'あ', 0}};
  for (const auto& [glyph, line] : cases) EXPECT_EQ(second_cell_line(glyph), line) << hex(glyph);
}

// View mode's frame and the panel below it, as a terminal that draws box drawing one cell wide
// shows them: cell for cell.
TEST(RenderLines, ViewModesFrameAndThePanelAreUnbroken) {
  vram_screen screen;
  testing::fake_keyboard keyboard;
  testing::fake_clock clock;
  console::console con{screen, keyboard, clock};
  testing::fake_driver_port port;
  driver::driver_link link;
  link.port = &port;
  ASSERT_TRUE(driver::probe_driver(link));
  interp::sync_state sync;
  sync.status_channels = 11;
  sync.status_info = 1;
  const std::string name = "VIEW MODE";
  status::panel panel{{}, con, link, sync, name};

  console::show_function_keys(con, 0);
  console::clear_screen(con, 3);
  console::set_color(con, 4);
  console::move_cursor(con, 0, 1);
  console::screen_print(con, "%s", status::view_frame_top().c_str());
  for (unsigned row = 2; row <= 5; ++row) {
    console::move_cursor(con, 74, row);
    console::screen_print(con, "%s", status::view_frame_side().c_str());
  }
  console::move_cursor(con, 74, 6);
  console::screen_print(con, "%s", status::view_frame_bottom().c_str());

  terminal_renderer r;
  emulator e;
  const auto row = [&e](int y, int from, int to) {  // 1-based row and columns, inclusive
    std::string s;
    for (int x = from - 1; x < to; ++x)
      if (e.ch(y - 1, x) != continuation) append_utf8(s, e.ch(y - 1, x));
    return s;
  };
  const auto repeat = [](const char* s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const char* const spinner_frames[] = {"―─", "＼", "｜", "／", "―─"};
  for (const char* spinner : spinner_frames) {
    status::draw_status_panel(panel);
    const screen_image img = screen.snapshot();
    e.feed(r.frame(img, full_size));
    ASSERT_EQ(mismatches(e, img), "");
    EXPECT_EQ(row(2, 1, 80), "　　┌─" + repeat("──", 34) + "┒ 　　");
    for (int y = 3; y <= 7; ++y) EXPECT_EQ(row(y, 5, 76), "│ " + std::string(68, ' ') + "┃ ") << "row " << y;
    EXPECT_EQ(row(8, 1, 80), "　　┕━" + repeat("━━", 34) + "┛     ");
    // The spinner at columns 3-4 of row 21; the meters' rows below it.
    EXPECT_EQ(row(21, 3, 4), spinner);
    EXPECT_EQ(row(24, 1, 6), "KEYON:");
  }
}

// --- What a frame costs ---------------------------------------------------------------------------

TEST(RenderBytes, AnUnchangedFrameWritesNothing) {
  for (const auto& c : screen_cases) {
    vram_screen s;
    c.draw(s);
    const screen_image img = s.snapshot();
    terminal_renderer r;
    r.frame(img, full_size);
    EXPECT_EQ(r.frame(img, full_size), "") << c.name;
    EXPECT_EQ(render_frame(&img, img), "") << c.name;
  }
  // Row 25 of the VRAM changing under the function-key bar changes nothing that is shown.
  vram_screen s;
  s.set_window(1, 1, 80, 25);
  s.go_to(1, 1);
  terminal_renderer r;
  r.frame(s.snapshot(), full_size);
  s.go_to(1, 25);
  s.print("under the bar");
  s.go_to(1, 1);
  EXPECT_EQ(r.frame(s.snapshot(), full_size), "");
}

// The terminal keeps the colours and the cursor place of the last frame: a small change costs
// the bytes of its own cells and moves, without brackets or colours set again.
TEST(RenderBytes, ASmallChangeCostsOnlyItsCellsAndMoves) {
  struct c {
    const char* name;
    const char* text;  // printed at row 10, column 30
    std::size_t at_most;
  };
  const c cases[] = {
      {"ascii", "x", 12}, {"kanji", "\x8A\xBF", 14}, {"ambiguous", "\x81\xA1", 18}, {"box_drawing", "\x86\xA2", 30}};
  for (const auto& [name, text, at_most] : cases) {
    vram_screen s;
    s.console_output("\x1b[>1h");  // the key bar hidden, as while a scenario runs
    s.print("some text on the screen");
    s.go_to(1, 1);
    terminal_renderer r;
    emulator e;
    e.feed(r.frame(s.snapshot(), full_size));
    s.go_to(30, 10);
    s.print(text);
    s.go_to(1, 1);  // the cursor goes back where it was
    const std::string diff = r.frame(s.snapshot(), full_size);
    EXPECT_LE(diff.size(), at_most) << name << ": " << diff.size() << " bytes";
    EXPECT_EQ(diff.find("2026"), std::string::npos) << name;
    EXPECT_EQ(diff.find('m'), std::string::npos) << name << ": colours set again";
    e.feed(diff);
    EXPECT_EQ(mismatches(e, s.snapshot()), "") << name;
  }
}

TEST(RenderBytes, BlanksAreErasedOnBlack) {
  struct c {
    const char* name;
    int from, to;        // 1-based columns of row 6 blanked
    const char* erase;   // the sequence that must do it
    std::size_t at_most;
  };
  const c cases[] = {{"row_to_its_end", 1, 80, "\x1b[K", 16}, {"middle_of_the_row", 11, 60, "\x1b[50X", 24}};
  for (const auto& [name, from, to, erase, at_most] : cases) {
    vram_screen s;
    s.set_window(1, 1, 80, 25);
    s.go_to(1, 6);
    for (int i = 0; i < 40; ++i) s.print("\x82\xA0");
    s.go_to(1, 25);
    s.print("bottom");
    s.console_output("\x1b[>1l");  // the key bar is drawn last, on a light background
    s.go_to(1, 1);
    terminal_renderer r;
    emulator e;
    e.feed(r.frame(s.snapshot(), full_size));
    s.go_to(from, 6);
    s.print(std::string(static_cast<std::size_t>(to - from + 1), ' '));
    s.go_to(1, 1);
    const std::string diff = r.frame(s.snapshot(), full_size);
    EXPECT_NE(diff.find(erase), std::string::npos) << name << ": " << diff;
    EXPECT_LE(diff.size(), at_most) << name;
    e.feed(diff);
    EXPECT_EQ(mismatches(e, s.snapshot()), "") << name;
  }
}

TEST(RenderBytes, TextTypedAtTheCursorNeedsNoCursorMoves) {
  vram_screen s;
  s.console_output("\x1b[>1h");
  s.go_to(10, 5);
  terminal_renderer r;
  emulator e;
  e.feed(r.frame(s.snapshot(), full_size));
  for (const char* text : {"a", "b", "\x82\xA0", "c"}) {
    s.print(text);
    const screen_image after = s.snapshot();
    const std::string diff = r.frame(after, full_size);
    e.feed(diff);
    EXPECT_EQ(mismatches(e, after), "");
    EXPECT_EQ(diff.find('\x1b'), std::string::npos) << "moves the cursor or sets colours: " << diff;
  }
}

TEST(RenderBytes, ColoursAreSetOnlyWhereTheyChange) {
  // Runs of 10 cells in 8 colours, written as one changed row: one SGR per run.
  vram_screen s;
  terminal_renderer r;
  r.frame(s.snapshot(), full_size);
  for (std::uint8_t c = 1; c <= 8; ++c) {
    s.set_color(c);
    s.print("0123456789");
  }
  s.go_to(1, 1);
  const std::string diff = r.frame(s.snapshot(), full_size);
  std::size_t sgr = 0;
  for (std::size_t i = 0; (i = diff.find("\x1b[", i)) != std::string::npos; ++i) {
    const std::size_t end = diff.find_first_not_of("0123456789;", i + 2);
    if (end != std::string::npos && diff[end] == 'm') ++sgr;
  }
  EXPECT_EQ(sgr, 8u) << diff;
}

TEST(RenderBytes, RedrawsAndLargeFramesAreSynchronized) {
  vram_screen s;
  terminal_renderer r;
  const auto bracketed = [](const std::string& frame) {
    return frame.starts_with("\x1b[?2026h") && frame.ends_with("\x1b[?2026l") && frame.find("2026", 8) == frame.size() - 5;
  };
  EXPECT_TRUE(bracketed(r.frame(s.snapshot(), full_size)));
  s.print("x");
  EXPECT_EQ(r.frame(s.snapshot(), full_size).find("2026"), std::string::npos);
  for (int i = 0; i < 120; ++i) s.print("\x82\xA0");
  const std::string large = r.frame(s.snapshot(), full_size);
  EXPECT_GE(large.size(), 256u);
  EXPECT_TRUE(bracketed(large));
  r.forget();
  EXPECT_TRUE(bracketed(r.frame(s.snapshot(), full_size)));
}

TEST(RenderBytes, CursorVisibilityIsSentOnlyWhenItChanges) {
  vram_screen s;
  terminal_renderer r;
  EXPECT_NE(r.frame(s.snapshot(), full_size).find("\x1b[?25h"), std::string::npos);
  s.print("x");
  EXPECT_EQ(r.frame(s.snapshot(), full_size).find("?25"), std::string::npos);
  s.set_cursor_shown(false);
  EXPECT_NE(r.frame(s.snapshot(), full_size).find("\x1b[?25l"), std::string::npos);
  s.set_cursor_shown(true);
  EXPECT_NE(r.frame(s.snapshot(), full_size).find("\x1b[?25h"), std::string::npos);
  s.set_cursor_shown(false);
  r.forget();
  EXPECT_NE(r.frame(s.snapshot(), full_size).find("\x1b[?25l"), std::string::npos);
}

}  // namespace
}  // namespace tav::platform
