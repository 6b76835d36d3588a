// Fuzz target: arbitrary bytes as Shift-JIS text, through the decoder and through standard output
// in each output charset (UTF-8, Shift-JIS as it stands, EUC-JP through iconv), and arbitrary
// bytes as UTF-8 text converted into each charset.
//
// The decoder gives the same UTF-8, valid, whether the text comes whole or in pieces, with one
// character for each character the byte rules find; each character that CP932 can hold comes back
// from its CP932 bytes as itself. Standard output writes the same bytes however the text was cut
// into writes: the text itself for Shift-JIS, the decoder's UTF-8 for UTF-8, valid EUC-JP for
// EUC-JP. A conversion from UTF-8, however malformed its input, gives text valid in its charset.
//
// With TAV_FUZZ_CHECKS_ONLY defined, only the checks are compiled (no libFuzzer entry point).
#include "fuzz/fuzz_input.hpp"
#include "platform/iconv_text.hpp"
#include "platform/sjis.hpp"
#include "platform/text_output.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iconv.h>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace tav::fuzz::charset_checks {

// Decodes UTF-8 into code points; nothing when it is not valid UTF-8 (overlong forms, surrogates
// and values past U+10FFFF included).
inline std::optional<std::u32string> utf8_code_points(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    const int n = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
    if (n < 0 || i + static_cast<std::size_t>(n) >= s.size()) return std::nullopt;
    char32_t c = n == 0 ? char32_t{b} : char32_t{b} & (0x3Fu >> n);
    for (int k = 1; k <= n; ++k) {
      const auto t = static_cast<std::uint8_t>(s[i + static_cast<std::size_t>(k)]);
      if ((t & 0xC0) != 0x80) return std::nullopt;
      c = c << 6 | (t & 0x3F);
    }
    static constexpr char32_t least[4] = {0, 0x80, 0x800, 0x10000};
    if (c < least[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    out += c;
    i += static_cast<std::size_t>(n) + 1;
  }
  return out;
}

// Converts with iconv; nothing when the input is not valid in `from`.
inline std::optional<std::string> convert(const char* to, const char* from, std::string_view in) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  bool ok = true;
  platform::iconv_text(cd, in, out, [&ok](std::string_view, int) -> std::size_t {
    ok = false;
    return 0;
  });
  iconv_close(cd);
  if (!ok) return std::nullopt;
  return out;
}

// Characters of Shift-JIS text by the byte rules: a lead byte takes the byte after it, and one
// left at the very end is a character of its own.
inline std::size_t characters_of(std::string_view sjis) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < sjis.size(); ++n)
    i += platform::is_screen_lead_byte(static_cast<std::uint8_t>(sjis[i])) ? 2u : 1u;
  return n;
}

// Cuts of the text into pieces of 1-16 bytes, from a seed.
inline std::vector<std::string_view> pieces_of(std::string_view text, std::uint32_t seed) {
  std::vector<std::string_view> pieces;
  for (std::size_t i = 0; i < text.size();) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t n = 1 + (seed >> 16) % 16;
    pieces.push_back(text.substr(i, n));
    i += n;
  }
  return pieces;
}

inline std::string decoder_fault(std::string_view sjis, std::uint32_t seed) {
  const std::string whole = platform::sjis_to_utf8(sjis);
  std::string pieced;
  platform::sjis_decoder d;
  for (const std::string_view p : pieces_of(sjis, seed)) d.decode(p, pieced);
  d.finish(pieced);
  if (pieced != whole) return "the text decoded in pieces differs from the text decoded whole";
  const auto code_points = utf8_code_points(whole);
  if (!code_points) return "the decoder wrote malformed UTF-8";
  if (code_points->size() != characters_of(sjis))
    return std::to_string(code_points->size()) + " characters decoded where the bytes hold " +
           std::to_string(characters_of(sjis));
  // Every character that CP932 can hold, written in CP932 and decoded again, is itself.
  for (const char32_t c : *code_points) {
    if (c == platform::replacement_char) continue;
    const char32_t one[1] = {c};
    const auto bytes = convert("CP932", "UTF-32LE", std::string_view(reinterpret_cast<const char*>(one), 4));
    if (!bytes || bytes->empty() || bytes->size() > 2) continue;  // CP932 has no such character
    const auto b0 = static_cast<std::uint8_t>((*bytes)[0]);
    const char32_t again = bytes->size() == 2 ? platform::decode_pair(b0, static_cast<std::uint8_t>((*bytes)[1]))
                                              : platform::decode_single(b0);
    if (again != c) {
      char text[80];
      std::snprintf(text, sizeof text, "U+%04X comes back from its CP932 bytes as U+%04X", static_cast<unsigned>(c),
                    static_cast<unsigned>(again));
      return text;
    }
  }
  return {};
}

// What standard output writes for the text, cut into writes as the seed says.
inline std::string written(const platform::charset_choice& charset, std::string_view sjis, std::uint32_t seed) {
  const int fd = ::memfd_create("charset_fuzzer", MFD_CLOEXEC);
  if (fd < 0) return {};
  {
    platform::fd_text_output out(fd, charset);
    for (const std::string_view p : pieces_of(sjis, seed)) out.write(p);
  }
  std::string bytes;
  char buf[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  ::close(fd);
  return bytes;
}

inline std::string output_fault(std::string_view sjis, std::uint32_t seed) {
  using platform::output_charset;
  // Shift-JIS as it stands.
  const platform::charset_choice sjis_out{output_charset::shift_jis, {}};
  if (written(sjis_out, sjis, seed) != sjis) return "Shift-JIS output differs from the text";
  // UTF-8: the decoder's text, except a lead byte at the very end that waits for its second byte.
  std::string utf8;
  platform::sjis_decoder d;
  d.decode(sjis, utf8);
  const platform::charset_choice utf8_out{output_charset::utf8, {}};
  if (written(utf8_out, sjis, seed) != utf8) return "UTF-8 output differs from the decoded text";
  // Another charset, through iconv: valid, and the same however the writes were cut.
  const platform::charset_choice euc_out{output_charset::other, "EUC-JP"};
  const std::string euc = written(euc_out, sjis, seed);
  if (!convert("UTF-8", "EUC-JP", euc)) return "EUC-JP output is not valid EUC-JP";
  if (euc != written(euc_out, sjis, ~seed)) return "EUC-JP output differs with the writes cut otherwise";
  return {};
}

inline std::string conversion_fault(std::string_view utf8) {
  using platform::output_charset;
  const std::string cp932 = platform::utf8_to_charset(utf8, {output_charset::shift_jis, {}});
  if (!convert("UTF-8", "CP932", cp932)) return "text converted to Shift-JIS is not valid CP932";
  const std::string euc = platform::utf8_to_charset(utf8, {output_charset::other, "EUC-JP"});
  if (!convert("UTF-8", "EUC-JP", euc)) return "text converted to EUC-JP is not valid EUC-JP";
  // Valid UTF-8 goes through to UTF-8 unchanged.
  if (utf8_code_points(utf8) && platform::utf8_to_charset(utf8, {output_charset::utf8, {}}) != utf8)
    return "valid UTF-8 changed on its way to UTF-8";
  return {};
}

inline std::string check(std::span<const std::uint8_t> bytes) {
  input_reader in(bytes);
  const std::uint32_t seed = in.word();
  const std::string_view text = in.rest();
  if (auto fault = decoder_fault(text, seed); !fault.empty()) return "decoder: " + fault;
  if (auto fault = output_fault(text, seed); !fault.empty()) return "output: " + fault;
  if (auto fault = conversion_fault(text); !fault.empty()) return "conversion: " + fault;
  return {};
}

}  // namespace tav::fuzz::charset_checks

#ifndef TAV_FUZZ_CHECKS_ONLY
TAV_FUZZ_ENTRY("charset_fuzzer", tav::fuzz::charset_checks::check)
#endif
