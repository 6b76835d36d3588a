// Reading UTF-8 one character at a time, strictly: no overlong forms, no surrogates, nothing past
// U+10FFFF. Text may arrive in pieces, so a character cut off by the end of the bytes is told
// apart from bytes that are no UTF-8 at all.
#pragma once

#include <cstdint>

namespace tav::platform {

struct utf8_char {
  // > 0: a character of this many bytes. 0: the bytes end inside a character that more bytes may
  // complete. < 0: the first -length bytes are no UTF-8 (the longest start of a character that
  // cannot go on, at least one byte); each such run stands for one replacement character.
  int length;
  char32_t code;
};

constexpr utf8_char next_utf8(const std::uint8_t* p, const std::uint8_t* end) {
  const std::uint8_t b = p[0];
  if (b < 0x80) return {1, b};
  int need = 0;
  char32_t code = 0;
  std::uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
    code = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    code = b & 0x0F;
    if (b == 0xE0) low = 0xA0;   // no overlong forms
    if (b == 0xED) high = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    code = b & 0x07;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return {-1, 0};  // a continuation byte, or C0, C1, F5-FF
  }
  for (int i = 1; i <= need; ++i) {
    if (p + i >= end) return {0, 0};
    const std::uint8_t c = p[i];
    if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF)) return {-i, 0};
    code = (code << 6) | (c & 0x3F);
  }
  return {need + 1, code};
}

}  // namespace tav::platform
