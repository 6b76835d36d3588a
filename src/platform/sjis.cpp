#include "platform/sjis.hpp"

#include <array>
#include <cerrno>
#include <iconv.h>
#include <memory>

namespace tav::platform {

namespace {

// JIS cell (21h-7Eh) of a trail byte in an odd/even Shift-JIS row pair's first half.
constexpr int jis_cell(std::uint8_t trail) { return trail < 0x7F ? trail - 0x1F : trail - 0x20; }

char32_t decode_pc98_row(std::uint8_t lead, std::uint8_t trail) {
  if (lead == 0x85) {
    if (trail >= 0x40 && trail <= 0x9E && trail != 0x7F)
      return static_cast<char32_t>(jis_cell(trail));  // one-cell JIS-Roman
    if (trail >= 0x9F && trail <= 0xDD) return static_cast<char32_t>(0xFF61 + (trail - 0x9F));
    return replacement_char;
  }
  // lead 86h
  if (trail >= 0x43 && trail <= 0x8F && trail != 0x7F)
    return static_cast<char32_t>(0x2500 + (jis_cell(trail) - 0x24));  // one-cell box drawing
  if (trail >= 0xA2 && trail <= 0xED) return static_cast<char32_t>(0x2500 + (trail - 0xA2));
  return replacement_char;
}

// Converts one CP932 byte sequence to a single UTF-32 character, or U+FFFD.
char32_t iconv_one(iconv_t cd, const char* bytes, std::size_t len) {
  char in[2] = {bytes[0], len > 1 ? bytes[1] : '\0'};
  char out[16];
  char* inp = in;
  char* outp = out;
  std::size_t inleft = len;
  std::size_t outleft = sizeof out;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  if (iconv(cd, &inp, &inleft, &outp, &outleft) == static_cast<std::size_t>(-1) || inleft != 0)
    return replacement_char;
  const std::size_t produced = sizeof out - outleft;
  if (produced != 4) return replacement_char;  // none, or more than one character
  char32_t c;
  static_assert(sizeof c == 4);
  __builtin_memcpy(&c, out, 4);
  return c;
}

// Unicode of every single byte and double-byte pair. Single bytes are converted when the table is
// made; a lead byte's row of 189 pairs the first time a character of it is decoded, so a run that
// prints only ASCII and a few rows never pays for the whole table.
class cp932_table {
 public:
  cp932_table() : cd_(iconv_open("UTF-32LE", "CP932")) {
    for (int b = 0; b < 256; ++b) {
      const auto u = static_cast<std::uint8_t>(b);
      if (b < 0x80) {
        single_[u] = static_cast<char32_t>(b);  // ASCII as it stands (5Ch is a backslash)
      } else if (b >= 0xA1 && b <= 0xDF) {
        single_[u] = static_cast<char32_t>(0xFF61 + (b - 0xA1));
      } else {
        const char c = static_cast<char>(b);
        single_[u] = usable() ? iconv_one(cd_, &c, 1) : replacement_char;
      }
    }
  }
  ~cp932_table() {
    if (usable()) iconv_close(cd_);
  }
  cp932_table(const cp932_table&) = delete;
  cp932_table& operator=(const cp932_table&) = delete;

  char32_t single(std::uint8_t b) const { return single_[b]; }

  char32_t pair(std::uint8_t lead, std::uint8_t trail) {
    if (!is_screen_lead_byte(lead) || trail < 0x40 || trail > 0xFC) return replacement_char;
    std::unique_ptr<row>& r = rows_[lead];
    if (!r) r = make_row(lead);
    return (*r)[static_cast<std::size_t>(trail - 0x40)];
  }

 private:
  using row = std::array<char32_t, 0xFD - 0x40>;

  bool usable() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  std::unique_ptr<row> make_row(std::uint8_t lead) {
    auto r = std::make_unique<row>();
    for (int trail = 0x40; trail <= 0xFC; ++trail) {
      const auto t = static_cast<std::uint8_t>(trail);
      char32_t c = replacement_char;
      if (lead == 0x85 || lead == 0x86) {
        c = decode_pc98_row(lead, t);
      } else if (trail != 0x7F && usable()) {
        const char bytes[2] = {static_cast<char>(lead), static_cast<char>(t)};
        c = iconv_one(cd_, bytes, 2);
      }
      (*r)[static_cast<std::size_t>(trail - 0x40)] = c;
    }
    return r;
  }

  iconv_t cd_;
  std::array<char32_t, 256> single_{};
  std::array<std::unique_ptr<row>, 256> rows_{};
};

cp932_table& table() {
  static cp932_table t;  // made on first use; the program decodes on one thread
  return t;
}

// CP932 codes of Unicode characters, through glibc's iconv, one block of 256 code points the
// first time a character of it is asked for (a UTF-8 scenario touches a few dozen blocks).
class cp932_encoder {
 public:
  cp932_encoder() : cd_(iconv_open("CP932", "UTF-32LE")) {}
  ~cp932_encoder() {
    if (usable()) iconv_close(cd_);
  }
  cp932_encoder(const cp932_encoder&) = delete;
  cp932_encoder& operator=(const cp932_encoder&) = delete;

  int encode(char32_t c) {
    if (c < 0x80) return static_cast<int>(c);
    if (c > 0xFFFF || !usable()) return -1;  // CP932 has nothing beyond the BMP
    std::unique_ptr<block>& b = blocks_[c >> 8];
    if (!b) b = make_block(c & 0xFF00);
    const std::uint16_t code = (*b)[c & 0xFF];
    return code == 0 ? -1 : code;
  }

 private:
  using block = std::array<std::uint16_t, 256>;  // 0: none (no character >= 80h is 00h)

  bool usable() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  std::unique_ptr<block> make_block(char32_t first) {
    auto b = std::make_unique<block>();
    for (char32_t c = first; c < first + 256; ++c) {
      if (c < 0x80 || (c >= 0xD800 && c <= 0xDFFF)) continue;
      char in[4];
      __builtin_memcpy(in, &c, 4);
      unsigned char out[8];
      char* inp = in;
      char* outp = reinterpret_cast<char*>(out);
      std::size_t inleft = 4, outleft = sizeof out;
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
      if (iconv(cd_, &inp, &inleft, &outp, &outleft) == static_cast<std::size_t>(-1)) continue;
      const std::size_t n = sizeof out - outleft;
      if (n == 1) (*b)[c & 0xFF] = out[0];
      if (n == 2) (*b)[c & 0xFF] = static_cast<std::uint16_t>(out[0] << 8 | out[1]);
    }
    return b;
  }

  iconv_t cd_;
  std::array<std::unique_ptr<block>, 256> blocks_{};
};

}  // namespace

char32_t decode_single(std::uint8_t b) { return table().single(b); }

char32_t decode_pair(std::uint8_t lead, std::uint8_t trail) { return table().pair(lead, trail); }

int encode_cp932(char32_t c) {
  static cp932_encoder encoder;  // made on first use, like the decoding table
  return encoder.encode(c);
}

void append_utf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = replacement_char;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void sjis_decoder::decode(std::string_view sjis, std::string& out) {
  for (const char ch : sjis) {
    const auto b = static_cast<std::uint8_t>(ch);
    if (pending_lead_ >= 0) {
      append_utf8(out, decode_pair(static_cast<std::uint8_t>(pending_lead_), b));
      pending_lead_ = -1;
    } else if (is_screen_lead_byte(b)) {
      pending_lead_ = b;
    } else if (b < 0x80) {
      out += ch;
    } else {
      append_utf8(out, decode_single(b));
    }
  }
}

void sjis_decoder::finish(std::string& out) {
  if (pending_lead_ >= 0) append_utf8(out, replacement_char);
  pending_lead_ = -1;
}

std::string sjis_to_utf8(std::string_view sjis) {
  std::string out;
  sjis_decoder d;
  d.decode(sjis, out);
  d.finish(out);
  return out;
}

}  // namespace tav::platform
