// What a program's output may bring to the terminal emulator (libvterm) of the command shell, made
// safe first. libvterm 0.1.4 crashes on a control sequence of more than 16 parameters, counts a C1
// control character (U+0080-U+009F) as a glyph one cell to the left (its cursor goes to column -1),
// repeats "the last glyph" forever on REP (CSI n b) when it has printed none, or only one of no
// width, and crashes on repeating a two-cell glyph across the end of a line. Any program that the
// shell runs can print these, so they never get that far:
//
//   - a CSI sequence of 17 or more parameters (";" and ":" both count) is dropped whole;
//   - a CSI sequence longer than max_sequence_bytes is dropped whole;
//   - a C1 control character is dropped;
//   - malformed UTF-8 becomes U+FFFD, one for each byte that starts no well-formed character;
//   - the line size sequences (ESC # 3 to 6: double height, double width) are dropped, since the
//     VRAM cannot show such lines;
//   - REP is passed only right after a character one cell wide (what a program that uses it
//     sends), and is dropped otherwise.
//
// Everything else passes unchanged. The filter keeps its state between calls, so a sequence or a
// character may be split across reads anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tav::platform {

class terminal_input_filter {
 public:
  static constexpr std::size_t max_sequence_bytes = 256;
  static constexpr int max_parameters = 16;

  // Appends to `out` what the bytes become.
  void filter(std::string_view in, std::string& out);

 private:
  enum class state : std::uint8_t { ground, escape, csi, control_string };

  void ground_byte(std::uint8_t b, std::string& out);
  void character(char32_t c, std::string_view bytes, std::string& out);
  void begin_escape();
  void end_sequence();
  void cut_short(std::uint8_t b, std::string& out);
  void text_byte(std::uint8_t b, std::string& out);
  void end_csi(std::uint8_t final_byte, std::string& out);

  state state_ = state::ground;
  std::string sequence_;        // the escape or CSI sequence held back until it is whole
  std::size_t csi_start_ = 0;   // where a CSI sequence's parameters begin in it
  bool dropping_ = false;       // it has grown past max_sequence_bytes
  bool in_string_ = false;      // it began inside a control string
  bool glyph_last_ = false;     // the last byte passed ended a character one cell wide
  bool repeat_allowed_ = false; // so did the byte before the sequence's ESC
  std::string utf8_;            // the bytes of a UTF-8 character begun but not yet whole
  int utf8_left_ = 0;           // its continuation bytes still to come
  char32_t utf8_value_ = 0;
};

}  // namespace tav::platform
