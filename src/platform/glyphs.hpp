// What the renderer and the frame encoder know of the glyphs they send: how wide terminals draw
// them, what a glyph that cannot be sent as it is becomes, and the box-drawing characters' arms,
// which say how a two-cell line glyph continues into its second cell.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace tav::platform {

// How many cells terminals draw a glyph: one (ASCII, half-width katakana), two (CJK, kana,
// fullwidth forms), or one or two depending on the terminal (East Asian Ambiguous, such as ■ and
// box drawing, and anything a terminal may not know).
enum class width_kind : std::uint8_t { narrow, wide, uncertain };
width_kind width_of(char32_t c);

// The width that glibc's Unicode tables give a character, whatever the user's locale: 0 for a
// combining mark or a zero-width format character, 2 for a wide one, -1 for one it cannot print.
// Terminals with tables as new count the same; older ones may count a newer wide character (an
// emoji) as one cell.
int unicode_width(char32_t c);

// A character that may go to the terminal as it is: control codes become their pictures (as the
// VRAM shows them), anything else unprintable U+FFFD. So is a character of no width, which a
// program can leave alone in a cell: written as it is, the terminal would join it to the glyph
// before it, and the cell would go on showing what it showed before.
char32_t printable(char32_t c);

// A glyph surely one cell wide that stands for c in a single cell: a fullwidth form's half-width
// twin, a line's ASCII shape ('-', '|', '+'), else '?'. c itself when it is surely one cell wide.
char32_t one_cell_stand_in(char32_t c);

// --- Box drawing (U+2500-U+254B) ----------------------------------------------------------------

enum class arm : std::uint8_t { none, light, heavy };

struct box_arms {
  arm up = arm::none, down = arm::none, left = arm::none, right = arm::none;
  bool dashed = false;  // the triple and quadruple dashes
  constexpr bool operator==(const box_arms&) const = default;
};

inline constexpr char32_t box_first = 0x2500, box_last = 0x254B;

// The arms of a box-drawing character; nothing for any other character.
std::optional<box_arms> arms_of(char32_t c);

// The line that carries c's horizontal arm on through the second cell of a two-cell glyph (─ for
// a light arm, ━ for a heavy one, a dash for a dash, ─ for the full-width bar ―), or 0 when c has
// no arm into its right half.
char32_t second_cell_line(char32_t c);

// Other characters that look like c and take as many cells, best first, for a charset that lacks
// c: the box-drawing characters with the same arms (the nearest weights first), and a few
// look-alikes that Japanese charsets hold under other code points. Empty for most characters.
std::span<const char32_t> look_alikes(char32_t c);

}  // namespace tav::platform
