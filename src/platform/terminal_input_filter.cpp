#include "platform/terminal_input_filter.hpp"

#include "platform/sjis.hpp"
#include "platform/glyphs.hpp"

namespace tav::platform {

namespace {

constexpr std::uint8_t esc = 0x1B;
constexpr std::uint8_t del = 0x7F;
constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD

// Bytes that cut any escape sequence short (CAN, SUB).
constexpr bool cancels(std::uint8_t b) { return b == 0x18 || b == 0x1A; }
// ESC P (DCS), ESC ] (OSC), ESC X (SOS), ESC ^ (PM), ESC _ (APC) open a control string.
constexpr bool opens_control_string(std::uint8_t b) { return b == 'P' || b == ']' || b == 'X' || b == '^' || b == '_'; }

}  // namespace

// Escape and CSI sequences are held back until they are whole, so that one that is dropped, or
// cut short, never reaches the emulator at all; the controls inside them act at once, as they
// would there.
void terminal_input_filter::filter(std::string_view in, std::string& out) {
  for (const char ch : in) {
    const auto b = static_cast<std::uint8_t>(ch);
    if (state_ != state::ground || (b < 0x20 && b != esc) || b == del) glyph_last_ = false;
    switch (state_) {
      case state::ground:
        ground_byte(b, out);
        break;
      case state::escape:
        if (b == del) break;  // ignored inside sequences
        if (b < 0x20 && b != esc && !cancels(b)) {
          out += ch;
        } else if (b == '[') {
          // libvterm begins a CSI sequence at "[" even after intermediate bytes.
          sequence_ += ch;
          csi_start_ = sequence_.size();
          state_ = state::csi;
        } else if (b >= 0x20 && b <= 0x2F) {  // intermediate bytes: more to come
          sequence_ += ch;
          if (sequence_.size() > max_sequence_bytes) end_sequence();
        } else if (b >= 0x30 && b <= 0x7E) {
          const bool opens = opens_control_string(b);
          sequence_ += ch;
          // ESC # 3 to 6 make a line double height or double width, which the VRAM has no way
          // to show: the line keeps its 80 columns.
          const bool line_size = sequence_.size() == 3 && sequence_[1] == '#' && b >= '3' && b <= '6';
          if (!line_size) out += sequence_;
          sequence_.clear();
          in_string_ = opens;
          state_ = opens ? state::control_string : state::ground;
        } else {
          // ESC, CAN, SUB or a byte past ASCII: the sequence ends unfinished and goes nowhere.
          cut_short(b, out);
        }
        break;
      case state::csi:
        if (b == del) break;
        if (b >= 0x40 && b <= 0x7E) {
          end_csi(b, out);
        } else if (b >= 0x20 && b <= 0x3F) {
          sequence_ += ch;
          if (sequence_.size() > max_sequence_bytes) dropping_ = true;
        } else if (b < 0x20 && b != esc && !cancels(b)) {
          out += ch;  // a control inside a sequence acts there, as if it came before it
        } else {
          cut_short(b, out);
        }
        break;
      case state::control_string:
        // Its text is no glyph, but characters are checked as everywhere (libvterm does not know
        // every kind of control string, and shows the text of those it does not know). BEL ends
        // it (OSC), CAN and SUB cut it off, and ESC begins ST (or a sequence, which ends it too).
        text_byte(b, out);
        if (b == 0x07 && state_ == state::control_string) {
          in_string_ = false;
          state_ = state::ground;
        }
        break;
    }
  }
}

void terminal_input_filter::begin_escape() {
  repeat_allowed_ = glyph_last_;  // for a REP: whether the character just before it was a glyph
  glyph_last_ = false;
  sequence_ = "\x1b";
  dropping_ = false;
  state_ = state::escape;
}

// A sequence that cannot be finished: dropped, back to where it began.
void terminal_input_filter::end_sequence() {
  sequence_.clear();
  dropping_ = false;
  state_ = in_string_ ? state::control_string : state::ground;
}

// A byte that ends a sequence unfinished: the sequence is dropped, and the byte counts as text.
void terminal_input_filter::cut_short(std::uint8_t b, std::string& out) {
  end_sequence();
  text_byte(b, out);
}

// A byte outside sequences, in a control string or not. CAN and SUB end a control string too.
void terminal_input_filter::text_byte(std::uint8_t b, std::string& out) {
  ground_byte(b, out);
  if (cancels(b) && state_ == state::control_string) {
    in_string_ = false;
    state_ = state::ground;
  }
}

void terminal_input_filter::ground_byte(std::uint8_t b, std::string& out) {
  if (utf8_left_ > 0) {
    if ((b & 0xC0) == 0x80) {
      utf8_ += static_cast<char>(b);
      utf8_value_ = utf8_value_ << 6 | (b & 0x3F);
      if (--utf8_left_ > 0) return;
      // Whole: overlong forms, surrogates and values past U+10FFFF are malformed too.
      static constexpr char32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
      const char32_t c = utf8_value_;
      const std::string bytes = std::move(utf8_);
      utf8_.clear();
      if (c < least[bytes.size()] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        character(replacement_char, replacement, out);
      else
        character(c, bytes, out);
      return;
    }
    // Cut short: what came of it is one malformed character, and this byte starts afresh.
    utf8_.clear();
    utf8_left_ = 0;
    character(replacement_char, replacement, out);
  }
  if (b == esc) {
    begin_escape();
  } else if (b < 0x80) {
    glyph_last_ = !in_string_ && b >= 0x20 && b < del;
    out += static_cast<char>(b);
  } else if (b >= 0xC2 && b <= 0xF4) {
    utf8_ = static_cast<char>(b);
    utf8_left_ = b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    utf8_value_ = b & (b < 0xE0 ? 0x1F : b < 0xF0 ? 0x0F : 0x07);
  } else {
    character(replacement_char, replacement, out);  // a byte that starts no character
  }
}

void terminal_input_filter::character(char32_t c, std::string_view bytes, std::string& out) {
  if (c >= 0x80 && c < 0xA0) {  // a C1 control
    glyph_last_ = false;
    return;
  }
  // The text of a control string is no glyph; nor, for a REP, is a two-cell character, whose
  // repetition across the end of a line crashes libvterm.
  glyph_last_ = !in_string_ && unicode_width(c) == 1;
  out += bytes;
}

void terminal_input_filter::end_csi(std::uint8_t final_byte, std::string& out) {
  // After the "[": parameter bytes (0x30-0x3F) and intermediates (0x20-0x2F).
  const std::string_view body = std::string_view(sequence_).substr(csi_start_);
  int parameters = 0;
  bool digits = false, intermediates = false, marker = false;
  for (const char c : body) {
    if (c >= 0x20 && c <= 0x2F)
      intermediates = true;
    else if (c == ';' || c == ':')
      ++parameters;
    else if (c >= 0x3C && c <= 0x3F)
      marker = true;
    else
      digits = true;
  }
  if (digits || parameters > 0) ++parameters;
  const bool repeat = final_byte == 'b' && !intermediates && !marker;
  // REP repeats the character just before it; without one, the emulator would never stop.
  const bool keep = !dropping_ && parameters <= max_parameters && (!repeat || repeat_allowed_);
  if (keep) {
    out += sequence_;
    out += static_cast<char>(final_byte);
  } else if (in_string_) {
    out += "\x1b\\";  // the ESC that would have ended the control string there ends it all the same
  }
  sequence_.clear();
  dropping_ = false;
  in_string_ = false;
  state_ = state::ground;
}

}  // namespace tav::platform
