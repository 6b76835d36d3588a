#include "platform/terminal_renderer.hpp"

#include "platform/sjis.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace tav::platform {

namespace {

constexpr int columns = screen_columns;
constexpr int rows = screen_rows;
constexpr int bar_row = rows - 1;

// What the terminal is asked to show in one cell: the VRAM cell, or a cell of the function-key
// bar, with its background (black everywhere but on the bar's labels).
struct shown_cell {
  char32_t ch = U' ';
  std::uint8_t fg = 7;  // console colour index 0-15
  std::uint8_t bg = 0;  // console colour index 0-15
  cell_part part = cell_part::single;
  bool operator==(const shown_cell&) const = default;
};
using shown_row = std::array<shown_cell, columns>;

// --- Glyph widths ---------------------------------------------------------------------------------

// Code points that every terminal draws two cells wide: CJK, kana, Hangul syllables and the
// fullwidth forms, as assigned in old Unicode versions already (an old wcwidth table counts a
// code point assigned later as one cell) and without the combining marks among them.
constexpr std::pair<char32_t, char32_t> surely_wide[] = {
    {0x1100, 0x115F}, {0x2E80, 0x2E99}, {0x2E9B, 0x2EF3}, {0x2F00, 0x2FD5}, {0x2FF0, 0x2FFB},
    {0x3000, 0x3029}, {0x3030, 0x303E}, {0x3041, 0x3096}, {0x309B, 0x30FF}, {0x3105, 0x312C},
    {0x3131, 0x318E}, {0x3190, 0x31B7}, {0x31F0, 0x321E}, {0x3220, 0x3243}, {0x3250, 0x32FE},
    {0x3300, 0x4DB5}, {0x4E00, 0x9FA5}, {0xA000, 0xA48C}, {0xA490, 0xA4C6}, {0xAC00, 0xD7A3},
    {0xF900, 0xFA2D}, {0xFE30, 0xFE52}, {0xFE54, 0xFE66}, {0xFE68, 0xFE6B}, {0xFF01, 0xFF60},
    {0xFFE0, 0xFFE6},
};

bool is_surely_wide(char32_t c) {
  if (c < surely_wide[0].first) return false;
  for (const auto& [lo, hi] : surely_wide)
    if (c <= hi) return c >= lo;
  return false;
}

// Code points that every terminal draws one cell wide: ASCII, half-width katakana, the control
// pictures.
bool is_surely_narrow(char32_t c) {
  return (c >= 0x20 && c <= 0x7E) || (c >= 0xFF61 && c <= 0xFF9F) || (c >= 0x2400 && c <= 0x2426);
}

enum class width_kind : std::uint8_t { narrow, wide, uncertain };

width_kind kind_of(char32_t c) {
  if (is_surely_narrow(c)) return width_kind::narrow;
  if (is_surely_wide(c)) return width_kind::wide;
  return width_kind::uncertain;  // Ambiguous (■, ―, box drawing), or anything a terminal may not know
}

// A character that must never reach the terminal as it stands: control codes become their
// pictures (as the VRAM shows them), anything else unprintable the replacement character.
char32_t printable(char32_t c) {
  if (c < 0x20) return 0x2400 + c;
  if (c == 0x7F) return U'\u2421';
  if ((c >= 0x80 && c < 0xA0) || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return replacement_char;
  return c;
}

// A two-cell-wide character cannot be shown in one cell: a fullwidth form shows as its half-width
// twin, anything else as '?'.
char32_t one_cell_stand_in(char32_t c) {
  if (c >= 0xFF01 && c <= 0xFF5E) return c - 0xFEE0;
  if (c == 0x3000) return U' ';
  return U'?';
}

// --- What each row shows --------------------------------------------------------------------------

// The function-key bar: ten labels of seven columns, in two groups of five, dark on light.
constexpr int bar_label_width = 7;
constexpr std::uint8_t bar_label_fg = 0, bar_label_bg = 7;

constexpr int bar_label_column(int key) { return key < 5 ? key * 8 : 41 + (key - 5) * 8; }

const shown_row& function_key_bar() {
  static const shown_row bar = [] {
    shown_row r{};
    for (int key = 0; key < 10; ++key) {
      const std::string text = " F" + std::to_string(key + 1);
      for (int i = 0; i < bar_label_width; ++i) {
        const char ch = static_cast<std::size_t>(i) < text.size() ? text[static_cast<std::size_t>(i)] : ' ';
        r[static_cast<std::size_t>(bar_label_column(key) + i)] = {static_cast<char32_t>(ch), bar_label_fg,
                                                                   bar_label_bg, cell_part::single};
      }
    }
    return r;
  }();
  return bar;
}

bool shows_bar(const screen_image& img, int y) { return y == bar_row && img.function_keys_shown; }

// The row as the terminal shows it. A half of a two-cell character whose other half is missing
// shows as a blank, so that every left cell is followed by its right one.
shown_row shown_row_of(const screen_image& img, int y) {
  if (shows_bar(img, y)) return function_key_bar();
  const auto& src = img.cells[static_cast<std::size_t>(y)];
  shown_row r;
  for (int x = 0; x < columns; ++x) {
    const cell& c = src[static_cast<std::size_t>(x)];
    const auto ux = static_cast<std::size_t>(x);
    r[ux] = {c.ch, static_cast<std::uint8_t>(c.color & 0x0F), 0, c.part};
    if (c.part == cell_part::left) {
      if (x + 1 < columns && src[ux + 1].part == cell_part::right) {
        r[ux + 1] = {c.ch, r[ux].fg, 0, cell_part::right};
        ++x;
        continue;
      }
      r[ux] = {U' ', r[ux].fg, 0, cell_part::single};
    } else if (c.part == cell_part::right) {
      r[ux] = {U' ', r[ux].fg, 0, cell_part::single};
    }
  }
  return r;
}

// True when row y cannot differ between the two images (the cheap test first).
bool row_surely_unchanged(const screen_image& a, const screen_image& b, int y) {
  if (shows_bar(a, y) || shows_bar(b, y)) return shows_bar(a, y) && shows_bar(b, y);
  return a.cells[static_cast<std::size_t>(y)] == b.cells[static_cast<std::size_t>(y)];
}

// --- The bytes ------------------------------------------------------------------------------------

void append_number(std::string& out, int n) {
  char buf[12];
  int len = 0;
  do {
    buf[len++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  while (len > 0) out += buf[--len];
}

std::string csi(int n, char final_byte) {
  std::string s = "\x1b[";
  if (n != 1) append_number(s, n);
  s += final_byte;
  return s;
}

// SGR parameter of a console colour index: its bits are blue=1, green=2, red=4, highlighted=8,
// while the ANSI colour numbers count red=1, green=2, blue=4.
int ansi_colour(std::uint8_t index) {
  return ((index & 4) ? 1 : 0) | (index & 2) | ((index & 1) ? 4 : 0);
}
int fg_parameter(std::uint8_t index) { return (index & 8 ? 90 : 30) + ansi_colour(index); }
int bg_parameter(std::uint8_t index) { return (index & 8 ? 100 : 40) + ansi_colour(index); }

// Writes one frame, keeping track of where the terminal's cursor is and which colours are set.
class frame_writer {
 public:
  frame_writer(int cursor_x, int cursor_y) : x_(cursor_x), y_(cursor_y) {}

  std::string out;

  // Clears the terminal to black and homes the cursor; every cell then shows a black blank. Insert
  // mode and a scrolling region that something else left would move the cells written after.
  void clear_screen() {
    out += "\x1b[0;40m\x1b[4l\x1b[r\x1b[H\x1b[2J";
    attributes_reset_ = true;
    fg_ = -1;
    bg_ = 0;
    x_ = 0;
    y_ = 0;
  }

  // Draws the units of row y that differ from `old` (all of them when old is null).
  void draw_row(int y, const shown_row& now, const shown_row* old) {
    for (int x = 0; x < columns;) {
      const int w = now[static_cast<std::size_t>(x)].part == cell_part::left ? 2 : 1;
      if (old == nullptr || differs(now, *old, x, w)) draw_unit(y, x, w, now, old);
      x += w;
    }
  }

  void move_to(int x, int y, const shown_row* row = nullptr) {
    if (x == x_ && y == y_) return;
    std::string best = cup(x, y);
    const auto consider = [&best](std::string s) {
      if (s.size() < best.size()) best = std::move(s);
    };
    if (y == y_) {
      consider(csi(x + 1, 'G'));
      if (x == 0) consider("\r");
      if (x_ >= 0 && x > x_) {
        consider(csi(x - x_, 'C'));
        if (std::string gap; row != nullptr && gap_rewrite(*row, x, gap)) consider(std::move(gap));
      }
      if (x_ >= 0 && x == x_ - 1) consider("\b");
    } else if (y_ >= 0 && y == y_ + 1 && x == 0) {
      consider("\r\n");
    }
    out += best;
    x_ = x;
    y_ = y;
  }

  void set_colours(std::uint8_t fg, std::uint8_t bg) {
    if (fg == fg_ && bg == bg_ && attributes_reset_) return;
    out += "\x1b[";
    bool first = true;
    const auto param = [&](int n) {
      if (!first) out += ';';
      append_number(out, n);
      first = false;
    };
    if (!attributes_reset_) param(0);
    if (fg != fg_ || !attributes_reset_) param(fg_parameter(fg));
    if (bg != bg_ || !attributes_reset_) param(bg_parameter(bg));
    out += 'm';
    attributes_reset_ = true;
    fg_ = fg;
    bg_ = bg;
  }

 private:
  static bool differs(const shown_row& now, const shown_row& old, int x, int w) {
    const auto ux = static_cast<std::size_t>(x);
    return now[ux] != old[ux] || (w == 2 && now[ux + 1] != old[ux + 1]);
  }

  static std::string cup(int x, int y) {
    std::string s = "\x1b[";
    if (y > 0 || x > 0) append_number(s, y + 1);
    if (x > 0) {
      s += ';';
      append_number(s, x + 1);
    }
    s += 'H';
    return s;
  }

  // Moving right by writing the unchanged cells in between again: cheaper than an escape
  // sequence for a short run of ASCII cells in the colours already set.
  bool gap_rewrite(const shown_row& row, int to, std::string& text) const {
    if (to - x_ > 3 || !attributes_reset_) return false;
    for (int x = x_; x < to; ++x) {
      const shown_cell& c = row[static_cast<std::size_t>(x)];
      if (c.part != cell_part::single || c.ch < 0x20 || c.ch > 0x7E || c.fg != fg_ || c.bg != bg_) return false;
      text += static_cast<char>(c.ch);
    }
    return true;
  }

  // How many cells from x must be erased before a two-cell unit is written, so that no half of
  // an old two-cell glyph survives beside it and, when the new glyph may be drawn one cell wide,
  // its second cell is blank. (A one-cell unit over the first half of an old pair needs nothing:
  // the second half has changed too and is written right after it.)
  static int cells_to_erase(const shown_row* old, int x, int w, width_kind kind) {
    if (old == nullptr) return 0;  // after a clear every cell is blank already
    if (w == 1) return 0;
    const auto ux = static_cast<std::size_t>(x);
    const bool old_pair_here = (*old)[ux].part == cell_part::left;
    if ((*old)[ux + 1].part == cell_part::left) return 3;  // an old pair at x+1..x+2
    if (!old_pair_here) return kind == width_kind::uncertain ? 2 : 0;
    // An old pair on the same two cells.
    const width_kind old_kind = kind_of(printable((*old)[ux].ch));
    switch (kind) {
      case width_kind::wide: return 0;
      case width_kind::uncertain: return old_kind == width_kind::wide ? 2 : 0;
      case width_kind::narrow: return old_kind == width_kind::narrow ? 0 : 2;
    }
    return 0;
  }

  void draw_unit(int y, int x, int w, const shown_row& now, const shown_row* old) {
    const shown_cell& c = now[static_cast<std::size_t>(x)];
    char32_t ch = printable(c.ch);
    width_kind kind = kind_of(ch);
    if (w == 1 && kind == width_kind::wide) {
      ch = one_cell_stand_in(ch);
      kind = width_kind::narrow;
    }
    move_to(x, y, &now);
    set_colours(c.fg, c.bg);
    if (const int erase = cells_to_erase(old, x, w, kind); erase > 0) out += csi(erase, 'X');
    append_utf8(out, ch);
    if (w == 2 && kind == width_kind::narrow) out += ' ';
    if (kind == width_kind::uncertain) {
      x_ = -1;  // one cell or two: the next write places the cursor itself
    } else {
      x_ = x + w;
      if (x_ >= columns) x_ = -1;  // in the last column the terminal waits to wrap
    }
  }

  int x_, y_;  // the terminal's cursor, 0-based; -1 where it is not known
  int fg_ = -1, bg_ = -1;
  bool attributes_reset_ = false;
};

int clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

std::string render_frame(const screen_image* before, const screen_image& after, const render_options& options) {
  const int cursor_x = clamp(after.cursor_x, 0, columns - 1);
  const int cursor_y = clamp(after.cursor_y, 0, rows - 1);
  const bool visibility_changes = before == nullptr || before->cursor_shown != after.cursor_shown;

  frame_writer w = before == nullptr ? frame_writer(-1, -1)
                                     : frame_writer(clamp(before->cursor_x, 0, columns - 1),
                                                    clamp(before->cursor_y, 0, rows - 1));
  // The cursor is hidden before drawing and shown after it, so that it is never seen moving.
  if (visibility_changes && !after.cursor_shown) w.out += "\x1b[?25l";
  if (before == nullptr) w.clear_screen();

  for (int y = 0; y < rows; ++y) {
    if (before != nullptr && row_surely_unchanged(*before, after, y)) continue;
    const shown_row now = shown_row_of(after, y);
    if (before == nullptr) {
      w.draw_row(y, now, nullptr);
      continue;
    }
    const shown_row old = shown_row_of(*before, y);
    if (now != old) w.draw_row(y, now, &old);
  }
  w.move_to(cursor_x, cursor_y);
  if (visibility_changes && after.cursor_shown) w.out += "\x1b[?25h";

  if (w.out.empty() || !options.synchronized_output) return std::move(w.out);
  std::string framed;
  framed.reserve(w.out.size() + 16);
  framed += "\x1b[?2026h";
  framed += w.out;
  framed += "\x1b[?2026l";
  return framed;
}

}  // namespace tav::platform
