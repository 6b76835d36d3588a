// The text-screen service: an 80x25 screen of character cells with a window, a cursor and a
// current colour. Positions are 1-based and relative to the window's top-left. Text is Shift-JIS.
#pragma once

#include <cstdint>
#include <string_view>

namespace tav::platform {

inline constexpr int screen_columns = 80;
inline constexpr int screen_rows = 25;

class text_screen {
 public:
  virtual ~text_screen() = default;

  // Writes text at the cursor in the current colour, by the output rules (wrapping, scrolling,
  // CR, LF, TAB, BS, BEL, one- and two-cell characters).
  virtual void print(std::string_view sjis) = 0;
  virtual void set_color(std::uint8_t index) = 0;            // console colour index 0-15
  virtual void go_to(int column, int row) = 0;               // outside the window: ignored
  virtual int column() const = 0;
  virtual int row() const = 0;
  virtual void set_window(int left, int top, int right, int bottom) = 0;  // screen coordinates
  virtual void clear() = 0;                                  // the window; cursor to its top-left
  virtual void clear_to_eol() = 0;                           // cursor to the window's right edge
  virtual void set_cursor_shown(bool on) = 0;                // the cursor display
  // Bytes for the machine's DOS console output: it understands the sequences that show
  // (ESC [>1l) and hide (ESC [>1h) the function-key line.
  virtual void console_output(std::string_view bytes) = 0;
};

}  // namespace tav::platform
