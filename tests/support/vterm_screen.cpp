#include "support/vterm_screen.hpp"

#include <vterm.h>

namespace tav::testing {

vterm_screen::vterm_screen(int rows, int columns) : columns_(columns) {
  vt_ = vterm_new(rows, columns);
  vterm_set_utf8(vt_, 1);
  screen_ = vterm_obtain_screen(vt_);
  vterm_screen_enable_altscreen(screen_, 1);
  vterm_screen_reset(screen_, 1);
}

vterm_screen::~vterm_screen() { vterm_free(vt_); }

void vterm_screen::feed(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }

std::string vterm_screen::row(int row) const {
  std::string out;
  for (int x = 0; x < columns_; ++x) {
    VTermScreenCell c{};
    vterm_screen_get_cell(screen_, VTermPos{row - 1, x}, &c);
    if (c.width == 0) continue;  // the second cell of a wide character
    const std::uint32_t ch = c.chars[0] == 0 ? U' ' : c.chars[0];
    if (ch < 0x80) {
      out += static_cast<char>(ch);
    } else if (ch < 0x800) {
      out += static_cast<char>(0xC0 | (ch >> 6));
      out += static_cast<char>(0x80 | (ch & 0x3F));
    } else if (ch < 0x10000) {
      out += static_cast<char>(0xE0 | (ch >> 12));
      out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (ch & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (ch >> 18));
      out += static_cast<char>(0x80 | ((ch >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (ch & 0x3F));
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

int vterm_screen::cursor_row() const {
  VTermPos p{};
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
  return p.row + 1;
}

int vterm_screen::cursor_column() const {
  VTermPos p{};
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
  return p.col + 1;
}

}  // namespace tav::testing
