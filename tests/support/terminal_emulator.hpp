// An independent terminal emulator (libvterm) of any size, fed with what a renderer or a program
// wrote: its cells, cursor and scrolling, to compare with what the screen should show. It can
// also play a terminal that draws every glyph of uncertain width (East Asian Ambiguous: ■, ―, box
// drawing) two cells wide, as terminals set up for CJK do.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vterm.h>

namespace tav::testing {

inline constexpr std::uint32_t continuation = 0xFFFFFFFF;  // libvterm's second cell of a wide glyph

class terminal_emulator {
 public:
  explicit terminal_emulator(int rows = 25, int columns = 80, bool ambiguous_wide = false);
  ~terminal_emulator();
  terminal_emulator(const terminal_emulator&) = delete;
  terminal_emulator& operator=(const terminal_emulator&) = delete;

  // UTF-8 text and escape sequences (whole characters per call).
  void feed(std::string_view bytes);
  // A new size, as a window resized; the counts of scrolls start again.
  void resize(int rows, int columns);

  int rows() const { return rows_; }
  int columns() const { return columns_; }
  VTermScreenCell cell(int y, int x) const;  // 0-based
  // The character in a cell: U+0020 for an empty one, `continuation` for the second cell of a
  // wide glyph; in the ambiguous-wide mode, the glyph that was sent.
  char32_t ch(int y, int x) const;
  // A row's characters, a wide glyph once, an empty cell as a blank.
  std::string row_text(int y) const;
  std::pair<int, int> cursor() const;  // column, row

  bool cursor_visible = true;
  int scrolled = 0;  // lines that scrolled off the top

 private:
  VTerm* vt_;
  VTermScreen* screen_;
  VTermScreenCallbacks callbacks_{};
  int rows_, columns_;
  bool ambiguous_wide_;
  std::map<char32_t, char32_t> sent_for_;  // ambiguous-wide mode: stand-in -> glyph sent
  std::map<char32_t, char32_t> stand_in_;  // and back
};

// The ANSI palette index a console colour index shows as (console bits: blue 1, green 2, red 4).
int palette_index(int console_index);

bool has_index(const VTermColor& c, int index);

}  // namespace tav::testing
