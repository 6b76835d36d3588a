#include "compiler/line_reader.hpp"

#include "platform/sjis.hpp"

#include <cstring>
#include <limits>

namespace tav::compiler {

int read_statement(line_reader& r) {
  enum class mode { normal, comment, quoted };
  mode m = mode::normal;
  std::size_t count = 0;
  char* const raw = r.raw_statement.data();
  for (;;) {
    const int c = r.file->get();
    if (c == platform::text_stream::eof) {
      raw[0] = '\0';  // text after the last line feed or colon is never returned
      return end_of_file;
    }
    if (c == '\n') {
      ++r.line_number;
      raw[count] = '\0';
      return static_cast<int>(count);
    }
    if (c == ':' && m == mode::normal) {
      raw[count] = '\0';
      return static_cast<int>(count);
    }
    if (c == '"') {
      if (m == mode::normal)
        m = mode::quoted;
      else if (m == mode::quoted)
        m = mode::normal;
    } else if (c == ';' && m == mode::normal) {
      m = mode::comment;
    }
    raw[count++] = static_cast<char>(c);
    if (count > statement_limit) {
      // Overlong: drop what was read; the rest of the line starts a new statement.
      raw[0] = '\0';
      return 0;
    }
  }
}

int normalise_statement(line_reader& r) {
  const auto* in = reinterpret_cast<const unsigned char*>(r.raw_statement.data());
  char* const out = r.normalised_statement.data();
  std::size_t i = 0;
  std::size_t n = 0;
  auto finish = [&]() {
    out[n] = '\0';
    std::memcpy(r.raw_statement.data(), out, n + 1);
    return static_cast<int>(n);
  };
  auto drop = [&]() {
    r.raw_statement[0] = '\0';
    r.normalised_statement[0] = '\0';
    return 0;
  };

  while (in[i] == ' ' || in[i] == '\t') ++i;
  for (;;) {
    if (i >= statement_limit) return drop();
    const unsigned char b = in[i];
    if (platform::is_script_lead_byte(b)) {
      out[n++] = static_cast<char>(b);
      if (++i >= statement_limit) return drop();  // a statement of 1000 characters, whatever its last byte
      if (in[i] == '\0') return finish();
      out[n++] = static_cast<char>(in[i++]);
    } else if (b == '\0') {
      return finish();
    } else if (b == ' ' || b == '\t') {
      if (n == 0 || out[n - 1] != ' ') out[n++] = ' ';
      ++i;
    } else if (b == '"') {
      out[n++] = '"';
      ++i;
      for (;;) {
        if (i >= statement_limit) return drop();
        const unsigned char q = in[i];
        if (q == '\0') {
          out[n++] = '"';  // an unclosed quote is closed at the end of the statement
          return finish();
        }
        out[n++] = static_cast<char>(q);
        ++i;
        if (q == '"') break;
        if (platform::is_script_lead_byte(q)) {
          if (i >= statement_limit) return drop();
          if (in[i] == '\0') {
            out[n++] = '"';
            return finish();
          }
          out[n++] = static_cast<char>(in[i++]);
        }
      }
    } else {
      out[n++] = static_cast<char>(b);
      ++i;
    }
  }
}

std::optional<std::string_view> token_cutter::cut(std::string_view delimiters) {
  while (pos_ < text_.size() && delimiters.find(text_[pos_]) != std::string_view::npos) ++pos_;
  if (pos_ >= text_.size()) return std::nullopt;
  const std::size_t start = pos_;
  while (pos_ < text_.size() && delimiters.find(text_[pos_]) == std::string_view::npos) ++pos_;
  const std::string_view token = text_.substr(start, pos_ - start);
  if (pos_ < text_.size()) ++pos_;  // the delimiter that ended the token is consumed
  return token;
}

std::int32_t parse_long(std::string_view text) {
  std::size_t i = 0;
  auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (i < text.size() && is_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::int64_t value = 0;
  constexpr std::int64_t limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > limit) value = limit;
  }
  if (negative) return static_cast<std::int32_t>(-value);
  return static_cast<std::int32_t>(value > limit - 1 ? limit - 1 : value);
}

}  // namespace tav::compiler
