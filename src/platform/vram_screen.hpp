// The text screen in memory: a text VRAM of 80x25 cells with the window, cursor and colour, and
// the output rules that put text into it. The terminal renderer shows it; tests read it directly.
#pragma once

#include "platform/text_screen.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>

namespace tav::platform {

enum class cell_part : std::uint8_t { single, left, right };

struct cell {
  char32_t ch = U' ';
  std::uint8_t color = 7;
  cell_part part = cell_part::single;
  bool operator==(const cell&) const = default;
};

struct screen_rect {
  int left = 1, top = 1, right = screen_columns, bottom = screen_rows;  // 1-based, inclusive
  bool operator==(const screen_rect&) const = default;
};

// Everything the renderer needs to draw a frame.
struct screen_image {
  std::array<std::array<cell, screen_columns>, screen_rows> cells{};
  int cursor_x = 0, cursor_y = 0;  // 0-based screen coordinates
  bool cursor_shown = true;
  bool function_keys_shown = true;
};

class vram_screen final : public text_screen {
 public:
  vram_screen();

  void print(std::string_view sjis) override;
  void set_color(std::uint8_t index) override;
  void go_to(int column, int row) override;
  int column() const override;
  int row() const override;
  void set_window(int left, int top, int right, int bottom) override;
  void clear() override;
  void clear_to_eol() override;
  void set_cursor_shown(bool on) override;
  void console_output(std::string_view bytes) override;

  // A copy of the screen, taken under the lock (the renderer draws from another thread).
  screen_image snapshot() const;
  // Advanced by every change, so that a renderer can tell whether there is anything to draw.
  std::uint64_t version() const;
  screen_rect window() const;
  std::uint8_t color() const;
  // The text of a row (0-based), decoded to UTF-8, each two-cell character once.
  std::string row_text(int row) const;

  // Changes from outside the output rules: what a program drew on its own terminal, copied in.
  // Positions are 0-based screen coordinates, whatever the window. A half of a two-cell character
  // left without its other half is blanked.
  // Writes `cells` from (column, row) on, cut at the end of the row.
  void put_cells(int column, int row, std::span<const cell> cells);
  // Moves the block of `columns` x `rows` cells whose top-left is (from_column, from_row) so that
  // its top-left is (to_column, to_row); the block must lie on the screen at both places. Where it
  // was and is no longer keeps what it held.
  void move_cells(int to_column, int to_row, int from_column, int from_row, int columns, int rows);
  // Puts the cursor at (column, row); off the screen: ignored.
  void set_cursor(int column, int row);

  // Called (outside the lock) after every change, and for BEL.
  std::function<void()> on_change;
  std::function<void()> on_bell;

 private:
  void put_cell(char32_t ch, int cells);
  void line_feed();
  void next_line();
  void scroll_window();
  void blank(int row, int from, int to);  // 0-based columns, inclusive
  void repair_row(int row);                     // orphan halves anywhere in the row
  void repair_row(int row, int from, int to);   // around cells from..to just changed
  void changed();

  mutable std::mutex mutex_;
  screen_image image_;
  screen_rect window_;
  std::uint8_t color_ = 7;
  std::uint64_t version_ = 0;
  int pending_lead_ = -1;        // a lead byte whose second byte has not come yet
  std::string console_sequence_; // a DOS console escape sequence being received
};

}  // namespace tav::platform
