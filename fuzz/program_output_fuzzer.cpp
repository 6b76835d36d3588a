// Fuzz target: arbitrary bytes as the output of a program that the command shell runs, through
// the shell's terminal emulator into the VRAM (platform::program_output, the path pty_shell takes,
// without a process). The input's first two bytes put the VRAM's cursor where the program starts;
// the next two cut the rest into reads.
//
// The VRAM keeps its rules (cursor on the screen, two-cell characters whole) and, since it starts
// blank, ends up showing what a terminal shows after the same bytes: a second libvterm, fed the
// output whole, read as UTF-8 and through its own terminal_input_filter, is that terminal. Every
// cell holds the same character, one-cell or two-cell as there, and the cursor stands in the same place, shown or hidden alike. Whatever the bytes, the
// emulator neither crashes nor hangs (libFuzzer's -timeout sees a hang).
//
// With TAV_FUZZ_CHECKS_ONLY defined, only the checks are compiled (no libFuzzer entry point).
#include "fuzz/fuzz_input.hpp"
#include "fuzz/vram_rules.hpp"
#include "fuzz/vterm_terminal.hpp"
#include "platform/glyphs.hpp"
#include "platform/pty_shell.hpp"
#include "platform/sjis.hpp"
#include "platform/terminal_input_filter.hpp"
#include "platform/vram_screen.hpp"

#include <vterm.h>

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace tav::fuzz::program_output_checks {

using platform::cell_part;
using platform::screen_columns;
using platform::screen_rows;

// A terminal as the program would have had it: 80x25, UTF-8, an alternate screen, the cursor
// where the program starts.
class reference_terminal : public vterm_terminal {
 public:
  reference_terminal(int cursor_x, int cursor_y) : vterm_terminal(true) {
    play("\x1b[" + std::to_string(cursor_y + 1) + ";" + std::to_string(cursor_x + 1) + "H");
  }
  void feed(std::string_view bytes) { play(bytes); }
};

constexpr std::uint32_t continuation = vterm_continuation;

// Whether libvterm joins c to the glyph before it, as a mark of no width. Its own tables say so of
// some characters that glibc's count one cell wide (U+0600-U+0603): asked of a scratch terminal,
// which is given "a" and then c.
inline bool vterm_joins(char32_t c) {
  static reference_terminal scratch(0, 0);
  std::string utf8;
  platform::append_utf8(utf8, c);
  scratch.feed("\x1b[H\x1b[2Ka");
  scratch.feed(utf8);
  return scratch.cursor().col == 1;
}

inline std::string mirror_fault(const platform::screen_image& img, const reference_terminal& t) {
  for (int y = 0; y < screen_rows; ++y)
    for (int x = 0; x < screen_columns; ++x) {
      const platform::cell& v = img.cells[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)];
      const VTermScreenCell c = t.at(x, y);
      char what[96];
      if (c.chars[0] == continuation) {
        // A second half that libvterm left behind, after no wide character: the VRAM blanks it.
        const bool orphan = x == 0 || t.at(x - 1, y).chars[0] == continuation ||
                            platform::unicode_width(t.at(x - 1, y).chars[0]) != 2;
        if (orphan && v.part == cell_part::single && v.ch == U' ') continue;
        if (v.part != cell_part::right) {
          std::snprintf(what, sizeof what, "U+%04X where the terminal has a second half", static_cast<unsigned>(v.ch));
          return at_cell(x, y) + what;
        }
        continue;
      }
      const char32_t shown = c.chars[0] == 0 ? U' ' : static_cast<char32_t>(c.chars[0]);
      // A combining mark with nothing before it to join (the cursor had moved) takes a cell of
      // its own in libvterm without a word about it (no damage): the VRAM keeps what it had. So
      // does a character that libvterm alone counts as such a mark.
      if (platform::unicode_width(shown) == 0 || vterm_joins(shown)) continue;
      cell_part part = c.width == 2 ? cell_part::left : cell_part::single;
      // libvterm can leave half of a wide character behind when the other is written over or
      // moved away (a narrow character followed by a second half, a second half alone, a first
      // half alone): the VRAM blanks such a half.
      if (part == cell_part::left && platform::unicode_width(shown) != 2) {
        part = cell_part::single;
        if (v.part == cell_part::single && v.ch == shown) {
          ++x;
          continue;
        }
      }
      // And the first half of one whose second half was written over.
      if (part == cell_part::single && platform::unicode_width(shown) == 2 && v.part == cell_part::single &&
          v.ch == U' ')
        continue;
      // Or the first half of one whose second cell took, without a word, a mark of no width that
      // had nothing to join: the VRAM keeps the pair.
      if (part == cell_part::single && platform::unicode_width(shown) == 2 && v.part == cell_part::left &&
          v.ch == shown && x + 1 < screen_columns) {
        const std::uint32_t next = t.at(x + 1, y).chars[0];
        if (next != 0 && next != continuation &&
            (platform::unicode_width(static_cast<char32_t>(next)) == 0 || vterm_joins(static_cast<char32_t>(next)))) {
          ++x;
          continue;
        }
      }
      if (v.ch != shown || v.part != part) {
        std::snprintf(what, sizeof what, "U+%04X (part %d) where the terminal shows U+%04X (part %d)",
                      static_cast<unsigned>(v.ch), static_cast<int>(v.part), static_cast<unsigned>(shown),
                      static_cast<int>(part));
        return at_cell(x, y) + what;
      }
    }
  const VTermPos p = t.cursor();
  if (p.col < 0 || p.col >= screen_columns || p.row < 0 || p.row >= screen_rows)
    return "the terminal's cursor is off its screen at (" + std::to_string(p.col) + "," + std::to_string(p.row) + ")";
  if (p.col != img.cursor_x || p.row != img.cursor_y)
    return "the cursor is at " + at_cell(img.cursor_x, img.cursor_y) + "where the terminal has it at " +
           at_cell(p.col, p.row);
  if (img.cursor_shown != t.cursor_visible()) return "the cursor is shown where the terminal hides it, or hidden";
  return {};
}

inline std::string check(std::span<const std::uint8_t> bytes) {
  input_reader in(bytes);
  const int cursor_x = in.byte() % screen_columns;
  const int cursor_y = in.byte() % screen_rows;
  std::uint32_t seed = in.word();
  const std::string_view output = in.rest();

  platform::vram_screen vram;
  vram.set_cursor(cursor_x, cursor_y);
  reference_terminal terminal(cursor_x, cursor_y);
  {
    platform::program_output program(vram, platform::charset_choice{});
    for (std::size_t i = 0; i < output.size();) {
      seed = seed * 1103515245u + 12345u;
      const std::size_t n = (seed >> 16) % 4 == 0 ? 1 + (seed >> 18) % 4 : 1 + (seed >> 18) % 512;
      program.feed(output.substr(i, n));
      if (auto fault = vram_fault(vram.snapshot()); !fault.empty())
        return "after " + std::to_string(i) + " bytes: " + fault;
      i += n;
    }
    program.finish();
  }
  // The reference terminal gets the same text whole: read as UTF-8, then filtered.
  std::string utf8, filtered;
  platform::locale_decoder decoder{platform::charset_choice{}};
  decoder.decode(output, utf8);
  decoder.finish(utf8);
  platform::terminal_input_filter().filter(utf8, filtered);
  terminal.feed(filtered);
  return mirror_fault(vram.snapshot(), terminal);
}

}  // namespace tav::fuzz::program_output_checks

#ifndef TAV_FUZZ_CHECKS_ONLY
TAV_FUZZ_ENTRY("program_output_fuzzer", tav::fuzz::program_output_checks::check)
#endif
