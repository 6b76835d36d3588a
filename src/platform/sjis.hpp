// Shift-JIS as the PC-9801 spoke it: CP932 plus the machine's own rows 85h and 86h (one-cell
// JIS-Roman and katakana, one- and two-cell box drawing). Where a character starts and how many
// cells it takes follows from its bytes alone; the Unicode code point is looked up once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tav::platform {

// Lead bytes for script text (the line reader and the normaliser): 80h-9Fh and E0h-FFh, both
// ranges whole.
constexpr bool is_script_lead_byte(std::uint8_t b) { return (b >= 0x80 && b <= 0x9F) || b >= 0xE0; }

// Lead bytes for text written to the screen or to standard output: 81h-9Fh and E0h-FCh.
constexpr bool is_screen_lead_byte(std::uint8_t b) {
  return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}

// Cells taken by the double-byte character lead+trail: one for the PC-9801's one-cell rows
// (lead 85h, or 86h with a trail below 9Fh), two otherwise.
constexpr int double_byte_cells(std::uint8_t lead, std::uint8_t trail) {
  return (lead == 0x85 || (lead == 0x86 && trail < 0x9F)) ? 1 : 2;
}

inline constexpr char32_t replacement_char = 0xFFFD;

// The Unicode character of a single byte (ASCII, half-width katakana, or what CP932 says).
char32_t decode_single(std::uint8_t b);
// The Unicode character of a double-byte pair; U+FFFD when the pair has none.
char32_t decode_pair(std::uint8_t lead, std::uint8_t trail);

void append_utf8(std::string& out, char32_t c);

// The CP932 bytes of a Unicode character: one byte (ASCII, half-width katakana) as a value below
// 100h, two bytes as lead * 100h + trail, or -1 when CP932 has no such character. Where CP932 has
// a character twice (NEC and IBM rows), the code that Windows writes is chosen.
int encode_cp932(char32_t c);
// 〓, which stands for a character that CP932 cannot hold.
inline constexpr char geta_mark[] = "\x81\xA6";

// Decodes Shift-JIS text into UTF-8 in pieces: a lead byte at the end of one piece pairs with the
// first byte of the next. finish() turns a lead byte left over at the very end into U+FFFD.
class sjis_decoder {
 public:
  void decode(std::string_view sjis, std::string& utf8_out);
  void finish(std::string& utf8_out);

 private:
  int pending_lead_ = -1;
};

// Whole-string convenience.
std::string sjis_to_utf8(std::string_view sjis);

}  // namespace tav::platform
