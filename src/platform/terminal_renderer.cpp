#include "platform/terminal_renderer.hpp"

#include "platform/glyphs.hpp"
#include "platform/sjis.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

namespace tav::platform {

namespace {

using shown_cell = terminal_renderer::shown_cell;
using shown_row = terminal_renderer::shown_row;
using layout = terminal_renderer::layout;

constexpr int bar_row = screen_rows - 1;

// A cell that shows nothing on the black background; its foreground is kept at 7 whatever the
// VRAM held, since it cannot be seen.
bool is_blank(const shown_cell& c) { return c.part == cell_part::single && c.ch == U' ' && c.bg == 0; }

// --- What each row shows --------------------------------------------------------------------------

// The function-key bar: ten labels of seven columns, in two groups of five, dark on light.
constexpr int bar_label_width = 7;
constexpr std::uint8_t bar_label_fg = 0, bar_label_bg = 7;
constexpr int bar_label_column(int key) { return key < 5 ? key * 8 : 41 + (key - 5) * 8; }
static_assert(bar_label_column(9) + bar_label_width <= screen_columns, "the bar fits in a row");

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

// The size notice: bright white on red.
constexpr std::uint8_t notice_fg = 15, notice_bg = 4;

// Row y of the VRAM as a terminal `terminal_columns` wide shows it, in its first `columns` cells.
// A half of a two-cell character whose other half is missing or cut off shows as a blank, so that
// every left cell is followed by its right one. A glyph surely
// two cells wide cannot be shown in one cell, and the terminal's last column takes only glyphs
// surely one cell wide (one drawn two cells wide there would wrap): such glyphs get a stand-in.
shown_row vram_row(const screen_image& img, int y, int columns, int terminal_columns) {
  shown_row r{};
  if (y == bar_row && img.function_keys_shown) {
    r = function_key_bar();
    for (int x = columns; x < screen_columns; ++x) r[static_cast<std::size_t>(x)] = shown_cell{};
    return r;
  }
  const auto& src = img.cells[static_cast<std::size_t>(y)];
  for (int x = 0; x < columns; ++x) {
    const auto ux = static_cast<std::size_t>(x);
    const cell& c = src[ux];
    const char32_t ch = printable(c.ch);
    const auto fg = static_cast<std::uint8_t>(c.color & 0x0F);
    if (c.part == cell_part::left) {
      if (x + 1 < columns && src[ux + 1].part == cell_part::right) {
        r[ux] = {ch, fg, 0, cell_part::left};
        r[ux + 1] = {ch, fg, 0, cell_part::right};
        ++x;
      }
      continue;  // blank
    }
    if (c.part == cell_part::right) continue;  // an orphan half: blank
    char32_t shown = ch;
    const width_kind kind = width_of(ch);
    // In one cell, a glyph that a terminal may draw two cells wide would cover the next cell, or
    // in the terminal's last column wrap to the next row.
    if (kind == width_kind::wide ||
        (kind == width_kind::uncertain && (x == terminal_columns - 1 || unicode_width(ch) == 2)))
      shown = one_cell_stand_in(ch);
    if (shown != U' ') r[ux] = {shown, fg, 0, cell_part::single};
  }
  return r;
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

std::string cup(int x, int y) {
  std::string s = "\x1b[";
  if (y > 0 || x > 0) append_number(s, y + 1);
  if (x > 0) {
    s += ';';
    append_number(s, x + 1);
  }
  s += 'H';
  return s;
}

// SGR parameter of a console colour index: its bits are blue=1, green=2, red=4, highlighted=8,
// while the ANSI colour numbers count red=1, green=2, blue=4.
int ansi_colour(int index) { return ((index & 4) ? 1 : 0) | (index & 2) | ((index & 1) ? 4 : 0); }
int fg_parameter(int index) { return (index & 8 ? 90 : 30) + ansi_colour(index); }
int bg_parameter(int index) { return (index & 8 ? 100 : 40) + ansi_colour(index); }

// Writes one frame, keeping track of where the terminal's cursor is and which colours are set.
class frame_writer {
 public:
  frame_writer(int& x, int& y, int& fg, int& bg, bool& attributes_known, const layout& now)
      : x_(x), y_(y), fg_(fg), bg_(bg), attributes_known_(attributes_known), now_(now) {}

  std::string out;

  // Clears the terminal to black and homes the cursor; every cell then shows a black blank. Insert
  // mode and a scrolling region that something else left would move the cells written after.
  void clear_screen() {
    out += "\x1b[0;37;40m\x1b[4l\x1b[r\x1b[H\x1b[2J";
    attributes_known_ = true;
    fg_ = 7;
    bg_ = 0;
    x_ = 0;
    y_ = 0;
  }

  // Draws what differs between `old` and the row of layout index i.
  void draw_row(int i, const shown_row& old) {
    const shown_row& now = now_.rows[static_cast<std::size_t>(i)];
    const int y = now_.terminal_row(i);
    force_x_ = -1;
    for (int x = 0; x < now_.columns;) {
      const int w = unit_width(now, x);
      if (!needed(now, old, x, w)) {
        x += w;
        continue;
      }
      if (w == 1 && is_blank(now[static_cast<std::size_t>(x)])) {
        x = erase_blanks(now, old, x, y);
        continue;
      }
      draw_unit(now, old, x, w, y);
      x += w;
    }
  }

  void move_to(int x, int y, const shown_row* row = nullptr) {
    out += move_string(x_, y_, x, y, row);
    x_ = x;
    y_ = y;
  }

  void set_colours(int fg, int bg) {
    if (attributes_known_ && fg == fg_ && bg == bg_) return;
    out += "\x1b[";
    if (!attributes_known_) {
      out += "0;";
      append_number(out, fg_parameter(fg));
      out += ';';
      append_number(out, bg_parameter(bg));
    } else {
      if (fg != fg_) append_number(out, fg_parameter(fg));
      if (fg != fg_ && bg != bg_) out += ';';
      if (bg != bg_) append_number(out, bg_parameter(bg));
    }
    out += 'm';
    attributes_known_ = true;
    fg_ = fg;
    bg_ = bg;
  }

  // For blanks, whose foreground cannot be seen: only the background.
  void set_background(int bg) {
    if (attributes_known_ && bg == bg_) return;
    out += attributes_known_ ? "\x1b[" : "\x1b[0;";
    append_number(out, bg_parameter(bg));
    out += 'm';
    if (!attributes_known_) fg_ = -1;  // the terminal's default
    attributes_known_ = true;
    bg_ = bg;
  }

 private:
  static int unit_width(const shown_row& row, int x) {
    return row[static_cast<std::size_t>(x)].part == cell_part::left ? 2 : 1;
  }

  bool needed(const shown_row& now, const shown_row& old, int x, int w) const {
    const auto ux = static_cast<std::size_t>(x);
    return x == force_x_ || now[ux] != old[ux] || (w == 2 && now[ux + 1] != old[ux + 1]);
  }

  // The cheapest bytes that move the cursor from (fx, fy) to (x, y); -1 is a coordinate not known.
  std::string move_string(int fx, int fy, int x, int y, const shown_row* row) const {
    if (x == fx && y == fy) return {};
    std::string best = cup(x, y);
    const auto consider = [&best](std::string s) {
      if (s.size() < best.size()) best = std::move(s);
    };
    if (fy >= 0 && y == fy) {
      consider(csi(x + 1, 'G'));
      if (x == 0) consider("\r");
      if (fx >= 0 && x > fx) {
        consider(csi(x - fx, 'C'));
        if (std::string gap; row != nullptr && gap_rewrite(*row, fx, x, gap)) consider(std::move(gap));
      }
      if (fx >= 0 && x < fx) {
        consider(csi(fx - x, 'D'));
        if (fx - x <= 2) consider(std::string(static_cast<std::size_t>(fx - x), '\b'));
      }
    } else if (fy >= 0) {
      if (x == 0 && y == fy + 1) consider("\r\n");  // row y exists, so the line feed cannot scroll
      if (fx >= 0 && x == fx) {
        consider(y > fy ? csi(y - fy, 'B') : csi(fy - y, 'A'));
        consider(csi(y + 1, 'd'));
      }
    }
    return best;
  }

  // Moving right by writing the unchanged cells in between again: cheaper than an escape
  // sequence for a short run of ASCII cells in the colours already set, or of blanks on the
  // background set.
  bool gap_rewrite(const shown_row& row, int from, int to, std::string& text) const {
    if (to - from > 3 || !attributes_known_) return false;
    for (int x = from; x < to; ++x) {
      const shown_cell& c = row[static_cast<std::size_t>(x)];
      if (c.part != cell_part::single || c.ch < 0x20 || c.ch > 0x7E) return false;
      const bool same_look = is_blank(c) ? bg_ == 0 : c.fg == fg_ && c.bg == bg_;
      if (!same_look) return false;
      text += static_cast<char>(c.ch);
    }
    return true;
  }

  // The first cell from x on that must be drawn, or -1.
  int next_needed(const shown_row& now, const shown_row& old, int x) const {
    while (x < now_.columns) {
      const int w = unit_width(now, x);
      if (needed(now, old, x, w)) return x;
      x += w;
    }
    return -1;
  }

  // Blanks the run of changed blank cells that starts at x (with any unchanged blanks inside it):
  // by writing blanks, erasing characters (ECH) or erasing to the end of the line (EL), whichever
  // costs least. Returns the cell after the run.
  int erase_blanks(const shown_row& now, const shown_row& old, int x, int y) {
    int last = x, j = x;
    for (; j < now_.columns && is_blank(now[static_cast<std::size_t>(j)]); ++j)
      if (needed(now, old, j, 1)) last = j;
    const int n = last - x + 1;
    const int next = next_needed(now, old, last + 1);
    const int terminal_columns = now_.size.columns;
    move_to(x, y, &now);
    set_background(0);
    // After blanks the cursor is past them (or waits to wrap in the last column); after an erase
    // it stays where it was.
    const int after_blanks = last + 1 < terminal_columns ? last + 1 : -1;
    const std::string erase = j == now_.columns ? std::string("\x1b[K") : csi(n, 'X');
    std::size_t blanks_cost = static_cast<std::size_t>(n), erase_cost = erase.size();
    if (next >= 0) {
      blanks_cost += move_string(after_blanks, y, next, y, &now).size();
      erase_cost += move_string(x, y, next, y, &now).size();
    }
    if (blanks_cost <= erase_cost) {
      out.append(static_cast<std::size_t>(n), ' ');
      x_ = after_blanks;
    } else {
      out += erase;
    }
    return last + 1;
  }

  // How many cells from x must be erased before a two-cell unit without a line in its second
  // cell is written, so that no half of an old two-cell glyph or an old line survives beside it
  // and, when the new glyph may be drawn one cell wide, its second cell is blank. (A one-cell unit
  // over the first half of an old pair needs nothing: the second half has changed too and is
  // written right after it.)
  int cells_to_erase(const shown_row& old, int x, width_kind kind) const {
    const auto ux = static_cast<std::size_t>(x);
    if (old[ux + 1].part == cell_part::left) return 3;  // an old pair at x+1..x+2
    if (old[ux].part == cell_part::left) {             // an old pair on the same two cells
      const width_kind old_kind = width_of(old[ux].ch);
      const bool old_line = old_kind == width_kind::uncertain && line_in_second_cell(old[ux].ch, x) != 0;
      switch (kind) {
        case width_kind::wide: return 0;
        case width_kind::uncertain: return old_kind == width_kind::wide || old_line ? 2 : 0;
        case width_kind::narrow: return old_kind == width_kind::narrow ? 0 : 2;
      }
      return 0;
    }
    return kind == width_kind::uncertain && !is_blank(old[ux + 1]) ? 2 : 0;
  }

  // The line drawn in the second cell of a two-cell glyph at x, or 0. Not when that cell is the
  // terminal's last column: a terminal that draws the line two cells wide would wrap it.
  char32_t line_in_second_cell(char32_t ch, int x) const {
    if (x + 1 >= now_.size.columns - 1) return 0;
    return second_cell_line(ch);
  }

  void draw_unit(const shown_row& now, const shown_row& old, int x, int w, int y) {
    const shown_cell& c = now[static_cast<std::size_t>(x)];
    const width_kind kind = width_of(c.ch);
    const int terminal_columns = now_.size.columns;
    if (w == 1) {
      move_to(x, y, &now);
      set_colours(c.fg, c.bg);
      append_utf8(out, c.ch);
      x_ = kind == width_kind::narrow && x + 1 < terminal_columns ? x + 1 : -1;
      return;
    }
    if (const char32_t line = kind == width_kind::uncertain ? line_in_second_cell(c.ch, x) : 0; line != 0) {
      // The line first, then the glyph: a terminal that draws both one cell wide shows them side
      // by side; one that draws them two cells wide lets the glyph cover the line, and the cell
      // after the pair, which the line reached into, is drawn again.
      move_to(x + 1, y, &now);
      set_colours(c.fg, c.bg);
      append_utf8(out, line);
      x_ = -1;
      move_to(x, y, &now);
      append_utf8(out, c.ch);
      x_ = -1;
      force_x_ = x + 2;
      return;
    }
    const int erase = cells_to_erase(old, x, kind);
    move_to(x, y, &now);
    set_colours(c.fg, c.bg);
    if (erase > 0) out += csi(erase, 'X');
    append_utf8(out, c.ch);
    if (kind == width_kind::narrow) out += ' ';
    x_ = kind != width_kind::uncertain && x + 2 < terminal_columns ? x + 2 : -1;
  }

  int& x_;
  int& y_;
  int& fg_;
  int& bg_;
  bool& attributes_known_;
  const layout& now_;
  int force_x_ = -1;  // a cell that a line drawn two cells wide may have covered: drawn again
};

}  // namespace

std::string terminal_renderer::size_notice(terminal_size size) {
  if (size.columns >= screen_columns && size.rows >= screen_rows) return {};
  const std::string has = std::to_string(size.columns) + "x" + std::to_string(size.rows);
  const std::string needs = std::to_string(screen_columns) + "x" + std::to_string(screen_rows);
  const std::string candidates[] = {
      "terminal " + has + ": the screen needs " + needs + " - enlarge the window",
      "terminal " + has + ": the screen needs " + needs,
      has + ": needs " + needs,
      "needs " + needs,
  };
  for (const std::string& c : candidates)
    if (static_cast<int>(c.size()) <= size.columns) return c;
  return needs.substr(0, static_cast<std::size_t>(std::max(size.columns, 0)));
}

terminal_renderer::layout terminal_renderer::lay_out(const screen_image& now, terminal_size size) {
  if (size.columns <= 0 || size.rows <= 0) size = {};
  layout l;
  l.size = size;
  l.columns = std::min(size.columns, screen_columns);
  l.vram_rows = std::min(size.rows, screen_rows);
  const std::string notice = size_notice(size);
  if (!notice.empty()) l.notice = size.rows <= screen_rows ? size.rows - 1 : screen_rows;
  for (int i = 0; i < l.vram_rows; ++i)
    if (i != l.notice) l.rows[static_cast<std::size_t>(i)] = vram_row(now, i, l.columns, size.columns);
  if (l.notice >= 0) {
    shown_row& r = l.rows[static_cast<std::size_t>(l.notice)];
    for (std::size_t i = 0; i < notice.size(); ++i)
      r[i] = {static_cast<char32_t>(notice[i]), notice_fg, notice_bg, cell_part::single};
  }
  l.cursor_x = std::clamp(now.cursor_x, 0, screen_columns - 1);
  l.cursor_y = std::clamp(now.cursor_y, 0, screen_rows - 1);
  l.cursor_visible = now.cursor_shown && l.cursor_x < l.columns && l.cursor_y < l.vram_rows && l.cursor_y != l.notice;
  return l;
}

terminal_renderer::terminal_renderer(render_options options) : options_(options) {}

void terminal_renderer::forget() { known_ = false; }

void terminal_renderer::assume_shown(const screen_image& shown, terminal_size size) {
  if (size.columns <= 0 || size.rows <= 0) size = {};
  shown_ = lay_out(shown, size);
  last_image_ = shown;
  known_ = true;
  pen_ = {};
  // A visible cursor stands where the image has it; a hidden one stayed wherever the drawing that
  // showed the image left it, which is not known.
  if (shown_.cursor_visible) {
    pen_.x = shown_.cursor_x;
    pen_.y = shown_.cursor_y;
  }
  pen_.cursor_visible = shown.cursor_shown ? 1 : 0;
}

namespace {

bool same_image(const screen_image& a, const screen_image& b) {
  return a.cursor_x == b.cursor_x && a.cursor_y == b.cursor_y && a.cursor_shown == b.cursor_shown &&
         a.function_keys_shown == b.function_keys_shown && a.cells == b.cells;
}

}  // namespace

std::string terminal_renderer::frame(const screen_image& now, terminal_size size) {
  if (size.columns <= 0 || size.rows <= 0) size = {};
  // The cheap test first: a screen as it was, on a terminal as it was, costs nothing.
  if (known_ && size == shown_.size && same_image(now, last_image_)) return {};
  last_image_ = now;
  layout next = lay_out(now, size);
  const bool full = !known_ || next.size != shown_.size;
  if (full) pen_ = {};
  frame_writer w(pen_.x, pen_.y, pen_.fg, pen_.bg, pen_.attributes_known, next);
  // The cursor is hidden before drawing and shown after it, so that it is never seen moving.
  if (!next.cursor_visible && pen_.cursor_visible != 0) {
    w.out += "\x1b[?25l";
    pen_.cursor_visible = 0;
  }
  if (full) w.clear_screen();
  static const shown_row blank_row{};
  for (int i = 0; i < next.row_count(); ++i) {
    const shown_row& old = full ? blank_row : shown_.rows[static_cast<std::size_t>(i)];
    if (next.rows[static_cast<std::size_t>(i)] != old) w.draw_row(i, old);
  }
  // A hidden cursor stays where the drawing left it.
  if (next.cursor_visible) {
    w.move_to(next.cursor_x, next.cursor_y);
    if (pen_.cursor_visible != 1) {
      w.out += "\x1b[?25h";
      pen_.cursor_visible = 1;
    }
  }
  shown_ = std::move(next);
  known_ = true;

  if (w.out.empty() || (!full && w.out.size() < options_.synchronize_from)) return std::move(w.out);
  std::string framed;
  framed.reserve(w.out.size() + 16);
  framed += "\x1b[?2026h";
  framed += w.out;
  framed += "\x1b[?2026l";
  return framed;
}

std::string render_frame(const screen_image* before, const screen_image& after, const render_options& options) {
  terminal_renderer r(options);
  if (before != nullptr) r.assume_shown(*before, {});
  return r.frame(after, {});
}

}  // namespace tav::platform
