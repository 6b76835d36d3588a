// Turns snapshots of the text VRAM into the bytes that show them on a terminal: the screen at the
// terminal's top-left on a black background, only the cells that changed, in one string per frame.
// The renderer does no I/O; the caller writes each string with one write.
#pragma once

#include "platform/vram_screen.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tav::platform {

struct terminal_size {
  int columns = screen_columns, rows = screen_rows;
  bool operator==(const terminal_size&) const = default;
};

struct render_options {
  // Frames of at least this many bytes, and every full redraw, are sent in synchronized output
  // (DEC private mode 2026), so that the terminal shows them whole; a smaller frame is written
  // faster than a terminal could show half of it, and the 16 bytes would double its cost.
  std::size_t synchronize_from = 256;
};

// One terminal's renderer. It remembers what the terminal shows and the state it left it in (the
// cursor's place and visibility, the colours set), since nothing else writes to the terminal
// while the screen is live, and sends only what the next screen changes.
//
// A terminal smaller than 80x25 shows the cells that fit and, in its last row, a notice of the
// size it has and the size needed; nothing is ever written past its edges, so nothing wraps or
// scrolls. A new size redraws everything. The VRAM is only read.
//
// A glyph whose width terminals disagree on (East Asian Ambiguous, such as ■ or box drawing) is
// followed by an explicit cursor placement, so the cells after it hold whether the terminal drew
// it one cell wide or two. A two-cell line glyph with an arm into its right half (─ ┌ ├ ┼ ―…) has
// its second cell filled with the matching line, so that lines drawn one cell wide stay unbroken.
// While the function-key line is shown, row 25 is a bar of ten key labels.
//
// Runs of blanks are erased (ECH, EL) in the black background, which terminals erase with
// (background colour erase), as they clear the screen with it.
class terminal_renderer {
 public:
  explicit terminal_renderer(render_options options = {});

  // The bytes that bring the terminal, `size` large, to show `now`: a full redraw when the
  // terminal's content is unknown (the first frame, after forget(), at a new size), else only what
  // changed; an empty string when nothing did.
  std::string frame(const screen_image& now, terminal_size size);

  // The terminal shows something unknown, in an unknown state: the next frame redraws it all.
  void forget();

  // The terminal shows `shown` (drawn by someone else), with the cursor at its cursor when it is
  // visible (a hidden cursor may be anywhere) and the colours unknown.
  void assume_shown(const screen_image& shown, terminal_size size);

  // What one cell of the terminal shows, as the renderer lays it out (the VRAM cell, a cell of the
  // function-key bar or of the size notice, or a blank).
  struct shown_cell {
    char32_t ch = U' ';
    std::uint8_t fg = 7;  // console colour index 0-15
    std::uint8_t bg = 0;  // console colour index 0-15
    cell_part part = cell_part::single;
    bool operator==(const shown_cell&) const = default;
  };
  using shown_row = std::array<shown_cell, screen_columns>;

  // The terminal's rows as laid out for `now` at `size`: rows 0-24 show terminal rows 0-24 (those
  // that exist), row 25 the notice when it sits in a last row below the VRAM's.
  struct layout {
    terminal_size size;
    int columns = screen_columns;  // cells drawn in each row
    int vram_rows = screen_rows;   // VRAM rows shown
    int notice = -1;               // the index in `rows` of the size notice, or -1
    std::array<shown_row, screen_rows + 1> rows{};
    int cursor_x = 0, cursor_y = 0;  // terminal cell
    bool cursor_visible = true;

    int row_count() const { return notice == screen_rows ? screen_rows + 1 : vram_rows; }
    int terminal_row(int index) const { return index < screen_rows ? index : size.rows - 1; }
  };
  static layout lay_out(const screen_image& now, terminal_size size);

  // The one-line notice that a terminal of `size` is too small, cut to its width; empty when the
  // terminal is large enough.
  static std::string size_notice(terminal_size size);

 private:
  struct pen_state {
    int x = -1, y = -1;    // the terminal's cursor, 0-based; -1 where it is not known
    int fg = -1, bg = -1;  // the colours set (console indexes); -1 for the terminal's default
    bool attributes_known = false;
    int cursor_visible = -1;  // 0, 1, or -1 when not known
  };

  render_options options_;
  bool known_ = false;
  layout shown_;
  screen_image last_image_;  // the VRAM that shown_ was laid out from
  pen_state pen_;
};

// The bytes that turn a terminal of 80x25 showing `before`, with its cursor at before's cursor and
// its colours unknown, into one showing `after`; before == nullptr means it shows something
// unknown. A frame for a benchmark or a test; a live terminal keeps one terminal_renderer.
std::string render_frame(const screen_image* before, const screen_image& after, const render_options& options = {});

}  // namespace tav::platform
