#include "platform/vram_screen.hpp"

#include "platform/sjis.hpp"

#include <algorithm>
#include <vector>

namespace tav::platform {

namespace {

// What a single byte shows. Control codes that the output rules do not act on are shown as the
// character of their code: here the Unicode control pictures.
char32_t glyph_of_single(std::uint8_t b) {
  if (b < 0x20) return static_cast<char32_t>(0x2400 + b);
  if (b == 0x7F) return U'\u2421';
  const char32_t c = decode_single(b);
  return (c < 0x20 || (c >= 0x7F && c < 0xA0)) ? replacement_char : c;
}

}  // namespace

vram_screen::vram_screen() {
  // The usable screen while the function-key line is shown: rows 1-24.
  window_ = {1, 1, screen_columns, screen_rows - 1};
}

void vram_screen::changed() {
  ++version_;
}

void vram_screen::print(std::string_view sjis) {
  bool bell = false;
  {
    std::lock_guard lock(mutex_);
    // A program run by the shell may have left the cursor outside the window (on row 25, or right
    // of a narrow window): text goes into the window all the same, from its nearest cell.
    image_.cursor_x = std::clamp(image_.cursor_x, window_.left - 1, window_.right - 1);
    image_.cursor_y = std::clamp(image_.cursor_y, window_.top - 1, window_.bottom - 1);
    for (const char ch : sjis) {
      const auto b = static_cast<std::uint8_t>(ch);
      if (pending_lead_ >= 0) {
        const auto lead = static_cast<std::uint8_t>(pending_lead_);
        pending_lead_ = -1;
        put_cell(decode_pair(lead, b), double_byte_cells(lead, b));
        continue;
      }
      const int wl = window_.left - 1;
      switch (b) {
        case 0x0D:
          image_.cursor_x = wl;
          break;
        case 0x0A:
          line_feed();
          break;
        case 0x09: {
          const int next = wl + ((image_.cursor_x - wl) / 8 + 1) * 8;
          if (next > window_.right - 1)
            next_line();
          else
            image_.cursor_x = next;
          break;
        }
        case 0x08:
          if (image_.cursor_x > wl) --image_.cursor_x;
          break;
        case 0x07:
          bell = true;
          break;
        default:
          if (is_screen_lead_byte(b))
            pending_lead_ = b;  // the character is written when its second byte comes
          else
            put_cell(glyph_of_single(b), 1);
          break;
      }
    }
    changed();
  }
  if (bell && on_bell) on_bell();
  if (on_change) on_change();
}

void vram_screen::put_cell(char32_t ch, int cells) {
  const int wl = window_.left - 1;
  const int wr = window_.right - 1;
  if (cells == 2 && wr == wl) cells = 1;  // a window one column wide cannot hold two cells
  if (cells == 2 && image_.cursor_x == wr) next_line();  // it would start in the last column
  const int x = image_.cursor_x;
  const int y = image_.cursor_y;
  auto& row = image_.cells[static_cast<std::size_t>(y)];
  row[static_cast<std::size_t>(x)] = {ch, color_, cells == 2 ? cell_part::left : cell_part::single};
  if (cells == 2) row[static_cast<std::size_t>(x + 1)] = {ch, color_, cell_part::right};
  repair_row(y, x, x + cells - 1);
  image_.cursor_x = x + cells;
  if (image_.cursor_x > wr) next_line();  // after the last column the cursor moves on at once
}

void vram_screen::next_line() {
  image_.cursor_x = window_.left - 1;
  line_feed();
}

void vram_screen::line_feed() {
  if (image_.cursor_y >= window_.bottom - 1)
    scroll_window();
  else
    ++image_.cursor_y;
}

void vram_screen::scroll_window() {
  const int wl = window_.left - 1, wr = window_.right - 1;
  for (int y = window_.top - 1; y < window_.bottom - 1; ++y) {
    auto& to = image_.cells[static_cast<std::size_t>(y)];
    const auto& from = image_.cells[static_cast<std::size_t>(y + 1)];
    for (int x = wl; x <= wr; ++x) to[static_cast<std::size_t>(x)] = from[static_cast<std::size_t>(x)];
    repair_row(y, wl, wr);
  }
  blank(window_.bottom - 1, wl, wr);
}

void vram_screen::blank(int y, int from, int to) {
  auto& row = image_.cells[static_cast<std::size_t>(y)];
  for (int x = from; x <= to; ++x) row[static_cast<std::size_t>(x)] = cell{};
  repair_row(y, from, to);
}

void vram_screen::repair_row(int y) {
  // The whole row, for changes made anywhere in it at once.
  auto& row = image_.cells[static_cast<std::size_t>(y)];
  for (int x = 0; x < screen_columns; ++x) {
    cell& c = row[static_cast<std::size_t>(x)];
    if (c.part == cell_part::left &&
        (x + 1 >= screen_columns || row[static_cast<std::size_t>(x + 1)].part != cell_part::right)) {
      c = cell{};
    } else if (c.part == cell_part::right && (x == 0 || row[static_cast<std::size_t>(x - 1)].part != cell_part::left)) {
      c = cell{};
    } else if (c.part == cell_part::left) {
      ++x;  // its right half belongs to it
    }
  }
}

void vram_screen::repair_row(int y, int from, int to) {
  // Half of a two-cell character whose other half is gone is blanked. Only the ends of the cells
  // just changed (and their neighbours outside) can have lost their other half.
  auto& row = image_.cells[static_cast<std::size_t>(y)];
  auto part = [&](int x) { return row[static_cast<std::size_t>(x)].part; };
  for (const int x : {from - 1, from, to, to + 1}) {
    if (x < 0 || x >= screen_columns) continue;
    cell& c = row[static_cast<std::size_t>(x)];
    if (c.part == cell_part::left && (x + 1 >= screen_columns || part(x + 1) != cell_part::right))
      c = cell{};
    else if (c.part == cell_part::right && (x == 0 || part(x - 1) != cell_part::left))
      c = cell{};
  }
}

void vram_screen::set_color(std::uint8_t index) {
  std::lock_guard lock(mutex_);
  color_ = index & 0x0F;
}

void vram_screen::go_to(int column, int row) {
  {
    std::lock_guard lock(mutex_);
    const int width = window_.right - window_.left + 1;
    const int height = window_.bottom - window_.top + 1;
    if (column < 1 || row < 1 || column > width || row > height) return;
    const int x = window_.left - 1 + column - 1;
    const int y = window_.top - 1 + row - 1;
    if (x == image_.cursor_x && y == image_.cursor_y) return;  // nothing to draw
    image_.cursor_x = x;
    image_.cursor_y = y;
    changed();
  }
  if (on_change) on_change();
}

int vram_screen::column() const {
  std::lock_guard lock(mutex_);
  return image_.cursor_x - window_.left + 2;
}

int vram_screen::row() const {
  std::lock_guard lock(mutex_);
  return image_.cursor_y - window_.top + 2;
}

void vram_screen::set_window(int left, int top, int right, int bottom) {
  {
    std::lock_guard lock(mutex_);
    if (left < 1 || top < 1 || right > screen_columns || bottom > screen_rows || right < left || bottom < top) return;
    window_ = {left, top, right, bottom};
    image_.cursor_x = left - 1;
    image_.cursor_y = top - 1;
    changed();
  }
  if (on_change) on_change();
}

void vram_screen::clear() {
  {
    std::lock_guard lock(mutex_);
    for (int y = window_.top - 1; y <= window_.bottom - 1; ++y) blank(y, window_.left - 1, window_.right - 1);
    image_.cursor_x = window_.left - 1;
    image_.cursor_y = window_.top - 1;
    changed();
  }
  if (on_change) on_change();
}

void vram_screen::clear_to_eol() {
  {
    std::lock_guard lock(mutex_);
    blank(image_.cursor_y, image_.cursor_x, window_.right - 1);
    changed();
  }
  if (on_change) on_change();
}

void vram_screen::set_cursor_shown(bool on) {
  {
    std::lock_guard lock(mutex_);
    image_.cursor_shown = on;
    changed();
  }
  if (on_change) on_change();
}

void vram_screen::console_output(std::string_view bytes) {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    for (const char c : bytes) {
      if (console_sequence_.empty() && c != '\x1b') {
        text += c;
        continue;
      }
      console_sequence_ += c;
      if (console_sequence_ == "\x1b[>1h") {
        image_.function_keys_shown = false;
      } else if (console_sequence_ == "\x1b[>1l") {
        image_.function_keys_shown = true;
      } else if (std::string_view("\x1b[>1h").starts_with(console_sequence_) ||
                 std::string_view("\x1b[>1l").starts_with(console_sequence_)) {
        continue;  // more of the sequence to come
      }
      console_sequence_.clear();  // done, or a sequence this console does not know
    }
    changed();
  }
  if (!text.empty()) print(text);
  if (on_change) on_change();
}

void vram_screen::put_cells(int column, int row, std::span<const cell> cells) {
  if (row < 0 || row >= screen_rows || column < 0 || column >= screen_columns) return;
  {
    std::lock_guard lock(mutex_);
    auto& r = image_.cells[static_cast<std::size_t>(row)];
    const std::size_t n = std::min(cells.size(), static_cast<std::size_t>(screen_columns - column));
    for (std::size_t i = 0; i < n; ++i) r[static_cast<std::size_t>(column) + i] = cells[i];
    repair_row(row);
    changed();
  }
  if (on_change) on_change();
}

void vram_screen::move_cells(int to_column, int to_row, int from_column, int from_row, int columns, int rows) {
  const auto fits = [&](int x, int y) {
    return x >= 0 && y >= 0 && columns > 0 && rows > 0 && x + columns <= screen_columns && y + rows <= screen_rows;
  };
  if (!fits(to_column, to_row) || !fits(from_column, from_row)) return;
  {
    std::lock_guard lock(mutex_);
    // Copied through a buffer: the two blocks may overlap in any direction.
    std::vector<cell> block(static_cast<std::size_t>(columns * rows));
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < columns; ++x)
        block[static_cast<std::size_t>(y * columns + x)] =
            image_.cells[static_cast<std::size_t>(from_row + y)][static_cast<std::size_t>(from_column + x)];
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < columns; ++x)
        image_.cells[static_cast<std::size_t>(to_row + y)][static_cast<std::size_t>(to_column + x)] =
            block[static_cast<std::size_t>(y * columns + x)];
      repair_row(to_row + y);
    }
    changed();
  }
  if (on_change) on_change();
}

void vram_screen::set_cursor(int column, int row) {
  if (row < 0 || row >= screen_rows || column < 0 || column >= screen_columns) return;
  {
    std::lock_guard lock(mutex_);
    image_.cursor_x = column;
    image_.cursor_y = row;
    changed();
  }
  if (on_change) on_change();
}

screen_image vram_screen::snapshot() const {
  std::lock_guard lock(mutex_);
  return image_;
}

std::uint64_t vram_screen::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

screen_rect vram_screen::window() const {
  std::lock_guard lock(mutex_);
  return window_;
}

std::uint8_t vram_screen::color() const {
  std::lock_guard lock(mutex_);
  return color_;
}

std::string vram_screen::row_text(int row) const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const cell& c : image_.cells[static_cast<std::size_t>(row)])
    if (c.part != cell_part::right) append_utf8(out, c.ch);
  return out;
}

}  // namespace tav::platform
