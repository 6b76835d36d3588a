#include "compiler/line_reader.hpp"

#include "platform/sjis.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace tav::compiler {

namespace {

// Bytes that the reader must look at; every other byte is simply stored.
constexpr std::array<bool, 256> special_bytes = [] {
  std::array<bool, 256> t{};
  for (const int b : {0x0D, 0x1A, int{'\n'}, int{':'}, int{'"'}, int{';'}}) t[static_cast<std::size_t>(b)] = true;
  return t;
}();

}  // namespace

int read_statement(line_reader& r) {
  enum class mode { normal, comment, quoted };
  using platform::text_stream;
  mode m = mode::normal;
  std::size_t count = 0;
  char* const raw = r.raw_statement.data();
  text_stream& file = *r.file;
  for (;;) {
    const std::span<const std::uint8_t> chunk = file.chunk();
    if (chunk.empty()) {
      raw[0] = '\0';  // text after the last line feed or colon is never returned
      return end_of_file;
    }
    const std::uint8_t* p = chunk.data();
    const std::uint8_t* const end = p + chunk.size();
    while (p < end) {
      // Copy the run of ordinary bytes in one go, up to the statement limit.
      const std::uint8_t* run = p;
      const std::uint8_t* const run_end = p + std::min<std::size_t>(static_cast<std::size_t>(end - p), statement_limit + 1 - count);
      while (run < run_end && !special_bytes[*run]) ++run;
      if (run != p) {
        std::memcpy(raw + count, p, static_cast<std::size_t>(run - p));
        count += static_cast<std::size_t>(run - p);
        p = run;
        if (count > statement_limit) {
          // Overlong: drop what was read; the rest of the line starts a new statement.
          file.consume_to(p);
          raw[0] = '\0';
          return 0;
        }
        if (p == end) break;
      }
      const std::uint8_t b = *p++;
      switch (b) {
        case text_stream::carriage_return:
          continue;  // dropped wherever it stands
        case text_stream::end_of_file_mark:
          file.end_here();
          raw[0] = '\0';
          return end_of_file;
        case '\n':
          file.consume_to(p);
          ++r.line_number;
          raw[count] = '\0';
          return static_cast<int>(count);
        case ':':
          if (m == mode::normal) {
            file.consume_to(p);
            raw[count] = '\0';
            return static_cast<int>(count);
          }
          break;
        case '"':
          if (m == mode::normal)
            m = mode::quoted;
          else if (m == mode::quoted)
            m = mode::normal;
          break;
        case ';':
          if (m == mode::normal) m = mode::comment;
          break;
        default:
          break;
      }
      raw[count++] = static_cast<char>(b);
      if (count > statement_limit) {
        // Overlong: drop what was read; the rest of the line starts a new statement.
        file.consume_to(p);
        raw[0] = '\0';
        return 0;
      }
    }
    file.consume_to(end);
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
