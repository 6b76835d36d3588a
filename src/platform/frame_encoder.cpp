/*
 * Turns UTF-8 frames into the terminal's charset: escape sequences are copied, and the text
 * between them goes through iconv. encode() splits the input into those runs, and convert_text()
 * asks stand_in() for a replacement wherever iconv stops. The two descriptors are open together or
 * not at all: one carries the output's shift state from run to run, the other serves the trials of
 * charset_holds(). With neither open, encode() returns its input.
 */
#include "platform/frame_encoder.hpp"

#include "platform/glyphs.hpp"
#include "platform/iconv_text.hpp"
#include "platform/sjis.hpp"
#include "platform/utf8.hpp"

#include <cerrno>
#include <cstdint>
#include <iconv.h>

namespace tav::platform {

namespace {

iconv_t as_iconv(void* p) { return static_cast<iconv_t>(p); }

std::string target_name(const charset_choice& charset) {
  switch (charset.kind) {
    case output_charset::utf8: return {};
    case output_charset::shift_jis: return "CP932";
    case output_charset::other: return charset.codeset;
  }
  return {};
}

// Where the escape sequence that starts at s[i] (an ESC) ends: a CSI runs to its final byte, any
// other to the first byte after its intermediates.
std::size_t escape_end(std::string_view s, std::size_t i) {
  std::size_t j = i + 1;
  if (j < s.size() && s[j] == '[') {
    ++j;
    while (j < s.size() && s[j] >= 0x20 && s[j] <= 0x3F) ++j;
  } else {
    while (j < s.size() && s[j] >= 0x20 && s[j] <= 0x2F) ++j;
  }
  // For ESC [ 1 ; 3 1 m at i = 0, j stops at the 'm' (6) and 7 is returned. A sequence cut off by
  // the end of the input yields s.size(). The result is at least i + 1, so encode() moves on.
  return j < s.size() ? j + 1 : j;
}

}  // namespace

frame_encoder::frame_encoder(const charset_choice& charset) {
  const std::string name = target_name(charset);
  if (name.empty()) return;
  iconv_t cd = iconv_open(name.c_str(), "UTF-8");
  iconv_t probe = iconv_open(name.c_str(), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1) || probe == reinterpret_cast<iconv_t>(-1)) {
    // The name was checked when it was chosen; should iconv still refuse it, UTF-8 goes out.
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    // Either one may have opened alone; the destructor sees only the members, so it must be closed
    // here.
    if (probe != reinterpret_cast<iconv_t>(-1)) iconv_close(probe);
    return;
  }
  cd_ = cd;
  probe_ = probe;
}

frame_encoder::~frame_encoder() {
  if (cd_ != nullptr) iconv_close(as_iconv(cd_));
  if (probe_ != nullptr) iconv_close(as_iconv(probe_));
}

std::string frame_encoder::encode(std::string_view utf8) {
  if (!converts()) return std::string(utf8);
  std::string out;
  out.reserve(utf8.size() + utf8.size() / 4);
  std::size_t i = 0;
  while (i < utf8.size()) {
    if (utf8[i] == '\x1b') {
      to_initial_state(out);
      const std::size_t end = escape_end(utf8, i);
      out.append(utf8.substr(i, end - i));
      i = end;
      continue;
    }
    std::size_t end = utf8.find('\x1b', i);
    if (end == std::string_view::npos) end = utf8.size();
    convert_text(utf8.substr(i, end - i), out);
    i = end;
  }
  to_initial_state(out);
  return out;
}

void frame_encoder::to_initial_state(std::string& out) {
  char buf[16];
  char* o = buf;
  std::size_t left = sizeof buf;
  // With no input, iconv writes whatever bytes return the output to its initial state, and resets
  // cd_ to match.
  iconv(as_iconv(cd_), nullptr, nullptr, &o, &left);
  out.append(buf, sizeof buf - left);
}

void frame_encoder::convert_text(std::string_view utf8, std::string& out) {
  // A character the charset lacks (or bytes that are no UTF-8, or a character cut off at the
  // end): its stand-in, then on.
  iconv_text(as_iconv(cd_), utf8, out, [this, &out](std::string_view rest, int) -> std::size_t {
    const auto* p = reinterpret_cast<const std::uint8_t*>(rest.data());
    const utf8_char u = next_utf8(p, p + rest.size());
    const std::string& replacement = stand_in(u.length > 0 ? u.code : replacement_char);
    char* s = const_cast<char*>(replacement.data());
    std::size_t s_left = replacement.size();
    char sbuf[64];
    char* so = sbuf;
    std::size_t so_left = sizeof sbuf;
    // The replacement goes through cd_ too, not straight into out, so that any shift sequence it
    // needs is written and the state stays in step.
    iconv(as_iconv(cd_), &s, &s_left, &so, &so_left);
    out.append(sbuf, sizeof sbuf - so_left);
    return u.length > 0 ? static_cast<std::size_t>(u.length)
           : u.length < 0 ? static_cast<std::size_t>(-u.length)
                          : rest.size();
  });
}

bool frame_encoder::charset_holds(std::string_view utf8) {
  // An earlier trial may have failed midway or left a shift state; each one starts afresh. The
  // converted bytes are dropped.
  iconv(as_iconv(probe_), nullptr, nullptr, nullptr, nullptr);
  char* in = const_cast<char*>(utf8.data());
  std::size_t in_left = utf8.size();
  char buf[64];
  char* o = buf;
  std::size_t out_left = sizeof buf;
  return iconv(as_iconv(probe_), &in, &in_left, &o, &out_left) != static_cast<std::size_t>(-1) && in_left == 0;
}

const std::string& frame_encoder::stand_in(char32_t c) {
  // Each character is tried against the charset once. References into the map stay valid as
  // entries are added.
  if (const auto it = stand_ins_.find(c); it != stand_ins_.end()) return it->second;
  const auto utf8_of = [](char32_t ch) {
    std::string s;
    append_utf8(s, ch);
    return s;
  };
  std::string chosen;
  for (const char32_t alike : look_alikes(c)) {
    if (std::string s = utf8_of(alike); charset_holds(s)) {
      chosen = std::move(s);
      break;
    }
  }
  if (chosen.empty()) {
    if (width_of(c) == width_kind::wide) {
      // A fullwidth form as its half-width twin and a blank; else ？ (U+FF1F), or two "?".
      const char32_t twin = one_cell_stand_in(c);
      // U+FF21 less 0xFEE0 is 0x41, so it becomes "A" and a blank: two cells still.
      if (c >= 0xFF01 && c <= 0xFF5E && charset_holds(utf8_of(twin)))
        chosen = utf8_of(twin) + " ";
      else
        chosen = charset_holds("\xEF\xBC\x9F") ? "\xEF\xBC\x9F" : "??";
    } else {
      const std::string shape = utf8_of(one_cell_stand_in(c));
      // U+250C has arms down and right, so its shape is "+". A narrow character is its own shape,
      // already refused, and ends as "?".
      chosen = charset_holds(shape) ? shape : "?";
    }
  }
  return stand_ins_.emplace(c, std::move(chosen)).first->second;
}

}  // namespace tav::platform
