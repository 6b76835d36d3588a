// Fuzz target: arbitrary bytes through the text-screen service and the terminal renderer. The input
// is a script of screen operations (print with windows and colours, cursor moves, clearing, the
// DOS console's sequences, and the cells a program draws on its own terminal) and of frames: each
// frame is rendered from the last one (or from nothing, as after a resize) and played into a
// terminal emulator (libvterm).
//
// The VRAM keeps its own rules: the cursor on the screen, every left half followed by its right
// half, and print writing only inside the window (a half outside it may only be blanked). The
// terminal must then show what the VRAM holds, cell by cell: each character in its cells (a
// one-cell character in one cell, a two-cell one in two, or in one with a blank after it), in its
// colour on black, or a one-cell stand-in where the character cannot be shown as it stands
// (controls as their pictures); the cursor shown or hidden as there, and where the VRAM has it while shown; and
// the function-key bar on row 25 while it is shown.
//
// With TAV_FUZZ_CHECKS_ONLY defined, only the checks are compiled (no libFuzzer entry point).
#include "fuzz/fuzz_input.hpp"
#include "fuzz/vram_rules.hpp"
#include "fuzz/vterm_terminal.hpp"
#include "platform/glyphs.hpp"
#include "platform/terminal_renderer.hpp"
#include "platform/vram_screen.hpp"

#include <vterm.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tav::fuzz::screen_checks {

using platform::cell;
using platform::cell_part;
using platform::screen_columns;
using platform::screen_image;
using platform::screen_rows;

// Characters that a program's terminal may put into a cell, including those no terminal can show
// in a cell as they stand.
constexpr char32_t cell_chars[32] = {
    U' ',     U'A',     U'~',     U'\u00E9', U'\u3042', U'\u6F22', U'\uFF21', U'\uFF76',
    U'\u25A0', U'\u2500', U'\u2015', U'\u2026', U'\u0301', U'\u200B', 0x00,      0x1B,
    0x7F,     0x85,     0x96,     0xD800,    0x110000,  U'\uFFFD', 0x1F600,   U'\u3000',
    U'\u00A0', U'\uE000', U'\u2460', U'\uFE0F', U'\u1100', U'\u0E33', U'\u00AD', U'\uFF9E',
};

inline bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

// A character that cannot be shown as it stands in `cells` cells, so that a stand-in is right. In
// the last column a one-cell glyph that some terminals draw two cells wide would wrap there.
inline bool needs_stand_in(char32_t c, int cells, bool last_column) {
  if (is_control(c) || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return true;
  const int w = platform::unicode_width(c);
  if (cells == 1 && last_column && platform::width_of(c) == platform::width_kind::uncertain) return true;
  return w <= 0 || (cells == 1 && w == 2);
}

// The console colour index as an ANSI colour number: red and blue change places.
inline int ansi_of(std::uint8_t index) {
  return (index & 8) | ((index & 4) ? 1 : 0) | (index & 2) | ((index & 1) ? 4 : 0);
}

// The function-key bar as it must read: ten labels of seven columns ( F1 ... F10), five from
// column 1 and five from column 42, eight columns apart.
inline std::array<char, screen_columns> bar_text(std::array<bool, screen_columns>& label) {
  std::array<char, screen_columns> t;
  t.fill(' ');
  label.fill(false);
  for (int key = 0; key < 10; ++key) {
    const int at = key < 5 ? key * 8 : 41 + (key - 5) * 8;
    const std::string name = "F" + std::to_string(key + 1);
    for (int i = 0; i < 7; ++i) label[static_cast<std::size_t>(at + i)] = true;
    for (std::size_t i = 0; i < name.size(); ++i) t[static_cast<std::size_t>(at + 1) + i] = name[i];
  }
  return t;
}

using terminal = vterm_terminal;  // fed the renderer's frames
constexpr std::uint32_t continuation = vterm_continuation;

inline bool blank(const VTermScreenCell& c) { return c.chars[0] == 0 || c.chars[0] == U' '; }
inline bool black_background(const VTermScreenCell& c) {
  return VTERM_COLOR_IS_INDEXED(&c.bg) && c.bg.indexed.idx == 0;
}


// What the terminal shows against what the VRAM holds.
inline std::string shown_fault(const screen_image& img, const terminal& t) {
  for (int y = 0; y < screen_rows; ++y) {
    const auto& row = img.cells[static_cast<std::size_t>(y)];
    if (y == screen_rows - 1 && img.function_keys_shown) {
      std::array<bool, screen_columns> label;
      const auto text = bar_text(label);
      for (int x = 0; x < screen_columns; ++x) {
        const VTermScreenCell c = t.at(x, y);
        const char want = text[static_cast<std::size_t>(x)];
        if (want == ' ' ? !blank(c) : c.chars[0] != static_cast<std::uint32_t>(want))
          return at_cell(x, y) + "the function-key bar does not read as it should";
        const bool light = VTERM_COLOR_IS_INDEXED(&c.bg) && c.bg.indexed.idx == 7;
        if (label[static_cast<std::size_t>(x)] ? !light : !black_background(c))
          return at_cell(x, y) + "the function-key bar's labels are not light, or the gaps not black";
      }
      continue;
    }
    for (int x = 0; x < screen_columns;) {
      const cell& v = row[static_cast<std::size_t>(x)];
      const int cells = v.part == cell_part::left ? 2 : 1;
      const VTermScreenCell c = t.at(x, y);
      const auto where = [&] {
        char code[16];
        std::snprintf(code, sizeof code, "U+%04X: ", static_cast<unsigned>(v.ch));
        return at_cell(x, y) + code;
      };
      if (!black_background(c)) return where() + "not on black";
      if (c.chars[0] == continuation) return where() + "shown as the second half of the character before it";
      // The ideographic space in one cell stands as a blank: there is nothing of it to see.
      if (v.ch == U' ' || (v.ch == U'\u3000' && cells == 1)) {
        if (!blank(c)) return where() + "a blank cell shows something";
      } else {
        if (c.chars[0] != static_cast<std::uint32_t>(v.ch)) {
          if (!needs_stand_in(v.ch, cells, x == screen_columns - 1)) return where() + "shown as another character";
          if (is_control(v.ch) && v.ch < 0x20 && c.chars[0] != 0x2400 + v.ch)
            return where() + "a control code not shown as its picture";
          if (c.chars[0] == 0 || is_control(c.chars[0]) || platform::unicode_width(c.chars[0]) <= 0)
            return where() + "its stand-in cannot be seen";
        }
        if (!VTERM_COLOR_IS_INDEXED(&c.fg) || c.fg.indexed.idx != ansi_of(v.color & 0x0F))
          return where() + "not in its colour";
      }
      if (cells == 1 && c.width != 1) return where() + "a one-cell character takes two cells";
      if (cells == 2 && c.width == 1) {
        // Its second cell is blank, or carries on its horizontal line.
        const VTermScreenCell after = t.at(x + 1, y);
        const char32_t line = platform::second_cell_line(static_cast<char32_t>(c.chars[0]));
        const bool carried = line != 0 && after.chars[0] == static_cast<std::uint32_t>(line) && after.width == 1;
        if (!(blank(after) || carried) || !black_background(after))
          return where() + "drawn narrow without a blank or its line after it";
      }
      x += cells;
    }
  }
  // A hidden cursor may stay wherever the drawing left it.
  const VTermPos p = t.cursor();
  if (img.cursor_shown && (p.col != img.cursor_x || p.row != img.cursor_y))
    return "the cursor is at (" + std::to_string(p.col) + "," + std::to_string(p.row) + "), not at (" +
           std::to_string(img.cursor_x) + "," + std::to_string(img.cursor_y) + ")";
  if (t.cursor_visible() != img.cursor_shown) return "the cursor is shown where it is hidden, or hidden where shown";
  return {};
}

// Print changes only the window; outside it, a half of a two-cell character may be blanked.
inline std::string outside_window_fault(const screen_image& before, const screen_image& after,
                                        const platform::screen_rect& w) {
  for (int y = 0; y < screen_rows; ++y)
    for (int x = 0; x < screen_columns; ++x) {
      if (x >= w.left - 1 && x <= w.right - 1 && y >= w.top - 1 && y <= w.bottom - 1) continue;
      const cell& b = before.cells[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)];
      const cell& a = after.cells[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)];
      if (a == b) continue;
      if (a == cell{} && b.part != cell_part::single) continue;
      return at_cell(x, y) + "print wrote outside the window";
    }
  return {};
}

// A screen position from a byte: mostly on the screen, sometimes just off it.
inline int position(std::uint8_t b, int size) { return static_cast<int>(b % (size + 4)) - 2; }

inline std::string check(std::span<const std::uint8_t> bytes) {
  input_reader in(bytes);
  platform::vram_screen vram;
  terminal term;
  std::optional<screen_image> shown;  // what the terminal was last sent
  auto frame = [&](bool redraw) -> std::string {
    const screen_image now = vram.snapshot();
    term.play(platform::render_frame(redraw || !shown ? nullptr : &*shown, now));
    shown = now;
    return shown_fault(now, term);
  };
  for (std::size_t step = 0; !in.empty(); ++step) {
    const std::uint8_t op = in.byte();
    std::string fault;
    switch (op % 16) {
      case 0: case 1: case 2: case 3: {  // print, the commonest
        const screen_image before = vram.snapshot();
        vram.print(in.take((op >> 4) * 2u + 1));
        fault = outside_window_fault(before, vram.snapshot(), vram.window());
        break;
      }
      case 4: vram.set_color(in.byte()); break;
      case 5: {
        const int column = position(in.byte(), screen_columns) + 1, row = position(in.byte(), screen_rows) + 1;
        vram.go_to(column, row);
        break;
      }
      case 6: {
        const int l = position(in.byte(), screen_columns) + 1, t = position(in.byte(), screen_rows) + 1;
        const int r = position(in.byte(), screen_columns) + 1, b = position(in.byte(), screen_rows) + 1;
        vram.set_window(l, t, r, b);
        break;
      }
      case 7: vram.clear(); break;
      case 8: vram.clear_to_eol(); break;
      case 9: vram.set_cursor_shown((op >> 4) & 1); break;
      case 10: vram.console_output(in.take((op >> 4) + 1u)); break;
      case 11: {  // cells a program drew
        const int column = position(in.byte(), screen_columns), row = position(in.byte(), screen_rows);
        std::array<cell, 8> cells{};
        const std::size_t n = (op >> 4) % 8 + 1;
        for (std::size_t i = 0; i < n; ++i) {
          const std::uint8_t a = in.byte();
          cells[i] = {cell_chars[a % 32], static_cast<std::uint8_t>(in.byte() & 0x0F), static_cast<cell_part>((a >> 5) % 3)};
        }
        vram.put_cells(column, row, std::span<const cell>(cells.data(), n));
        break;
      }
      case 12: {  // a program's terminal scrolled
        const int to_x = position(in.byte(), screen_columns), to_y = position(in.byte(), screen_rows);
        const int from_x = position(in.byte(), screen_columns), from_y = position(in.byte(), screen_rows);
        const int columns = in.byte() % (screen_columns + 2), rows = in.byte() % (screen_rows + 2);
        vram.move_cells(to_x, to_y, from_x, from_y, columns, rows);
        break;
      }
      case 13: {
        const int column = position(in.byte(), screen_columns), row = position(in.byte(), screen_rows);
        vram.set_cursor(column, row);
        break;
      }
      case 14: fault = frame(false); break;
      default: fault = frame(true); break;
    }
    if (fault.empty()) fault = vram_fault(vram.snapshot());
    if (!fault.empty()) return "step " + std::to_string(step) + ": " + fault;
  }
  if (auto fault = frame(false); !fault.empty()) return "last frame: " + fault;
  return {};
}

}  // namespace tav::fuzz::screen_checks

#ifndef TAV_FUZZ_CHECKS_ONLY
TAV_FUZZ_ENTRY("screen_fuzzer", tav::fuzz::screen_checks::check)
#endif
