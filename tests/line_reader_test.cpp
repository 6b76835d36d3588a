// The line reader and the normaliser: how scenario text is cut into statements.
#include "compiler/line_reader.hpp"

#include "support/case_name.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tav::compiler {
namespace {

struct statement {
  std::string text;  // normalised text ("" when skipped)
  int length;        // normalise_statement's result
  std::uint32_t line;
  bool operator==(const statement&) const = default;
};

std::ostream& operator<<(std::ostream& os, const statement& s) {
  return os << "{\"" << s.text << "\", " << s.length << ", line " << s.line << "}";
}

// Every statement read_statement returns, normalised, until the end of the file.
std::vector<statement> statements_of(const std::string& bytes) {
  platform::text_stream file(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  line_reader r(file);
  std::vector<statement> out;
  while (read_statement(r) != end_of_file) {
    const int n = normalise_statement(r);
    out.push_back({std::string(r.raw()), n, r.line_number});
  }
  return out;
}

struct split_case {
  const char* name;
  std::string input;
  std::vector<statement> expected;
};

class SplitTest : public ::testing::TestWithParam<split_case> {};

TEST_P(SplitTest, Statements) { EXPECT_EQ(statements_of(GetParam().input), GetParam().expected); }

const std::string long_1500 = std::string(1500, 'a') + "\n";

INSTANTIATE_TEST_SUITE_P(
    Reader, SplitTest,
    ::testing::Values(
        split_case{"colon_in_quotes_is_text", "print \"a:b\"\n", {{"print \"a:b\"", 11, 1}}},
        split_case{"colon_splits", "print \"a\" : cls 1\n", {{"print \"a\" ", 10, 0}, {"cls 1", 5, 1}}},
        split_case{"colon_in_comment_is_text", "; note : print \"x\"\n", {{"; note : print \"x\"", 18, 1}}},
        split_case{"semicolon_in_quotes", "print \"a;b\":x\n", {{"print \"a;b\"", 11, 0}, {"x", 1, 1}}},
        split_case{"quote_in_comment_opens_nothing", "; say \"hi:x\n", {{"; say \"hi:x\"", 12, 1}}},
        split_case{"cr_dropped_everywhere", "pr\rint 1\r\n", {{"print 1", 7, 1}}},
        split_case{"last_line_without_lf_lost", "cls 1\nend", {{"cls 1", 5, 1}}},
        split_case{"ctrl_z_ends_file", "cls 1\n\x1a" "end\n", {{"cls 1", 5, 1}}},
        split_case{"ctrl_z_before_lf_loses_line", "cls 1\nend\x1a\n", {{"cls 1", 5, 1}}},
        split_case{"empty_and_blank_and_double_colon", "\n \t \n::\n",
                   {{"", 0, 1}, {"", 0, 2}, {"", 0, 2}, {"", 0, 2}, {"", 0, 3}}},
        split_case{"blanks_collapse_outside_quotes", "   print \t  \"a \t b\"  \n", {{"print \"a \t b\" ", 14, 1}}},
        split_case{"unclosed_quote_closed", "print \"abc\n", {{"print \"abc\"", 11, 1}}},
        split_case{"zero_byte_ends_text", std::string("ab\0cd\n", 6), {{"ab", 2, 1}}},
        split_case{"line_numbers_around_colons", "a\nb\nc:d:e\n",
                   {{"a", 1, 1}, {"b", 1, 2}, {"c", 1, 2}, {"d", 1, 2}, {"e", 1, 3}}},
        split_case{"overlong_line_splits_after_1001",
                   long_1500,
                   {{"", 0, 0}, {std::string(499, 'a'), 499, 1}}},
        split_case{"lead_byte_at_end_of_statement", "a\x82\n", {{"a\x82", 2, 1}}},
        split_case{"double_byte_blank_second_half_kept", "\x81\x40 x\n", {{"\x81\x40 x", 4, 1}}}),
    testing::case_name());

TEST(Reader, StatementLengthBoundaries) {
  // 999 characters are a statement; 1000 are dropped by the normaliser; 1001 by the reader.
  for (const auto& [length, expected] : std::vector<std::pair<std::size_t, int>>{{999, 999}, {1000, 0}, {1001, 0}}) {
    const auto s = statements_of(std::string(length, 'x') + "\n");
    ASSERT_FALSE(s.empty()) << length;
    EXPECT_EQ(s[0].length, expected) << length;
  }
  // Quoted text counts the same way.
  std::string quoted(999, 'x');
  quoted[0] = '"';
  EXPECT_EQ(statements_of(quoted + "\n")[0].length, 1000);  // 999 read, closing quote added
}

TEST(Reader, LinesOfMegabytesAreDroppedPiecewise) {
  // 3000 pieces of 1001 characters, each dropped; the line feed then ends an empty statement.
  const std::string line(3000 * 1001, 'x');
  const auto s = statements_of(line + "\nend\n");
  ASSERT_GE(s.size(), 2u);
  EXPECT_EQ(s.back(), (statement{"end", 3, 2}));
  for (std::size_t i = 0; i + 1 < s.size(); ++i) EXPECT_EQ(s[i].length, 0);
}

TEST(Cutter, BehavesLikeStrtok) {
  token_cutter c("  10, ,5\"x");
  EXPECT_EQ(c.cut(","), "  10");
  EXPECT_EQ(c.cut(","), " ");
  EXPECT_EQ(c.cut("\""), "5");
  EXPECT_EQ(c.cut("\""), "x");
  EXPECT_EQ(c.cut("\""), std::nullopt);
  token_cutter only_delims("\"\"");
  EXPECT_EQ(only_delims.cut("\""), std::nullopt);
}

TEST(Numbers, ReadLikeALongConversion) {
  const std::vector<std::pair<const char*, std::int32_t>> cases = {
      {"3", 3},       {" \t+12x", 12}, {"-1", -1},     {"abc", 0},
      {"", 0},        {"70000", 70000}, {"- 5", 0},     {"99999999999", 2147483647},
      {"-99999999999", -2147483647 - 1}};
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_long(text), value) << text;
}

}  // namespace
}  // namespace tav::compiler
