// Cutting scenario text into statements. read_statement splits the file at line feeds and at
// colons outside quoted text and comments, and counts lines; normalise_statement trims the
// statement and collapses its blanks outside quoted text. The settings file is read with the
// same pair.
#pragma once

#include "platform/text_stream.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tav::compiler {

inline constexpr int end_of_file = -1;
// A statement must be shorter than this many characters; longer ones are dropped silently.
inline constexpr std::size_t statement_limit = 1000;

struct line_reader {
  explicit line_reader(platform::text_stream& f) : file(&f) {}

  platform::text_stream* file;
  // The statement as read, then (after normalise_statement) its normalised text; zero-terminated.
  std::array<char, 1024> raw_statement{};
  // The normalised text, left intact for error messages while raw_statement is cut into words.
  std::array<char, 1024> normalised_statement{};
  // Line feeds read so far. (Wider than a DOS word, so that error lines name the right line in
  // files of more than 65535 lines.)
  std::uint32_t line_number = 0;

  std::string_view raw() const { return raw_statement.data(); }
  std::string_view normalised() const { return normalised_statement.data(); }
};

// The next statement into raw_statement: end_of_file, or the number of characters stored (0-1000).
int read_statement(line_reader& r);

// Normalises raw_statement into normalised_statement and copies it back; returns its length, 0
// when there is nothing to compile (empty, or dropped as 1000 characters or longer).
int normalise_statement(line_reader& r);

// Cuts text into tokens as the C library's strtok does, but without hidden state: each cut skips
// leading delimiters, takes the text up to the next delimiter (or the end) and consumes that
// delimiter. A cut that finds nothing but delimiters is missing.
class token_cutter {
 public:
  explicit token_cutter(std::string_view text) : text_(text) {}
  std::optional<std::string_view> cut(std::string_view delimiters);

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Decimal text to a number the way a 32-bit C `long` conversion reads it: leading white space,
// an optional sign, digits up to the first other character; no digits gives 0; out-of-range
// values saturate.
std::int32_t parse_long(std::string_view text);

}  // namespace tav::compiler
