// The rules that the text VRAM keeps whatever is done to it, shared by the fuzz targets that
// write into it: the cursor on the screen, colours 0-15, and every left half of a two-cell
// character followed by its right half (and no right half without its left).
#pragma once

#include "platform/vram_screen.hpp"

#include <string>

namespace tav::fuzz {

inline std::string at_cell(int x, int y) { return "(" + std::to_string(x) + "," + std::to_string(y) + "): "; }

inline std::string vram_fault(const platform::screen_image& img) {
  using platform::cell_part;
  constexpr int columns = platform::screen_columns, rows = platform::screen_rows;
  if (img.cursor_x < 0 || img.cursor_x >= columns || img.cursor_y < 0 || img.cursor_y >= rows)
    return "the cursor is off the screen at (" + std::to_string(img.cursor_x) + "," + std::to_string(img.cursor_y) + ")";
  for (int y = 0; y < rows; ++y) {
    const auto& row = img.cells[static_cast<std::size_t>(y)];
    const auto part = [&](int x) { return row[static_cast<std::size_t>(x)].part; };
    for (int x = 0; x < columns; ++x) {
      if (row[static_cast<std::size_t>(x)].color > 15) return at_cell(x, y) + "a colour past 15";
      if (part(x) == cell_part::left && (x + 1 == columns || part(x + 1) != cell_part::right))
        return at_cell(x, y) + "a left half without its right half";
      if (part(x) == cell_part::right && (x == 0 || part(x - 1) != cell_part::left))
        return at_cell(x, y) + "a right half without its left half";
      if (part(x) == cell_part::left) ++x;
    }
  }
  return {};
}

}  // namespace tav::fuzz
