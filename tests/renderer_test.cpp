// The terminal renderer, checked against an independent terminal emulator (libvterm): whatever
// the renderer sends must leave the emulator showing the VRAM, after a full redraw and after any
// sequence of partial updates.
#include "platform/sjis.hpp"
#include "platform/terminal_renderer.hpp"
#include "platform/vram_screen.hpp"
#include "support/case_name.hpp"

#include <gtest/gtest.h>
#include <vterm.h>

#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace tav::platform {
namespace {

constexpr std::uint32_t continuation = 0xFFFFFFFF;  // libvterm's second cell of a wide glyph

// A 25x80 terminal, UTF-8, fed with the renderer's bytes.
class emulator {
 public:
  emulator() {
    vt_ = vterm_new(screen_rows, screen_columns);
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    callbacks_.settermprop = [](VTermProp prop, VTermValue* val, void* user) {
      if (prop == VTERM_PROP_CURSORVISIBLE) static_cast<emulator*>(user)->cursor_visible = val->boolean != 0;
      return 1;
    };
    vterm_screen_set_callbacks(screen_, &callbacks_, this);
    vterm_screen_reset(screen_, 1);
  }
  ~emulator() { vterm_free(vt_); }
  emulator(const emulator&) = delete;
  emulator& operator=(const emulator&) = delete;

  void feed(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }

  VTermScreenCell cell(int y, int x) const {
    VTermScreenCell c{};
    vterm_screen_get_cell(screen_, VTermPos{y, x}, &c);
    return c;
  }
  std::pair<int, int> cursor() const {
    VTermPos p{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
    return {p.col, p.row};
  }
  // The characters of a row, a wide glyph once, an empty cell as a blank.
  std::string row_text(int y) const {
    std::string s;
    for (int x = 0; x < screen_columns; ++x) {
      const auto ch = cell(y, x).chars[0];
      if (ch == continuation) continue;
      append_utf8(s, ch == 0 ? U' ' : static_cast<char32_t>(ch));
    }
    return s;
  }

  bool cursor_visible = true;

 private:
  VTerm* vt_;
  VTermScreen* screen_;
  VTermScreenCallbacks callbacks_{};
};

// The ANSI palette index a console colour index must show as (console bits: blue 1, green 2, red 4).
int palette_index(std::uint8_t console_index) {
  static const int table[8] = {
      0,  // black
      4,  // blue
      2,  // green
      6,  // cyan (green + blue)
      1,  // red
      5,  // magenta (red + blue)
      3,  // yellow (red + green)
      7,  // white
  };
  return table[console_index & 7] + (console_index & 8);
}

bool indexed(const VTermColor& c, int index) { return VTERM_COLOR_IS_INDEXED(&c) && c.indexed.idx == index; }

bool blank(std::uint32_t ch) { return ch == 0 || ch == ' '; }

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> w;
  for (std::string word; in >> word;) w.push_back(word);
  return w;
}

// Where the emulator differs from the screen the image describes ("" when it shows it).
std::string mismatches(const emulator& e, const screen_image& img) {
  std::ostringstream out;
  int reported = 0;
  const auto report = [&](int y, int x, const std::string& what) {
    if (reported++ < 5) out << "row " << y << " column " << x << ": " << what << "\n";
  };
  for (int y = 0; y < screen_rows; ++y) {
    if (y == screen_rows - 1 && img.function_keys_shown) {
      const std::vector<std::string> labels = {"F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10"};
      if (words(e.row_text(y)) != labels) report(y, 0, "function-key bar shows '" + e.row_text(y) + "'");
      continue;
    }
    for (int x = 0; x < screen_columns; ++x) {
      const cell& want = img.cells[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)];
      const VTermScreenCell got = e.cell(y, x);
      // libvterm keeps the old colours in the second cell of a wide glyph and draws the glyph
      // in those of its first, so only the first counts.
      if (got.chars[0] != continuation && !indexed(got.bg, 0)) report(y, x, "background not black");
      if (want.part == cell_part::right) continue;  // checked with its left half
      const bool want_blank = want.ch == U' ';
      if (want_blank ? !blank(got.chars[0]) : got.chars[0] != want.ch) {
        std::string s = "shows U+";
        s += std::to_string(got.chars[0]);
        report(y, x, s + " instead of U+" + std::to_string(static_cast<std::uint32_t>(want.ch)));
      }
      if (!want_blank && !indexed(got.fg, palette_index(want.color)))
        report(y, x, "colour " + std::to_string(want.color) + " shown as palette " + std::to_string(got.fg.indexed.idx));
      if (want.part == cell_part::left) {
        // Drawn two cells wide, or one cell wide with a blank beside it.
        const VTermScreenCell second = e.cell(y, x + 1);
        if (got.width == 2 ? second.chars[0] != continuation : !blank(second.chars[0]))
          report(y, x + 1, "second cell of a two-cell glyph holds U+" + std::to_string(second.chars[0]));
      } else if (got.width != 1) {
        report(y, x, "a one-cell character drawn two cells wide");
      }
    }
  }
  if (e.cursor() != std::pair{img.cursor_x, img.cursor_y})
    out << "cursor at " << e.cursor().first << "," << e.cursor().second << " instead of " << img.cursor_x << ","
        << img.cursor_y << "\n";
  if (e.cursor_visible != img.cursor_shown) out << "cursor visibility " << e.cursor_visible << "\n";
  return out.str();
}

// What a terminal that once showed something else shows after a full redraw.
void dirty(emulator& e) {
  e.feed("\x1b[1;7;33;44mJUNK\xe3\x81\x82 junk \x1b[3;70H\xe6\xbc\xa2\xe5\xad\x97\xe6\xbc\xa2\xe5\xad\x97\xe6\xbc\xa2");
  e.feed("\x1b[25;1Hbottom\x1b[5;20r\x1b[4h\x1b[?25l\x1b[20;1H");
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
     }},
    {"one_cell_rows",
     [](vram_screen& s) {
       s.print("\x85\x40\x85\x9E\x85\x9F\x85\xDD\x86\x43\x86\x44\x86\x8F" "after");
       s.go_to(80, 2);
       s.print("\x86\x43");
     }},
    {"colours",
     [](vram_screen& s) {
       for (std::uint8_t c = 0; c < 16; ++c) {
         s.set_color(c);
         s.print("Ab\x82\xA0\x81\xA1");
       }
       s.set_color(2);
       s.go_to(1, 10);
       s.print("red only");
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
    {"meters_move",
     [](vram_screen& s) {
       for (int i = 0; i < 30; ++i) s.print("\x81\xA0");
     },
     [](vram_screen& s) {
       s.go_to(1, 1);
       for (int i = 0; i < 30; ++i) s.print(i % 4 == 1 ? "\x81\xA1" : "\x81\xA0");
     }},
    {"colour_only", [](vram_screen& s) { s.print("same \x82\xA0\x81\xA1 text"); },
     [](vram_screen& s) {
       s.go_to(1, 1);
       s.set_color(12);
       s.print("same \x82\xA0\x81\xA1 text");
     }},
    {"scrolled_window",
     [](vram_screen& s) {
       for (int i = 0; i < 24; ++i) s.print(std::string(1, static_cast<char>('a' + i)) + "\x82\xA0\x81\xA1\r\n");
     },
     [](vram_screen& s) { s.print("last\r\n\x86\xA2\r\n"); }},
    {"cleared", [](vram_screen& s) { s.print("\x82\xA0\x81\xA1 text\r\nmore"); }, [](vram_screen& s) { s.clear(); }},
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
     [](vram_screen& s) { s.set_cursor_shown(true); }},
};

class RenderUpdate : public ::testing::TestWithParam<change_case> {};

TEST_P(RenderUpdate, LeavesTheTerminalShowingTheNewScreen) {
  vram_screen s;
  GetParam().before(s);
  const screen_image before = s.snapshot();
  GetParam().change(s);
  const screen_image after = s.snapshot();
  emulator e;
  e.feed(full(before));
  ASSERT_EQ(mismatches(e, before), "");
  const std::string diff = render_frame(&before, after);
  e.feed(diff);
  EXPECT_EQ(mismatches(e, after), "");
  EXPECT_LT(diff.size(), full(after).size());
}

INSTANTIATE_TEST_SUITE_P(Render, RenderUpdate, ::testing::ValuesIn(change_cases), testing::case_name{});

// Random screens, one after another into the same terminal: cells of every width class in
// every colour, pairs broken by what is written over them, the cursor and the key bar.
class random_screens {
 public:
  explicit random_screens(unsigned seed) : rng_(seed) {}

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

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  void put(screen_image& img, int y, int x) {
    static const char32_t singles[] = {U'A', U'z', U'~', U' ', U'ｱ', U'ﾟ', U'─', U'╋'};
    static const char32_t pairs[] = {U'あ', U'漢', U'Ａ', U'■', U'□', U'―', U'…', U'─', U'┌', U'①'};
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
      r[ux] = {singles[pick(static_cast<int>(std::size(singles)))], colour, cell_part::single};
    }
  }

  std::mt19937 rng_;
};

TEST(RenderUpdate, FollowsALongRandomSequenceOfScreens) {
  for (const bool synchronized : {true, false}) {
    random_screens gen(synchronized ? 1998 : 2024);
    screen_image img;
    emulator e;
    e.feed(render_frame(nullptr, img, {synchronized}));
    for (int frame = 0; frame < 600; ++frame) {
      screen_image next = img;
      gen.change(next);
      e.feed(render_frame(&img, next, {synchronized}));
      img = next;
      ASSERT_EQ(mismatches(e, img), "") << "frame " << frame;
    }
  }
}

// --- What a frame costs ---------------------------------------------------------------------------

TEST(RenderBytes, AnUnchangedFrameWritesNothing) {
  for (const auto& c : screen_cases) {
    vram_screen s;
    c.draw(s);
    const screen_image img = s.snapshot();
    EXPECT_EQ(render_frame(&img, img), "") << c.name;
    EXPECT_EQ(render_frame(&img, img, {false}), "") << c.name;
  }
  // Row 25 of the VRAM changing under the function-key bar changes nothing that is shown.
  vram_screen s;
  s.set_window(1, 1, 80, 25);
  s.go_to(1, 1);
  const screen_image before = s.snapshot();
  s.go_to(1, 25);
  s.print("under the bar");
  s.go_to(1, 1);
  EXPECT_EQ(render_frame(&before, s.snapshot()), "");
}

TEST(RenderBytes, OneChangedCellCostsAFewDozenBytes) {
  struct c {
    const char* name;
    const char* text;  // printed at row 10, column 30
  };
  const c cases[] = {{"ascii", "x"}, {"kanji", "\x8A\xBF"}, {"ambiguous", "\x81\xA1"}, {"box_drawing", "\x86\xA2"}};
  for (const auto& [name, text] : cases) {
    vram_screen s;
    s.print("some text on the screen");
    s.go_to(1, 1);
    const screen_image before = s.snapshot();
    s.go_to(30, 10);
    s.set_color(4);
    s.print(text);
    s.go_to(1, 1);  // the cursor goes back where it was
    const screen_image after = s.snapshot();
    const std::string diff = render_frame(&before, after);
    EXPECT_LE(diff.size(), 48u) << name << ": " << diff.size() << " bytes";
    emulator e;
    e.feed(full(before));
    e.feed(diff);
    EXPECT_EQ(mismatches(e, after), "") << name;
  }
}

TEST(RenderBytes, TextTypedAtTheCursorNeedsNoCursorMoves) {
  vram_screen s;
  s.go_to(10, 5);
  screen_image before = s.snapshot();
  emulator e;
  e.feed(full(before));
  for (const char* text : {"a", "b", "\x82\xA0", "c"}) {
    s.print(text);
    const screen_image after = s.snapshot();
    const std::string diff = render_frame(&before, after, {false});
    e.feed(diff);
    EXPECT_EQ(mismatches(e, after), "");
    EXPECT_EQ(diff.find('H'), std::string::npos) << "moves the cursor: " << diff;
    EXPECT_LE(diff.size(), 16u) << text;
    before = after;
  }
}

TEST(RenderBytes, ColoursAreSetOnlyWhereTheyChange) {
  // Runs of 10 cells in 8 colours, written as one changed row: one SGR per run.
  vram_screen s;
  const screen_image before = s.snapshot();
  for (std::uint8_t c = 1; c <= 8; ++c) {
    s.set_color(c);
    s.print("0123456789");
  }
  s.go_to(1, 1);
  const screen_image after = s.snapshot();
  const std::string diff = render_frame(&before, after, {false});
  std::size_t sgr = 0;
  for (std::size_t i = 0; (i = diff.find("\x1b[", i)) != std::string::npos; ++i) {
    const std::size_t end = diff.find_first_not_of("0123456789;", i + 2);
    if (end != std::string::npos && diff[end] == 'm') ++sgr;
  }
  EXPECT_EQ(sgr, 8u) << diff;
}

TEST(RenderBytes, FramesAreSynchronizedWhenAsked) {
  vram_screen s;
  const screen_image before = s.snapshot();
  s.print("x");
  const screen_image after = s.snapshot();
  for (const std::string& frame : {full(after), render_frame(&before, after)}) {
    EXPECT_TRUE(frame.starts_with("\x1b[?2026h")) << frame;
    EXPECT_TRUE(frame.ends_with("\x1b[?2026l")) << frame;
    EXPECT_EQ(frame.find("2026", 8), frame.size() - 5);
  }
  EXPECT_EQ(render_frame(nullptr, after, {false}).find("2026"), std::string::npos);
  EXPECT_EQ(render_frame(&before, after, {false}).find("2026"), std::string::npos);
}

TEST(RenderBytes, CursorVisibilityIsSentOnlyWhenItChanges) {
  vram_screen s;
  const screen_image shown = s.snapshot();
  s.print("x");
  const screen_image moved = s.snapshot();
  s.set_cursor_shown(false);
  const screen_image hidden = s.snapshot();
  EXPECT_EQ(render_frame(&shown, moved).find("?25"), std::string::npos);
  EXPECT_NE(render_frame(&moved, hidden).find("\x1b[?25l"), std::string::npos);
  EXPECT_NE(render_frame(&hidden, moved).find("\x1b[?25h"), std::string::npos);
  EXPECT_NE(full(hidden).find("\x1b[?25l"), std::string::npos);
  EXPECT_NE(full(moved).find("\x1b[?25h"), std::string::npos);
}

}  // namespace
}  // namespace tav::platform
